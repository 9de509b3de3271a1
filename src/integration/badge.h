// The unread-count badge: a red disc with a white ring and the count in
// white, drawn in pure code (any platform), and the presenters that show a
// count somewhere.
//
// Every function here is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "integration/image.h"

namespace mq::integration {

// Shows an unread count. Set may be called from any thread.
class Presenter {
 public:
  virtual ~Presenter() = default;
  virtual Status Set(int count) = 0;
};

// Shows nothing; Set always succeeds.
class NoopPresenter : public Presenter {
 public:
  Status Set(int) override { return ok(); }
};

// Shows nothing and says why: its text form is "noop(" + reason + ")".
class noopPresenter : public Presenter {
 public:
  explicit noopPresenter(std::string reason) : reason_(std::move(reason)) {}
  Status Set(int) override { return ok(); }
  std::string String() const { return "noop(" + reason_ + ")"; }

 private:
  std::string reason_;
};

// The badge disc's colour.
inline constexpr uint8_t kBadgeRed[3] = {224, 43, 43};

// The text of a count: "99+" from 100, else the decimal count.
std::string BadgeText(int count);

// True when the badge font was parsed (once, on first use); without it the
// badge is the disc alone.
bool BadgeFontLoaded();

// Draws the badge of `count` over the whole of `target` (every pixel is
// overwritten), on a canvas four times as large that is then reduced by
// 4 × 4 boxes. Nothing for a count of 0 or less. The disc's edge band holds
// the straight colour (224, 43, 43) with partial alpha; the text is
// composited in white over the canvas, at 0.62, 0.52 or 0.4 × the canvas
// width in points (one, two or three characters) at 96 DPI, unhinted, or,
// when that text would be wider than the canvas, at the size that makes it
// as wide as the disc's fill.
void drawBadge(Image& target, int count);

// The badge of `count` as size × size RGBA bytes (rows top to bottom), or
// nullopt when the count is 0 or less or the size below 16; a size above 64
// counts as 64.
std::optional<std::vector<uint8_t>> RenderCountRGBASize(int count, int size);

// The bytes a 32-bit top-down icon section receives from straight RGBA
// pixels: B, G, R, A per pixel; alpha 0 gives four zeros, alpha 255 the
// colour as it is, any other alpha each channel × alpha / 255. Error
// "pixel buffer %d bytes, want %d" when the size is not width × height × 4.
Result<std::vector<uint8_t>> premultiply(const std::vector<uint8_t>& rgba, int width, int height);

// The badge's edge in pixels for a small-icon width `small` (at least 16) at
// `dpi` (0 when unknown: no scaling; else small × dpi / 96), kept within 20
// to 64.
int overlayIconSize(int small, int dpi);

}  // namespace mq::integration
