#include "integration/image.h"

#include <png.h>

#include <cmath>
#include <cstring>

namespace mq::integration {

namespace image_detail {

constexpr uint64_t kMaxPixels = uint64_t{1} << 26;

}  // namespace image_detail

Result<Image> DecodePNG(std::string_view png) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
    std::string why = img.message[0] ? img.message : "not a PNG";
    png_image_free(&img);
    return fail("png: " + why, ErrorKind::Invalid);
  }
  if (img.width == 0 || img.height == 0 || uint64_t{img.width} * img.height > image_detail::kMaxPixels) {
    png_image_free(&img);
    return fail("png: image too large", ErrorKind::Invalid);
  }
  img.format = PNG_FORMAT_RGBA;
  Image out(static_cast<int>(img.width), static_cast<int>(img.height));
  if (!png_image_finish_read(&img, nullptr, out.pix.data(), 0, nullptr)) {
    std::string why = img.message[0] ? img.message : "damaged image";
    png_image_free(&img);
    return fail("png: " + why, ErrorKind::Invalid);
  }
  return out;
}

Result<std::string> EncodePNG(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pix.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return fail("png encode: bad image", ErrorKind::Invalid);
  }
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(image.width);
  img.height = static_cast<png_uint_32>(image.height);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, image.pix.data(), 0, nullptr)) {
    std::string why = img.message;
    png_image_free(&img);
    return fail("png encode: " + why);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, image.pix.data(), 0, nullptr)) {
    std::string why = img.message;
    png_image_free(&img);
    return fail("png encode: " + why);
  }
  out.resize(size);
  return out;
}

Image ScaleSquare(const Image& src, int n) {
  if (n <= 0 || src.width <= 0 || src.width != src.height) return Image();
  const double s = static_cast<double>(src.width) / n;
  // The box edges are the same for rows and columns.
  std::vector<int> lo(n), hi(n);
  for (int i = 0; i < n; ++i) {
    lo[i] = static_cast<int>(std::floor(i * s));
    hi[i] = static_cast<int>(std::floor((i + 1) * s));
    if (hi[i] <= lo[i]) hi[i] = lo[i] + 1;
    if (hi[i] > src.width) hi[i] = src.width;
  }
  Image out(n, n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      uint64_t sum[4] = {0, 0, 0, 0};
      uint64_t count = 0;
      for (int y = lo[i]; y < hi[i]; ++y) {
        for (int x = lo[j]; x < hi[j]; ++x) {
          const uint8_t* p = src.at(x, y);
          const uint32_t a = p[3];
          for (int c = 0; c < 3; ++c) sum[c] += uint32_t{p[c]} * 257 * a / 255;
          sum[3] += a * 257;
          ++count;
        }
      }
      uint8_t* q = out.at(j, i);
      for (int c = 0; c < 4; ++c) q[c] = static_cast<uint8_t>((sum[c] / count) >> 8);
    }
  }
  return out;
}

Image scaleTo256(const Image& straight) { return ScaleSquare(straight, 256); }

Image Unpremultiply(const Image& pre) {
  Image out = pre;
  for (size_t i = 0; i + 3 < out.pix.size(); i += 4) {
    uint8_t* p = out.pix.data() + i;
    const uint32_t a = p[3];
    if (a == 0) {
      p[0] = p[1] = p[2] = 0;
      continue;
    }
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      uint32_t v = (uint32_t{p[c]} * 257 * 65535) / (a * 257);
      if (v > 65535) v = 65535;
      p[c] = static_cast<uint8_t>(v >> 8);
    }
  }
  return out;
}

void DrawOver(Image& base, const Image& top, int x0, int y0) {
  for (int y = 0; y < top.height; ++y) {
    const int by = y0 + y;
    if (by < 0 || by >= base.height) continue;
    for (int x = 0; x < top.width; ++x) {
      const int bx = x0 + x;
      if (bx < 0 || bx >= base.width) continue;
      const uint8_t* s = top.at(x, y);
      uint8_t* d = base.at(bx, by);
      const uint32_t sa = s[3];
      if (sa == 0) continue;
      if (sa == 255) {
        std::memcpy(d, s, 4);
        continue;
      }
      // Straight colour: out_a = sa + da·(1 − sa); out_c = (sc·sa + dc·da·(1 − sa)) / out_a.
      const uint32_t da = d[3];
      const uint32_t keep = da * (255 - sa);      // da·(1 − sa), scaled by 255²
      const uint32_t out_a255 = sa * 255 + keep;  // out_a, scaled by 255²
      for (int c = 0; c < 3; ++c) {
        const uint64_t num = uint64_t{s[c]} * sa * 255 + uint64_t{d[c]} * keep;
        d[c] = static_cast<uint8_t>((num + out_a255 / 2) / out_a255);
      }
      d[3] = static_cast<uint8_t>((out_a255 + 127) / 255);
    }
  }
}

}  // namespace mq::integration
