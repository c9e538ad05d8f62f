#pragma once

// Parsing and rasterising SVG drawings (librsvg with cairo on Linux). A drawing
// is parsed from bytes in memory, so it can reach no other file: references
// to outside images or fonts are not followed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace velto::platform {

class SvgDrawing {
 public:
  // The drawing in `bytes` at 96 dpi; null when it does not parse or has no
  // positive width and height (its own size, else its viewBox, else the
  // extent of what it draws).
  static std::unique_ptr<SvgDrawing> parse(const std::uint8_t* bytes, std::size_t size);

  ~SvgDrawing();
  SvgDrawing(const SvgDrawing&) = delete;
  SvgDrawing& operator=(const SvgDrawing&) = delete;

  double width() const noexcept;   // pixels at 96 dpi
  double height() const noexcept;

  // Draws the drawing scaled by `scale`, anti-aliased, into a width × height
  // picture of straight (not premultiplied) 8-bit R, G, B, A, rows from the
  // top; uncovered pixels are (0, 0, 0, 0). `out` holds width × height × 4
  // bytes. Large pictures are drawn in bands, so no side is bounded by the
  // rasteriser's own surface limit. False when drawing fails.
  bool render(double scale, int width, int height, std::uint8_t* out) const;

  // A band of the picture as render() draws it: `rows` rows of `columns`
  // pixels in the same form, whose top left sits at (x0, y0) of the picture,
  // each row `stride` bytes after the one before.
  struct Band {
    int x0 = 0;
    int y0 = 0;
    int columns = 0;
    int rows = 0;
    std::size_t stride = 0;
    const std::uint8_t* pixels = nullptr;
  };
  // Draws what render() draws, handing each band to `sink` as soon as it is
  // done, so nothing holds the whole picture. The bands cover the picture
  // once each. False when drawing fails or `sink` returns false (then no
  // further band is drawn).
  bool renderBands(double scale, int width, int height, const std::function<bool(const Band&)>& sink) const;

  struct Impl;
  explicit SvgDrawing(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// One row of `columns` pixels as cairo draws them (premultiplied ARGB in
// native-endian 32-bit words) turned in place into straight R, G, B, A bytes:
// each colour byte c becomes (c × 255 + a / 2) / a, at most 255, and a pixel
// of alpha 0 becomes (0, 0, 0, 0).
void unpremultiplyRow(std::uint8_t* row, int columns);

}  // namespace velto::platform
