#include "mime/gmime.h"

#include <gmime/gmime.h>

#include <mutex>

namespace mq::mime {

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace mq::mime
