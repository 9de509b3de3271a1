// The two variants of the desktop bridge script (the server's static file
// and the suite proxy's copy) and the update banner as built into the
// program. Their behaviour in a page is checked by the browser tests.
#include "suite/desktop_scripts.h"

#include <gtest/gtest.h>

#include <string>

#include "assets/assets.h"

namespace mq::suite {
namespace {

std::string served_static_bridge() {
  auto r = assets::All()->read("js/desktop-bridge.js");
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::string(r->data()) : std::string();
}

TEST(DesktopScripts, EachBridgeVariantHasOnlyItsOwnFunctions) {
  const std::string server = served_static_bridge();
  const std::string suite(DesktopBridgeScript());
  struct Case {
    const char* text;
    bool in_server;
    bool in_suite;
  };
  const Case cases[] = {
      {"window.zqDesktopOpenViewer =", true, false},
      {"window.zqSuiteLaunch =", false, true},
      {"window.open = function", false, true},
      {"window.zqDesktopInitSSE =", true, true},
      {"window.fetch = function", true, true},
      {"window.zqDesktopRequestNotifications =", true, true},
      {"//#", false, false},  // no marker survives the cut
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server.find(c.text) != std::string::npos, c.in_server) << "server: " << c.text;
    EXPECT_EQ(suite.find(c.text) != std::string::npos, c.in_suite) << "suite: " << c.text;
  }
}

TEST(DesktopScripts, UpdateBannerNamesTheConfiguredDownloadPage) {
  const std::string update(DesktopUpdateScript());
  EXPECT_NE(update.find("'" MQ_TEST_DOWNLOAD_PAGE_URL "'"), std::string::npos);
  EXPECT_EQ(update.find("@MQ_DOWNLOAD_PAGE_URL@"), std::string::npos);
  EXPECT_NE(update.find("zq:update:state"), std::string::npos);
}

TEST(DesktopScripts, ProxyServesItsTwoScriptsByPath) {
  EXPECT_EQ(ProxyServedScript("/static/js/desktop-bridge.js"), DesktopBridgeScript());
  EXPECT_EQ(ProxyServedScript("/static/js/desktop-update.js"), DesktopUpdateScript());
  for (const char* other : {"/static/js/shell.js", "/static/js/desktop-bridge.jsx", "/js/desktop-bridge.js", ""}) {
    EXPECT_FALSE(ProxyServedScript(other)) << other;
  }
}

}  // namespace
}  // namespace mq::suite
