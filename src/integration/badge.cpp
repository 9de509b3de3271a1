#include "integration/badge.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include <mutex>

#include "integration/app_icons.h"

namespace mq::integration {

namespace badge_detail {

// The badge face, parsed once; FreeType faces are not thread-safe, so every
// use holds the lock.
struct Font {
  std::mutex mu;
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
};

Font& TheFont() {
  static Font* font = [] {
    auto* f = new Font();
    const std::string_view bytes = BadgeFontBytes();
    if (bytes.empty() || FT_Init_FreeType(&f->lib) != 0) return f;
    if (FT_New_Memory_Face(f->lib, reinterpret_cast<const FT_Byte*>(bytes.data()),
                           static_cast<FT_Long>(bytes.size()), 0, &f->face) != 0) {
      f->face = nullptr;
    }
    return f;
  }();
  return *font;
}

// White over a canvas pixel with coverage m (0..255), premultiplied "over".
void Cover(uint8_t* p, uint32_t m) {
  for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>((255 * m + p[c] * (255 - m) + 127) / 255);
}

void DrawText(Image& canvas, const std::string& text) {
  Font& font = TheFont();
  if (!font.face) return;
  std::lock_guard lock(font.mu);
  FT_Face face = font.face;
  const int W = canvas.width;
  const int H = canvas.height;
  double points = text.size() == 1 ? 0.62 * W : text.size() == 2 ? 0.52 * W : 0.4 * W;
  // The text's advance at `pt` points, in 1/64 pixel; -1 when a glyph fails.
  auto measure = [&](double pt) -> long {
    if (FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(pt * 64)), 96, 96) != 0) return -1;
    long sum = 0;
    for (char ch : text) {
      if (FT_Load_Char(face, static_cast<unsigned char>(ch), FT_LOAD_NO_HINTING) != 0) return -1;
      sum += face->glyph->linearHoriAdvance >> 10;
    }
    return sum;
  };
  FT_Set_Transform(face, nullptr, nullptr);
  long advance = measure(points);
  if (advance < 0) return;
  // A text wider than the canvas would be cut off at its edges (three wide
  // glyphs of a bold face): it is set at the size that makes it as wide as
  // the disc's fill instead.
  if (advance > static_cast<long>(W) * 64) {
    const double fill = 2 * (W / 2.0 - 1 - 1 - std::max(2.0, W / 32.0));
    points *= fill * 64 / static_cast<double>(advance);
    advance = measure(points);
    if (advance < 0) return;
  }
  // Unrounded metrics in 1/64 pixel.
  const long ascent = FT_MulFix(face->ascender, face->size->metrics.y_scale);
  const long descent = -FT_MulFix(face->descender, face->size->metrics.y_scale);
  const long rounded = (advance + 32) / 64 * 64;
  long pen_x = (static_cast<long>(W) * 64 - rounded) / 2;
  const long baseline = ascent + (static_cast<long>(H) * 64) / 2 - (ascent + descent) / 2;
  const long iy = baseline >> 6;
  for (char ch : text) {
    const long ix = pen_x >> 6;
    FT_Vector delta{pen_x - ix * 64, -(baseline - iy * 64)};
    FT_Set_Transform(face, nullptr, &delta);
    if (FT_Load_Char(face, static_cast<unsigned char>(ch), FT_LOAD_NO_HINTING | FT_LOAD_RENDER) != 0) break;
    const FT_GlyphSlot g = face->glyph;
    const FT_Bitmap& bm = g->bitmap;
    if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
      for (unsigned row = 0; row < bm.rows; ++row) {
        const long y = iy - g->bitmap_top + static_cast<long>(row);
        if (y < 0 || y >= H) continue;
        for (unsigned col = 0; col < bm.width; ++col) {
          const long x = ix + g->bitmap_left + static_cast<long>(col);
          if (x < 0 || x >= W) continue;
          const uint8_t m = bm.buffer[static_cast<long>(row) * bm.pitch + col];
          if (m) Cover(canvas.at(static_cast<int>(x), static_cast<int>(y)), m);
        }
      }
    }
    pen_x += g->linearHoriAdvance >> 10;
  }
  FT_Set_Transform(face, nullptr, nullptr);
}

}  // namespace badge_detail

std::string BadgeText(int count) { return count >= 100 ? "99+" : std::to_string(count); }

bool BadgeFontLoaded() { return badge_detail::TheFont().face != nullptr; }

void drawBadge(Image& target, int count) {
  if (count <= 0 || target.width <= 0 || target.height <= 0) return;
  const int W = target.width * 4;
  const int H = target.height * 4;
  Image canvas(W, H);
  const double cx = W / 2.0;
  const double cy = H / 2.0;
  const double r = W / 2.0 - 1;
  const double t = std::max(2.0, W / 32.0);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      uint8_t* p = canvas.at(x, y);
      if (d <= r - 1 - t) {
        p[0] = kBadgeRed[0], p[1] = kBadgeRed[1], p[2] = kBadgeRed[2], p[3] = 255;
      } else if (d <= r - 1) {
        p[0] = p[1] = p[2] = p[3] = 255;
      } else if (d <= r) {
        p[0] = kBadgeRed[0], p[1] = kBadgeRed[1], p[2] = kBadgeRed[2];
        p[3] = static_cast<uint8_t>((r - d) * 255);
      }
    }
  }
  badge_detail::DrawText(canvas, BadgeText(count));
  for (int ty = 0; ty < target.height; ++ty) {
    for (int tx = 0; tx < target.width; ++tx) {
      uint32_t sum[4] = {0, 0, 0, 0};
      for (int y = ty * 4; y < ty * 4 + 4; ++y) {
        for (int x = tx * 4; x < tx * 4 + 4; ++x) {
          const uint8_t* p = canvas.at(x, y);
          for (int c = 0; c < 4; ++c) sum[c] += uint32_t{p[c]} * 257;
        }
      }
      uint8_t* q = target.at(tx, ty);
      for (int c = 0; c < 4; ++c) q[c] = static_cast<uint8_t>(sum[c] >> 12);
    }
  }
}

std::optional<std::vector<uint8_t>> RenderCountRGBASize(int count, int size) {
  if (count <= 0 || size < 16) return std::nullopt;
  size = std::min(size, 64);
  Image img(size, size);
  drawBadge(img, count);
  return std::move(img.pix);
}

Result<std::vector<uint8_t>> premultiply(const std::vector<uint8_t>& rgba, int width, int height) {
  const int64_t want = int64_t{width} * height * 4;
  if (width < 0 || height < 0 || static_cast<int64_t>(rgba.size()) != want) {
    return fail(fmt::format("pixel buffer {} bytes, want {}", rgba.size(), want), ErrorKind::Invalid);
  }
  std::vector<uint8_t> out(rgba.size());
  for (size_t i = 0; i < rgba.size(); i += 4) {
    const uint32_t a = rgba[i + 3];
    if (a == 0) continue;
    const uint32_t r = rgba[i], g = rgba[i + 1], b = rgba[i + 2];
    if (a == 255) {
      out[i] = static_cast<uint8_t>(b), out[i + 1] = static_cast<uint8_t>(g), out[i + 2] = static_cast<uint8_t>(r);
    } else {
      out[i] = static_cast<uint8_t>(b * a / 255);
      out[i + 1] = static_cast<uint8_t>(g * a / 255);
      out[i + 2] = static_cast<uint8_t>(r * a / 255);
    }
    out[i + 3] = static_cast<uint8_t>(a);
  }
  return out;
}

int overlayIconSize(int small, int dpi) {
  int size = std::max(small, 16);
  if (dpi > 0) size = size * dpi / 96;
  return std::clamp(size, 20, 64);
}

}  // namespace mq::integration
