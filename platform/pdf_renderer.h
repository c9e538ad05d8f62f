#pragma once

// Rendering single PDF pages into 8-bit sRGB bitmaps. On Linux this is done by
// poppler when the build found it; without poppler every document fails to
// open with PdfOpenStatus::Unavailable.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velto::platform {

// A page box in PDF points (1/72 inch), origin bottom left, before the page's
// own rotation.
struct PdfBox {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

struct PdfPageGeometry {
  PdfBox mediaBox;
  PdfBox cropBox;
  int rotation = 0;  // 0, 90, 180 or 270 degrees, clockwise as displayed
};

// A rendered page, handed over row by row as premultiplied R, G, B, A bytes.
class PdfRendering {
 public:
  ~PdfRendering();
  PdfRendering(const PdfRendering&) = delete;
  PdfRendering& operator=(const PdfRendering&) = delete;

  int width() const noexcept;
  int height() const noexcept;
  // Row y (0 ≤ y < height) into `out` (width × 4 bytes). Threads may ask for
  // different rows at once.
  void readRow(int y, std::uint8_t* out) const;

  struct Impl;
  explicit PdfRendering(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

enum class PdfOpenStatus { Ok, Unavailable, CannotOpen };

// True when this build can render PDF pages.
bool pdfRenderingAvailable() noexcept;

class PdfDocument {
 public:
  // The document at `path`, or null with the reason in `status`.
  static std::unique_ptr<PdfDocument> open(const std::string& path, PdfOpenStatus& status);

  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  // True for every encrypted document, also one that opens without a password.
  bool isEncrypted() const;
  int pageCount() const;
  // The boxes and rotation of page `page` (counting from 1); false when the
  // page cannot be read.
  bool pageGeometry(int page, PdfPageGeometry& geometry) const;
  // Draws the chosen box of the page, turned by the page's rotation, into a
  // width × height picture, scaled uniformly to fit and centred. Areas the
  // page does not paint are opaque white with `fillWhite`, else transparent.
  // Null when the page cannot be read or rendered; memory errors propagate
  // as std::bad_alloc.
  std::unique_ptr<PdfRendering> renderPage(int page, bool useCropBox, bool fillWhite, int width, int height) const;

 private:
  struct Impl;
  explicit PdfDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::platform
