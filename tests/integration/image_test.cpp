// RGBA images: PNG round trips and the box reduction of the icon files.
#include "integration/image.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "integration/app_icons.h"

namespace mq::integration {
namespace {

Image Checker(int n, std::array<uint8_t, 4> a, std::array<uint8_t, 4> b) {
  Image img(n, n);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const auto& c = (x + y) % 2 == 0 ? a : b;
      std::copy(c.begin(), c.end(), img.at(x, y));
    }
  }
  return img;
}

std::array<uint8_t, 4> Px(const Image& img, int x, int y) {
  const uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(ImagePNG, RoundTripKeepsStraightColourAndRefusesOtherBytes) {
  Image img = Checker(3, {224, 43, 43, 128}, {0, 0, 0, 0});
  auto png = EncodePNG(img);
  ASSERT_TRUE(png) << png.error().message();
  auto back = DecodePNG(*png);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->width, 3);
  EXPECT_EQ(back->height, 3);
  EXPECT_EQ(back->pix, img.pix);

  for (std::string bad : {std::string(), std::string("GIF89a"), png->substr(0, png->size() / 2)}) {
    auto r = DecodePNG(bad);
    ASSERT_FALSE(r) << bad.size();
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
  }
  Image broken(2, 2);
  broken.pix.pop_back();
  EXPECT_FALSE(EncodePNG(broken));
  EXPECT_FALSE(EncodePNG(Image()));
}

// Hand-computed: opaque red is (65535, 0, 0, 65535) in 16-bit premultiplied
// form, half-transparent blue (0, 0, 32896, 32896); a box of two of each
// averages to (32767, 0, 16448, 49215), >> 8: (127, 0, 64, 192).
TEST(ScaleSquare, AveragesPremultipliedBoxes) {
  Image src = Checker(512, {255, 0, 0, 255}, {0, 0, 255, 128});
  Image out = scaleTo256(src);
  ASSERT_EQ(out.width, 256);
  ASSERT_EQ(out.height, 256);
  for (auto [x, y] : {std::pair{0, 0}, {17, 200}, {255, 255}}) {
    EXPECT_EQ(Px(out, x, y), (std::array<uint8_t, 4>{127, 0, 64, 192})) << x << "," << y;
  }
  // Back to straight colour as the icon's PNG holds it: 127·257·65535 /
  // 49344 >> 8 = 169, 64·257·65535 / 49344 >> 8 = 85.
  EXPECT_EQ(Px(Unpremultiply(out), 5, 5), (std::array<uint8_t, 4>{169, 0, 85, 192}));
}

TEST(ScaleSquare, UnevenBoxesAlternateAndSmallSourcesRepeatPixels) {
  // 384 / 256 = 1.5: boxes of one and two rows/columns in turn.
  Image src(384, 384);
  for (int y = 0; y < 384; ++y) {
    for (int x = 0; x < 384; ++x) {
      uint8_t* p = src.at(x, y);
      p[0] = static_cast<uint8_t>(x % 3 == 0 ? 200 : 100);
      p[3] = 255;
    }
  }
  Image out = scaleTo256(src);
  // Column 0 takes source column 0 alone (200); column 1 takes columns 1
  // and 2 (100 each). 200·257 >> 8 = 200; 100·257 >> 8 = 100.
  EXPECT_EQ(Px(out, 0, 0)[0], 200);
  EXPECT_EQ(Px(out, 1, 0)[0], 100);
  EXPECT_EQ(Px(out, 2, 7)[0], 200);

  // A 2 × 2 source: each source pixel fills a 128 × 128 block.
  Image tiny = Checker(2, {10, 20, 30, 255}, {0, 0, 0, 0});
  Image big = scaleTo256(tiny);
  EXPECT_EQ(Px(big, 127, 127), (std::array<uint8_t, 4>{10, 20, 30, 255}));
  EXPECT_EQ(Px(big, 128, 127), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(scaleTo256(Image(4, 3)).width, 0);
}

TEST(DrawOver, BlendsStraightColourAndClipsAtTheEdges) {
  Image base(2, 2);
  for (int i = 0; i < 4; ++i) {
    uint8_t* p = base.pix.data() + i * 4;
    p[2] = 255, p[3] = 255;  // opaque blue
  }
  Image top(2, 2);
  uint8_t* t = top.at(0, 0);
  t[0] = 255, t[3] = 128;  // half red
  top.at(1, 1)[3] = 0;
  DrawOver(base, top, 1, 1);  // only top (0, 0) lands, at base (1, 1)
  EXPECT_EQ(Px(base, 0, 0), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(Px(base, 1, 1), (std::array<uint8_t, 4>{128, 0, 127, 255}));
}

TEST(AppIcons, EachAppHasItsOwn1024PixelIconAndOthersGetMail) {
  std::set<std::string_view> seen;
  for (const char* slug : {"mail", "calendar", "notes", "contacts", "chat"}) {
    const auto png = IconPNG(slug);
    auto img = DecodePNG(png);
    ASSERT_TRUE(img) << slug;
    EXPECT_EQ(img->width, 1024) << slug;
    EXPECT_EQ(img->height, 1024) << slug;
    EXPECT_EQ(img->at(0, 0)[3], 0) << slug;       // rounded corner
    EXPECT_EQ(img->at(512, 40)[3], 255) << slug;  // body
    seen.insert(png);
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(IconPNG("MAIL"), IconPNG("mail"));
  EXPECT_EQ(IconPNG(""), IconPNG("mail"));
  EXPECT_FALSE(BadgeFontBytes().empty());
}

}  // namespace
}  // namespace mq::integration
