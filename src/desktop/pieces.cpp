// The standalone desktop's pieces linked into this program.
#include "desktop/standalone.h"

namespace mq::desktop {

std::unique_ptr<StandalonePieces> LinkedPieces() { return nullptr; }

}  // namespace mq::desktop
