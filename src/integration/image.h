// RGBA images and their PNG form, for the app icons, the badge and the
// window icons.
//
// Pure functions over values: thread-safe, no files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace mq::integration {

// width × height pixels, rows top to bottom, 4 bytes each in the order R, G,
// B, A. Whether the colour is straight or premultiplied by alpha is said by
// the function that makes the image.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;

  Image() = default;
  // A transparent image (all bytes 0).
  Image(int w, int h) : width(w), height(h), pix(static_cast<size_t>(w) * h * 4, 0) {}
  uint8_t* at(int x, int y) { return pix.data() + (static_cast<size_t>(y) * width + x) * 4; }
  const uint8_t* at(int x, int y) const { return pix.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

// Decodes a PNG of any colour type and bit depth into 8-bit straight RGBA
// (grey, palette and transparency chunks expanded, 16-bit channels cut to
// their high byte). Errors: not a PNG, a damaged stream, an image of more
// than 2^26 pixels.
Result<Image> DecodePNG(std::string_view png);

// Encodes straight RGBA as an 8-bit RGBA PNG. Errors: an empty image or a
// pixel buffer of the wrong size.
Result<std::string> EncodePNG(const Image& image);

// Box-average reduction of a square image to n × n: s = width / n (double);
// target row i takes source rows floor(i·s) up to, not including,
// floor((i+1)·s), at least one; columns likewise. Each target channel is the
// average of the box's 16-bit premultiplied channels (straight source
// colour c with alpha a gives c·257·a / 255, alpha a·257), integer division,
// shifted right by 8. The result is premultiplied. An empty or non-square
// source gives an empty image.
Image ScaleSquare(const Image& straight, int n);

// ScaleSquare to 256 × 256: the image of the icon files.
Image scaleTo256(const Image& straight);

// Premultiplied to straight colour, as the PNG encoding of a premultiplied
// image does: alpha 0 gives four zeros; otherwise each channel c becomes
// ((c·257·65535) / (a·257)) >> 8.
Image Unpremultiply(const Image& premultiplied);

// Draws `top` (straight) over `base` (straight) with its top-left corner at
// (x, y), by the "over" rule; parts outside `base` are left out.
void DrawOver(Image& base, const Image& top, int x, int y);

}  // namespace mq::integration
