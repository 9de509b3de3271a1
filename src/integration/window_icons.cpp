#include "integration/window_icons.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "core/log.h"
#include "integration/app_icons.h"
#include "integration/image.h"
#include "integration/shortcuts.h"

namespace mq::integration {

Status SetWindowIconFromPNG(webview::Window* window, std::string_view png) {
  const unsigned long xid = window ? window->Xid() : 0;
  if (xid == 0 || png.empty()) return fail(fmt::format("bad args (hwnd={} png={})", xid, png.size()), ErrorKind::Invalid);
  auto image = DecodePNG(png);
  if (!image) return wrap(image.error(), "decode icon");
  auto straight = EncodePNG(*image);
  if (!straight) return wrap(straight.error(), "window icon");
  return window->SetIcons({*straight});
}

void applyWindowIconPNG(webview::Window* window, std::string_view png) {
  if (auto st = SetWindowIconFromPNG(window, png); !st) log::printf("[suite] window icon: {}", st.error().message());
}

Status setWindowAUMID(webview::Window* window, const std::string& id) {
  if (!window || !window->NativeWindow()) return fail("no hwnd", ErrorKind::Invalid);
  window->SetClass("", id);
  return ok();
}

std::string AppIconPNGAt(const suite::Identity& id, int size) {
  static std::mutex mu;
  static std::map<std::pair<std::string, int>, std::string> made;
  std::lock_guard lock(mu);
  auto key = std::make_pair(id.Slug, size);
  if (auto it = made.find(key); it != made.end()) return it->second;
  std::string out;
  if (auto src = DecodePNG(IconPNG(id.Slug))) {
    if (auto png = EncodePNG(Unpremultiply(ScaleSquare(*src, size)))) out = std::move(*png);
  }
  made.emplace(key, out);
  return out;
}

void ApplyWindowIdentity(webview::AppOptions& options, const suite::Identity& id) {
  options.window_class = AUMID(id);
  options.icon_png = AppIconPNGAt(id, 128);
}

}  // namespace mq::integration
