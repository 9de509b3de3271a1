// The badge's pixels: sizes, golden images of the counts, the disc and the
// icon-section conversion.
#include "integration/badge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "integration/image.h"

namespace mq::integration {
namespace {

const std::filesystem::path kGolden = MQ_INTEGRATION_GOLDEN;

TEST(RenderCountRGBASize, NothingForNoCountOrTooSmallAndCappedAt64) {
  EXPECT_FALSE(RenderCountRGBASize(0, 32));
  EXPECT_FALSE(RenderCountRGBASize(-3, 32));
  EXPECT_FALSE(RenderCountRGBASize(5, 15));
  struct Case {
    int size;
    size_t bytes;
  } cases[] = {{16, 16 * 16 * 4}, {20, 20 * 20 * 4}, {64, 64 * 64 * 4}, {100, 64 * 64 * 4}};
  for (const auto& c : cases) {
    auto px = RenderCountRGBASize(1, c.size);
    ASSERT_TRUE(px) << c.size;
    EXPECT_EQ(px->size(), c.bytes) << c.size;
  }
}

TEST(BadgeText, CountsFrom100Read99Plus) {
  EXPECT_EQ(BadgeText(7), "7");
  EXPECT_EQ(BadgeText(42), "42");
  EXPECT_EQ(BadgeText(99), "99");
  EXPECT_EQ(BadgeText(100), "99+");
  EXPECT_EQ(BadgeText(5000), "99+");
}

// The badges of 7, 42 and 99+ at 20 and 64 pixels equal the committed
// images. MQ_UPDATE_GOLDEN=1 writes them afresh (look at them before
// committing).
TEST(RenderCountRGBASize, CountsMatchTheGoldenImages) {
  ASSERT_TRUE(BadgeFontLoaded());
  const bool update = std::getenv("MQ_UPDATE_GOLDEN") != nullptr;
  for (int count : {7, 42, 100}) {
    for (int size : {20, 64}) {
      const auto name = "badge-" + BadgeText(count).substr(0, 2) + (count >= 100 ? "plus" : "") + "-" +
                        std::to_string(size) + ".png";
      auto px = RenderCountRGBASize(count, size);
      ASSERT_TRUE(px);
      Image img(size, size);
      img.pix = *px;
      if (update) {
        auto png = EncodePNG(img);
        ASSERT_TRUE(png);
        std::ofstream(kGolden / name, std::ios::binary) << *png;
        continue;
      }
      std::ifstream in(kGolden / name, std::ios::binary);
      ASSERT_TRUE(in) << name;
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto golden = DecodePNG(bytes);
      ASSERT_TRUE(golden) << name;
      EXPECT_EQ(golden->pix, img.pix) << name;
    }
  }
}

TEST(RenderCountRGBASize, DiscIsRedAwayFromTheTextAndCornersAreClear) {
  for (int size : {20, 64}) {
    auto px = RenderCountRGBASize(7, size);
    ASSERT_TRUE(px);
    Image img(size, size);
    img.pix = *px;
    // Left of the digit, on the disc's horizontal middle line.
    const uint8_t* p = img.at(size / 5 + 1, size / 2);
    EXPECT_EQ(p[0], 224) << size;
    EXPECT_EQ(p[1], 43) << size;
    EXPECT_EQ(p[2], 43) << size;
    EXPECT_EQ(p[3], 255) << size;
    for (auto [x, y] : {std::pair{0, 0}, {size - 1, 0}, {0, size - 1}, {size - 1, size - 1}}) {
      EXPECT_EQ(img.at(x, y)[3], 0) << size << " corner " << x << "," << y;
    }
    // The text is white and reaches the centre column somewhere.
    bool white = false;
    for (int y = 0; y < size; ++y) {
      const uint8_t* c = img.at(size / 2, y);
      white = white || (c[0] > 240 && c[1] > 240 && c[2] > 240 && c[3] == 255);
    }
    EXPECT_TRUE(white) << size;
  }
}

// "99+" at its nominal size (0.4 × the canvas) is wider than the badge with this face: it is
// set smaller, so on the middle row the red fill shows between the ring and
// the text on both sides (at the nominal size the text runs into the ring).
TEST(RenderCountRGBASize, WideTextStaysOnTheDisc) {
  const int size = 64;
  auto px = RenderCountRGBASize(100, size);
  ASSERT_TRUE(px);
  Image img(size, size);
  img.pix = *px;
  auto red = [&](int x) {
    const uint8_t* p = img.at(x, size / 2);
    return p[0] > 200 && p[1] < 100 && p[3] == 255;
  };
  bool left = false, right = false;
  for (int x = 0; x < size / 4; ++x) left = left || red(x);
  for (int x = size - size / 4; x < size; ++x) right = right || red(x);
  EXPECT_TRUE(left);
  EXPECT_TRUE(right);
}

TEST(DrawBadge, ZeroCountLeavesTheTargetAlone) {
  Image img(20, 20);
  img.pix.assign(img.pix.size(), 9);
  drawBadge(img, 0);
  EXPECT_EQ(img.pix, std::vector<uint8_t>(20 * 20 * 4, 9));
  drawBadge(img, 3);
  EXPECT_EQ(img.at(0, 0)[3], 0);  // every pixel overwritten
}

TEST(Premultiply, GivesBGRAWithColourScaledByAlpha) {
  auto out = premultiply({224, 43, 43, 128, 10, 20, 30, 0, 1, 2, 3, 255}, 3, 1);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, (std::vector<uint8_t>{21, 21, 112, 128, 0, 0, 0, 0, 3, 2, 1, 255}));

  auto bad = premultiply({1, 2, 3}, 1, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "pixel buffer 3 bytes, want 4");
}

TEST(OverlayIconSize, ScalesWithDpiWithin20To64) {
  struct Case {
    int small, dpi, want;
  } cases[] = {{16, 96, 20}, {16, 144, 24}, {16, 480, 64}, {16, 0, 20}, {8, 192, 32}, {32, 96, 32}};
  for (const auto& c : cases) EXPECT_EQ(overlayIconSize(c.small, c.dpi), c.want) << c.small << "@" << c.dpi;
}

TEST(Presenters, ShowNothingAndNameTheirReason) {
  NoopPresenter none;
  EXPECT_TRUE(none.Set(5));
  noopPresenter why("no window");
  EXPECT_TRUE(why.Set(5));
  EXPECT_EQ(why.String(), "noop(no window)");
}

}  // namespace
}  // namespace mq::integration
