// velto.io.pdfload: one page of a PDF document rendered at a chosen
// resolution, with the document's page count and a line about the sizes.
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "core/messages.h"
#include "core/paths.h"
#include "nodes/common/context_params.h"
#include "nodes/common/image_node.h"
#include "nodes/common/source_file.h"
#include "nodes/common/value_output.h"
#include "nodes/file/file_nodes.h"
#include "nodes/io/decode_target.h"
#include "nodes/io/pdf_render.h"
#include "platform/pdf_renderer.h"
#include "runtime/node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The value with one decimal, independent of the process locale.
std::string oneDecimal(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 1);
  if (ec != std::errc() || end == buffer) return "0.0";
  return std::string(buffer, end);
}

std::string pageInfo(long long page, int pageCount, double widthPt, double heightPt, int width, int height) {
  std::string info = core::localizedMessage("Seite ", "Page ");
  info += std::to_string(page) + "/" + std::to_string(pageCount) + ", ";
  info += oneDecimal(widthPt) + "\xC3\x97" + oneDecimal(heightPt) + " pt, ";
  info += core::localizedMessage("gerendert ", "rendered ");
  info += std::to_string(width) + "\xC3\x97" + std::to_string(height) + " px";
  return info;
}

class PdfLoadNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const std::string file = stringParam(ctx, "file");
    lastPath_ = file;
    if (!requirePath(ctx, file)) return;
    const long long page = std::get<long long>(ctx.param("page"));
    const double dpi = std::get<double>(ctx.param("dpi"));
    const long long background = std::get<long long>(ctx.param("background"));
    const long long box = std::get<long long>(ctx.param("box"));

    std::string error;
    int pageCount = 0;
    double widthPt = 0.0;
    double heightPt = 0.0;
    // Rows go straight into the output's tiles: no interleaved copy of the
    // whole page is made (or zeroed) on the way.
    core::ImageBuffer image;
    DecodeTarget target(image, ctx.bufferPool(), 1);
    if (!decodePdfPageInto(file, static_cast<int>(page), dpi, background == 0, box == 1, error, &ctx, &pageCount,
                           &widthPt, &heightPt, target)) {
      ctx.setError(std::move(error));
      return;
    }
    target.finish();
    image.desc.originPath = file;
    const int width = image.desc.width;
    const int height = image.desc.height;
    setImageOutput(ctx, descriptor(), 0, std::move(image));
    setTypedOutput(ctx, descriptor(), 1, static_cast<double>(pageCount));
    setTypedOutput(ctx, descriptor(), 2, pageInfo(page, pageCount, widthPt, heightPt, width, height));
  }

  // The stamp of the file this evaluation reads, as it is now; the LUT bake
  // key, asked without the run's values, takes the file the previous
  // evaluation read.
  std::uint64_t cacheSaltFor(const runtime::ParamView& params, const std::vector<core::Value>&) const override {
    return paramFileStamp(params, "file");
  }
  std::uint64_t cacheSalt() const override { return fileStamp(lastPath_); }

 private:
  std::string lastPath_;
};

}  // namespace

bool registerPdfLoadNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.io.pdfload";
  d.displayName = "PDF laden";
  d.category = "IO";
  d.description = platform::pdfRenderingAvailable()
                      ? "Rastert eine Seite einer PDF-Datei mit poppler in ein Pixelbild. „Seite“, „DPI“, "
                        "„Hintergrund“ und „Box“ steuern Ausschnitt und Auflösung."
                      : "Rastert eine Seite einer PDF-Datei in ein Pixelbild; in diesem Build ohne poppler nicht "
                        "verfügbar. „Seite“, „DPI“, „Hintergrund“ und „Box“ steuern Ausschnitt und Auflösung.";
  d.version = {0, 1, 0};
  d.outputs = {{"image", types.image.id, false}, {"pageCount", types.scalar.id, false}, {"info", types.text.id, false}};
  d.params = {
      {.key = "file", .label = "Datei", .kind = runtime::ParamKind::File, .defaultValue = std::string(),
       .uiHint = "filepicker", .auxLabelsA = {"PDF (*.pdf)"}},
      {.key = "page", .label = "Seite", .kind = runtime::ParamKind::Int, .defaultValue = 1LL, .min = 1LL,
       .max = 100000LL, .uiHint = "spinbox"},
      {.key = "dpi", .label = "DPI", .kind = runtime::ParamKind::Float, .defaultValue = 300.0, .min = 36.0,
       .max = 1200.0},
      {.key = "background", .label = "Hintergrund", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Weiß", "Transparent"}},
      {.key = "box", .label = "Box", .kind = runtime::ParamKind::Enum, .defaultValue = 1LL,
       .enumLabels = {"MediaBox", "CropBox"}},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<PdfLoadNode>(d));
}

}  // namespace velto::nodes::detail
