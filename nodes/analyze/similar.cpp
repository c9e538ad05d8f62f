// velto.analyze.similar: whether an image is a (near) duplicate of a reference
// input, of the image this node saw last, or of an image file, by DCT hash,
// difference hash or colour histogram.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/paths.h"
#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/analyze/similar_features.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/param_view.h"
#include "nodes/io/image_decode.h"

namespace velto::nodes::detail {

namespace {

double compareFeatures(long long method, const SimilarFeatures& a, const SimilarFeatures& b) {
  switch (method) {
    case 0:
      return similarHashSimilarity(a.comparisonHash, b.comparisonHash);
    case 1:
      return similarHashSimilarity(a.differenceHash, b.differenceHash);
    case 2:
      return similarHistogramIntersection(a.histogram, b.histogram);
    default:
      return 0.0;
  }
}

class SimilarNode final : public runtime::INode {
 public:
  using INode::INode;

  // The engine calls these under the node's mutex, before evaluate: the
  // salt of the evaluation about to run from the mode and reference file it
  // reads, and (for the LUT bake key) from those the previous evaluation
  // stored.
  std::uint64_t cacheSaltFor(const runtime::ParamView& params, const std::vector<core::Value>&) const override {
    return referenceSalt(viewInt(params, "referenceMode"), viewText(params, "referenceFile"));
  }
  std::uint64_t cacheSalt() const override { return referenceSalt(lastReferenceMode_, lastReferenceFile_); }

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    const core::ImageBuffer* reference = imageInput(ctx, 1);
    const long long method = std::get<long long>(ctx.param("method"));
    const double threshold = std::get<double>(ctx.param("threshold"));
    const long long mode = std::get<long long>(ctx.param("referenceMode"));
    const bool ignoreColor = std::get<bool>(ctx.param("ignoreColor"));
    std::string file = std::get<std::string>(ctx.param("referenceFile"));
    lastReferenceMode_ = mode;
    lastReferenceFile_ = file;

    const SimilarFeatures current = featuresOf(ctx, *image, ignoreColor);
    double similarity = 0.0;
    if (mode == 0) {
      if (reference) similarity = compareFeatures(method, current, featuresOf(ctx, *reference, ignoreColor));
    } else if (mode == 1) {
      if (previous_.valid && previous_.ignoreColor == ignoreColor) {
        similarity = compareFeatures(method, current, previous_.features);
      }
      previous_ = {true, ignoreColor, current};
    } else if (mode == 2) {
      if (const SimilarFeatures* cached = referenceFileFeatures(ctx, file, ignoreColor)) {
        similarity = compareFeatures(method, current, *cached);
      }
    }
    setTypedOutput(ctx, descriptor(), 0, similarity);
    setTypedOutput(ctx, descriptor(), 1, similarity >= threshold);
    setTypedOutput(ctx, descriptor(), 2, similarHashText(current.luminanceHash));
  }

 private:
  // Mode 2: the reference file's stamp as it is now. Mode 1: a new value on
  // every call, since the previous image decides the result. Else 0.
  std::uint64_t referenceSalt(long long mode, const std::string& file) const {
    if (mode == 2) return fileStamp(file);
    if (mode == 1) return ++runCounter_;
    return 0;
  }

  struct PreviousImage {
    bool valid = false;
    bool ignoreColor = true;
    SimilarFeatures features{};
  };
  struct ReferenceFileCache {
    std::string path;
    core::FileState state;  // time, size and identity of the decoded file
    bool ignoreColor = true;
    bool valid = false;
    SimilarFeatures features{};
  };

  static SimilarFeatures featuresOf(runtime::EvalContext& ctx, const core::ImageBuffer& image, bool ignoreColor) {
    return similarImageFeatures(ctx, image, ignoreColor);
  }

  // The reference file's features: from the cache while path, the file's
  // state (modification time, size and identity, so another file of the same
  // size and time is decoded afresh) and ignoreColor match, else decoded
  // afresh. Null when the path is empty, the file cannot be queried or does
  // not decode; a failed decode leaves the cache as it was, so the next
  // evaluation tries again.
  const SimilarFeatures* referenceFileFeatures(runtime::EvalContext& ctx, const std::string& path, bool ignoreColor) {
    if (path.empty()) return nullptr;
    const std::optional<core::FileState> state = core::fileState(path);
    if (!state) return nullptr;
    ReferenceFileCache& c = file_;
    if (c.valid && c.path == path && c.state == *state && c.ignoreColor == ignoreColor) return &c.features;
    std::string decodeError;
    std::optional<DecodedImage> decoded = decodeImageFileToLinear(path, decodeError, &ctx, DecodeOptions{true, 1});
    if (!decoded) return nullptr;
    const std::size_t pixels = static_cast<std::size_t>(decoded->width) * static_cast<std::size_t>(decoded->height);
    // Encoded in place, three values per pixel, so no second full-size buffer is held.
    std::vector<float>& buffer = decoded->pixels;
    encodeSrgbMirroredRow(buffer.data(), buffer.data(), pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
      const float r = buffer[4 * i], g = buffer[4 * i + 1], b = buffer[4 * i + 2];
      buffer[3 * i] = r;
      buffer[3 * i + 1] = g;
      buffer[3 * i + 2] = b;
    }
    buffer.resize(pixels * 3);
    c.path = path;
    c.state = *state;
    c.ignoreColor = ignoreColor;
    c.features = similarComputeFeatures(ctx, buffer, decoded->width, decoded->height, ignoreColor);
    c.valid = true;
    return &c.features;
  }

  long long lastReferenceMode_ = 0;
  std::string lastReferenceFile_;
  // Advanced by the salts, which are const for the engine; the engine holds
  // the node's mutex around them, so no further synchronisation is needed.
  mutable std::uint64_t runCounter_ = 0;
  PreviousImage previous_;
  ReferenceFileCache file_;
};

}  // namespace

bool registerSimilarNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.similar", "Ähnlichkeit",
      "Erkennt, ob ein Bild ein (Fast-)Duplikat eines Referenzbilds ist. Liefert Ähnlichkeit und Duplikat-Flag, z. B. "
      "um in HotFolder-Serien doppelte Bilder nicht erneut zu exportieren.");
  d.inputs.push_back({"reference", types.image.id, true});
  d.outputs = {
      {"similarity", types.scalar.id, false}, {"isDuplicate", types.boolean.id, false}, {"hash", types.text.id, false}};
  d.params = {
      analyzeEnum("method", "Modus", {"pHash (DCT)", "dHash", "Farbhistogramm"}),
      analyzeFloat("threshold", "Schwellenwert", 0.9, 0.0, 1.0),
      analyzeEnum("referenceMode", "Referenz", {"Referenz-Eingang", "Vorheriges Bild", "Referenzdatei"}),
      runtime::ParamSpec{.key = "referenceFile",
                         .label = "Referenzdatei",
                         .kind = runtime::ParamKind::File,
                         .defaultValue = std::string(),
                         .uiHint = "filepicker",
                         .auxLabelsA = imageFileFilters()},
      runtime::ParamSpec{
          .key = "ignoreColor", .label = "Farbe ignorieren", .kind = runtime::ParamKind::Bool, .defaultValue = true}};
  return registerAnalyzeNode<SimilarNode>(registry, d);
}

}  // namespace velto::nodes::detail
