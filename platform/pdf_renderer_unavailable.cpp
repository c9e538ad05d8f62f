// Builds without poppler: no document opens, every caller reports that PDF
// rendering is unavailable here.
#include "platform/pdf_renderer.h"

namespace velto::platform {

struct PdfDocument::Impl {};

bool pdfRenderingAvailable() noexcept { return false; }

PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfDocument::~PdfDocument() = default;

std::unique_ptr<PdfDocument> PdfDocument::open(const std::string&, PdfOpenStatus& status) {
  status = PdfOpenStatus::Unavailable;
  return nullptr;
}

bool PdfDocument::isEncrypted() const { return false; }
int PdfDocument::pageCount() const { return 0; }
bool PdfDocument::pageGeometry(int, PdfPageGeometry&) const { return false; }
std::unique_ptr<PdfRendering> PdfDocument::renderPage(int, bool, bool, int, int) const { return nullptr; }

struct PdfRendering::Impl {};

PdfRendering::PdfRendering(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfRendering::~PdfRendering() = default;
int PdfRendering::width() const noexcept { return 0; }
int PdfRendering::height() const noexcept { return 0; }
void PdfRendering::readRow(int, std::uint8_t*) const {}

}  // namespace velto::platform
