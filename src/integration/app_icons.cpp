#include "integration/app_icons.h"

#include <cstring>
#include <string>

#include "assets/embedded.h"

namespace mq::assets::embedded {
Blob set_appicons();
}  // namespace mq::assets::embedded

namespace mq::integration {

namespace app_icons_detail {

std::string_view Packed(std::string_view name) {
  const auto blob = assets::embedded::set_appicons();
  for (size_t i = 0; i < blob.count && blob.index[i].path; ++i) {
    if (name == blob.index[i].path) return std::string_view(blob.data + blob.index[i].offset, blob.index[i].size);
  }
  return {};
}

}  // namespace app_icons_detail

std::string_view IconPNG(std::string_view slug) {
  if (slug == "calendar" || slug == "notes" || slug == "contacts" || slug == "chat") {
    return app_icons_detail::Packed(std::string(slug) + ".png");
  }
  return app_icons_detail::Packed("mail.png");
}

std::string_view BadgeFontBytes() { return app_icons_detail::Packed("DejaVuSans-Bold.ttf"); }

}  // namespace mq::integration
