// PDF page rendering through poppler's C++ interface.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/pdf_page_pixels.h"
#include "platform/pdf_renderer.h"

namespace velto::platform {

namespace {

// poppler keeps process-wide state (fonts, its global parameters) that its C++
// interface does not document as safe to share between threads, so every call
// into it runs under this lock.
std::mutex& popplerMutex() {
  static std::mutex mutex;
  return mutex;
}

void silenceDiagnostics() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

PdfBox toBox(const poppler::rectf& r) { return {r.x(), r.y(), r.width(), r.height()}; }

int rotationDegrees(poppler::page::orientation_enum orientation) {
  switch (orientation) {
    case poppler::page::landscape:
      return 90;
    case poppler::page::upside_down:
      return 180;
    case poppler::page::seascape:
      return 270;
    case poppler::page::portrait:
    default:
      return 0;
  }
}

// One rendering of the crop box, turned by the page rotation, at `dpi`, as
// premultiplied B, G, R, A bytes in memory (poppler's ARGB32 words).
poppler::image renderCropBox(const poppler::page& page, double dpi, poppler::argb paper) {
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_image_format(poppler::image::format_argb32);
  renderer.set_paper_color(paper);
  return renderer.render_page(&page, dpi, dpi);
}

// Where the crop box lies inside the displayed media box, in points from the
// top-left corner, after the page rotation.
void cropOffsetInMedia(const PdfPageGeometry& g, double& left, double& top) {
  const PdfBox& m = g.mediaBox;
  const PdfBox& c = g.cropBox;
  const double leftGap = c.x - m.x;
  const double bottomGap = c.y - m.y;
  const double rightGap = (m.x + m.width) - (c.x + c.width);
  const double topGap = (m.y + m.height) - (c.y + c.height);
  switch (g.rotation) {
    case 90:
      left = bottomGap;
      top = leftGap;
      break;
    case 180:
      left = rightGap;
      top = bottomGap;
      break;
    case 270:
      left = topGap;
      top = rightGap;
      break;
    default:
      left = leftGap;
      top = topGap;
      break;
  }
}

}  // namespace

struct PdfDocument::Impl {
  std::unique_ptr<poppler::document> document;
};

bool pdfRenderingAvailable() noexcept { return poppler::page_renderer::can_render(); }

PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PdfDocument::~PdfDocument() {
  std::lock_guard<std::mutex> lock(popplerMutex());
  impl_.reset();
}

std::unique_ptr<PdfDocument> PdfDocument::open(const std::string& path, PdfOpenStatus& status) {
  if (!pdfRenderingAvailable()) {
    status = PdfOpenStatus::Unavailable;
    return nullptr;
  }
  silenceDiagnostics();
  auto impl = std::make_unique<Impl>();
  {
    std::lock_guard<std::mutex> lock(popplerMutex());
    impl->document.reset(poppler::document::load_from_file(path));
  }
  if (!impl->document) {
    status = PdfOpenStatus::CannotOpen;
    return nullptr;
  }
  status = PdfOpenStatus::Ok;
  return std::unique_ptr<PdfDocument>(new PdfDocument(std::move(impl)));
}

bool PdfDocument::isEncrypted() const {
  std::lock_guard<std::mutex> lock(popplerMutex());
  return impl_->document->is_encrypted() || impl_->document->is_locked();
}

int PdfDocument::pageCount() const {
  std::lock_guard<std::mutex> lock(popplerMutex());
  return impl_->document->pages();
}

bool PdfDocument::pageGeometry(int page, PdfPageGeometry& geometry) const {
  std::lock_guard<std::mutex> lock(popplerMutex());
  if (page < 1 || page > impl_->document->pages()) return false;
  std::unique_ptr<poppler::page> p(impl_->document->create_page(page - 1));
  if (!p) return false;
  geometry.mediaBox = toBox(p->page_rect(poppler::media_box));
  geometry.cropBox = toBox(p->page_rect(poppler::crop_box));
  geometry.rotation = rotationDegrees(p->orientation());
  return true;
}

struct PdfRendering::Impl {
  int width = 0;
  int height = 0;
  bool fillWhite = true;
  bool painted = false;  // false: only the paper shows
  int offsetX = 0;
  int offsetY = 0;
  poppler::image onWhite;
  poppler::image onBlack;
};

PdfRendering::PdfRendering(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfRendering::~PdfRendering() = default;
int PdfRendering::width() const noexcept { return impl_->width; }
int PdfRendering::height() const noexcept { return impl_->height; }

void PdfRendering::readRow(int y, std::uint8_t* row) const {
  const Impl& d = *impl_;
  const std::uint8_t paper = d.fillWhite ? 255 : 0;
  const auto rowBytes = static_cast<std::size_t>(d.width) * 4;
  const int sy = y - d.offsetY;
  if (!d.painted || sy < 0 || sy >= d.onWhite.height()) {
    std::memset(row, paper, rowBytes);
    return;
  }
  // The drawn columns sx land at x = sx + offsetX; those inside the row are
  // [begin, end), the paper shows left and right of them.
  const std::int64_t offsetX = d.offsetX;
  const std::int64_t begin = std::max<std::int64_t>(0, -offsetX);
  const std::int64_t end =
      std::max(begin, std::min<std::int64_t>(d.onWhite.width(), std::int64_t{d.width} - offsetX));
  if (end == begin) {
    std::memset(row, paper, rowBytes);
    return;
  }
  const auto left = static_cast<std::size_t>(begin + offsetX) * 4;
  const auto drawn = static_cast<std::size_t>(end - begin);
  std::memset(row, paper, left);
  std::memset(row + left + drawn * 4, paper, rowBytes - left - drawn * 4);
  const auto at = [sy, begin](const poppler::image& image) {
    return reinterpret_cast<const std::uint8_t*>(image.const_data()) +
           static_cast<std::size_t>(sy) * static_cast<std::size_t>(image.bytes_per_row()) +
           static_cast<std::size_t>(begin) * 4;
  };
  if (d.fillWhite) {
    pdfPixelsOnWhite(at(d.onWhite), drawn, row + left);
  } else {
    pdfPixelsOnWhiteAndBlack(at(d.onWhite), at(d.onBlack), drawn, row + left);
  }
}

std::unique_ptr<PdfRendering> PdfDocument::renderPage(int page, bool useCropBox, bool fillWhite, int width,
                                                      int height) const {
  if (width < 1 || height < 1) return nullptr;
  PdfPageGeometry g;
  if (!pageGeometry(page, g)) return nullptr;

  // poppler draws the crop box only. A media box request draws the crop box's
  // content at its place inside the media box; the rest stays paper.
  const bool cropUsable = g.cropBox.width > 0.0 && g.cropBox.height > 0.0;
  const PdfBox& box = (useCropBox && cropUsable) ? g.cropBox : g.mediaBox;
  const bool quarterTurn = g.rotation == 90 || g.rotation == 270;
  const double shownWidth = quarterTurn ? box.height : box.width;
  const double shownHeight = quarterTurn ? box.width : box.height;
  if (!(shownWidth > 0.0) || !(shownHeight > 0.0)) return nullptr;
  const double scale = std::min(static_cast<double>(width) / shownWidth, static_cast<double>(height) / shownHeight);

  // The fitted box is centred like a drawing transform that keeps the aspect ratio.
  double left = (static_cast<double>(width) - shownWidth * scale) / 2.0;
  double top = (static_cast<double>(height) - shownHeight * scale) / 2.0;
  if (&box != &g.cropBox) {
    double cropLeft = 0.0;
    double cropTop = 0.0;
    cropOffsetInMedia(g, cropLeft, cropTop);
    left += cropLeft * scale;
    top += cropTop * scale;
  }
  auto impl = std::make_unique<PdfRendering::Impl>();
  impl->width = width;
  impl->height = height;
  impl->fillWhite = fillWhite;
  impl->offsetX = static_cast<int>(std::lround(left));
  impl->offsetY = static_cast<int>(std::lround(top));
  // A crop box without area shows nothing of the page: only the paper.
  impl->painted = cropUsable;
  if (cropUsable) {
    {
      std::lock_guard<std::mutex> lock(popplerMutex());
      std::unique_ptr<poppler::page> p(impl_->document->create_page(page - 1));
      if (!p) return nullptr;
      impl->onWhite = renderCropBox(*p, 72.0 * scale, 0xffffffffu);
      // Without the white fill, a second drawing on black tells paint from
      // paper: a pixel the page covers with alpha a reads c·a + (1 − a)·255 on
      // white and c·a on black.
      if (!fillWhite) impl->onBlack = renderCropBox(*p, 72.0 * scale, 0xff000000u);
    }
    const poppler::image& onWhite = impl->onWhite;
    const poppler::image& onBlack = impl->onBlack;
    if (!onWhite.is_valid() || onWhite.format() != poppler::image::format_argb32) return nullptr;
    if (!fillWhite && (!onBlack.is_valid() || onBlack.width() != onWhite.width() ||
                       onBlack.height() != onWhite.height() || onBlack.format() != poppler::image::format_argb32)) {
      return nullptr;
    }
  }
  return std::make_unique<PdfRendering>(std::move(impl));
}

}  // namespace velto::platform
