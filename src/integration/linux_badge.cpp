#include "integration/linux_badge.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <functional>

#include "integration/app_icons.h"
#include "integration/shortcuts.h"

namespace mq::integration {

LinuxBadge::LinuxBadge(std::shared_ptr<webview::Window> window, const suite::Identity& id, std::string bus_address)
    : window_(std::move(window)),
      app_uri_("application://" + AUMID(id) + ".desktop"),
      object_path_("/com/canonical/unity/launcherentry/" + std::to_string(std::hash<std::string>{}(AUMID(id)))),
      bus_address_(std::move(bus_address)) {
  auto src = DecodePNG(IconPNG(id.Slug));
  for (int size : kWindowIconSizes) base_.push_back(src ? Unpremultiply(ScaleSquare(*src, size)) : Image(size, size));
}

LinuxBadge::~LinuxBadge() {
  if (bus_) g_object_unref(bus_);
}

Result<std::vector<std::string>> LinuxBadge::IconsFor(int count) {
  std::vector<std::string> out;
  const int overlay = overlayIconSize(16, 0);
  for (const Image& base : base_) {
    Image icon = base;
    if (count > 0) {
      const int edge = std::min(overlay, base.width * 5 / 8);
      Image badge(edge, edge);
      if (edge >= 16) {
        auto pix = RenderCountRGBASize(count, edge);
        if (!pix) return fail(fmt::format("badge render failed for {}", count));
        badge.pix = std::move(*pix);
      } else {
        drawBadge(badge, count);
      }
      DrawOver(icon, badge, base.width - edge, base.height - edge);
    }
    auto png = EncodePNG(icon);
    if (!png) return fail(fmt::format("badge render failed for {}", count));
    out.push_back(std::move(*png));
  }
  return out;
}

Status LinuxBadge::Signal(int count) {
  if (!bus_tried_) {
    bus_tried_ = true;
    GError* err = nullptr;
    if (bus_address_.empty()) {
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    } else {
      bus_ = g_dbus_connection_new_for_address_sync(
          bus_address_.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
    }
    if (!bus_) {
      bus_error_ = Error(std::string("session bus: ") + (err ? err->message : "unavailable"), ErrorKind::Unavailable);
      if (err) g_error_free(err);
    }
  }
  if (bus_error_) return fail(*bus_error_);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  GError* err = nullptr;
  const bool sent = g_dbus_connection_emit_signal(bus_, nullptr, object_path_.c_str(),
                                                  "com.canonical.Unity.LauncherEntry", "Update",
                                                  g_variant_new("(sa{sv})", app_uri_.c_str(), &props), &err);
  if (!sent) {
    Error e(std::string("launcher signal: ") + (err ? err->message : "not sent"));
    if (err) g_error_free(err);
    return fail(e);
  }
  return ok();
}

Status LinuxBadge::Set(int count) {
  if (!window_) return ok();
  std::lock_guard lock(mu_);
  auto icons = IconsFor(count);
  if (!icons) return fail(icons.error());
  if (auto st = window_->SetIcons(*icons); !st) return st;
  return Signal(count);
}

}  // namespace mq::integration
