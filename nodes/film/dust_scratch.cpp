// velto.filter.dustscratch: repairs small, high-contrast defects of scanned
// film (dust, hairs, fine scratches). Defects are found where the image
// departs from its median by more than a threshold, closed and limited to
// small regions, or taken from a connected mask; each defect pixel is then
// filled inward from the intact pixels around it.
//
// Peak memory stays near three working images: the median image is read
// once for detection and released before the fill, the fill records only the
// values each pass fills, and the flat copy is filled in place unless the
// difference view still needs the original.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/filter/median_filter.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kSize = "size";
constexpr std::string_view kThreshold = "threshold";
constexpr std::string_view kView = "view";

constexpr int kFillPasses = 6;
// The largest radius the engine asks for: size 16 at render scale 1. A
// context passing a larger scale is held to it instead of sizing windows and
// neighbourhoods (O(r²)) from it.
constexpr double kMaxRadius = 16.0;

enum DustView : long long { kResult = 0, kMask = 1, kDifference = 2 };

using Mask = std::vector<std::uint8_t>;

// The defect radius: size × scale rounded (halves away from zero), at least 1.
int defectRadius(long long size, float scale) {
  const double v = static_cast<double>(size) * static_cast<double>(scale);
  if (!(v >= 1.0)) return 1;
  return static_cast<int>(std::round(std::min(v, kMaxRadius)));
}

// The image as one flat interleaved array, rows copied in parallel.
std::vector<float> flattenImage(runtime::EvalContext& ctx, const core::ImageBuffer& image) {
  return std::move(DenseImage(ctx, image).pixels);
}

// The defect mask from a connected mask image: channel 0 above 0.5, read at
// clamped positions when the sizes differ.
Mask maskFromInput(const core::ImageBuffer& m, int w, int h) {
  Mask mask(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
  for (int y = 0; y < h; ++y) {
    const int my = std::min(y, m.desc.height - 1);
    for (int x = 0; x < w; ++x) {
      const int mx = std::min(x, m.desc.width - 1);
      mask[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
          m.pixel(mx, my, 0) > 0.5f ? 1 : 0;
    }
  }
  return mask;
}

// Candidates: the largest colour difference from the median above the
// threshold (alpha takes no part; a NaN difference is passed over).
Mask candidates(runtime::EvalContext& ctx, const std::vector<float>& orig, const core::ImageBuffer& median,
                float threshold) {
  const int w = median.desc.width;
  const int h = median.desc.height;
  const int c = median.desc.channels;
  const int nc = c == 4 ? 3 : c;
  const int across = median.tilesAcross();
  Mask mask(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
  ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const int ty = static_cast<int>(y) / core::kTileSize;
      const int ry = static_cast<int>(y) % core::kTileSize;
      for (int x = 0; x < w; ++x) {
        const float* m = median.tiles[static_cast<std::size_t>(ty * across + x / core::kTileSize)]->data +
                         tileOffset(x % core::kTileSize, ry, c);
        const std::size_t i = y * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
        const float* o = orig.data() + i * static_cast<std::size_t>(c);
        float d = 0.0f;
        for (int k = 0; k < nc; ++k) {
          const float diff = std::fabs(o[k] - m[k]);
          if (diff > d) d = diff;  // NaN never compares greater
        }
        mask[i] = d > threshold ? 1 : 0;
      }
    }
  });
  return mask;
}

// One separable pass of a dilation (any set pixel in the window) or an
// erosion (all set), along rows or down columns, as running counts of the set
// pixels in each window; windows clamp at the image edge, which for "any" and
// "all" is the same as repeating the edge pixel. Columns run row by row with
// one count per column, so both passes walk memory in order.
void morphRows(Mask& mask, int w, int h, int r, bool dilate) {
  std::vector<std::uint8_t> line(static_cast<std::size_t>(w));
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = mask.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    std::copy(row, row + w, line.begin());
    int set = 0;
    for (int i = 0; i <= std::min(r, w - 1); ++i) set += line[static_cast<std::size_t>(i)];
    for (int x = 0; x < w; ++x) {
      const int span = std::min(x + r, w - 1) - std::max(x - r, 0) + 1;
      row[x] = (dilate ? set > 0 : set == span) ? 1 : 0;
      if (x + r + 1 < w) set += line[static_cast<std::size_t>(x + r + 1)];
      if (x - r >= 0) set -= line[static_cast<std::size_t>(x - r)];
    }
  }
}

void morphColumns(Mask& mask, int w, int h, int r, bool dilate) {
  const Mask source = mask;
  const auto uw = static_cast<std::size_t>(w);
  std::vector<int> set(uw, 0);
  const auto addRow = [&](int y, int sign) {
    const std::uint8_t* row = source.data() + static_cast<std::size_t>(y) * uw;
    for (std::size_t x = 0; x < uw; ++x) set[x] += sign * row[x];
  };
  for (int y = 0; y <= std::min(r, h - 1); ++y) addRow(y, 1);
  for (int y = 0; y < h; ++y) {
    const int span = std::min(y + r, h - 1) - std::max(y - r, 0) + 1;
    std::uint8_t* row = mask.data() + static_cast<std::size_t>(y) * uw;
    for (std::size_t x = 0; x < uw; ++x) row[x] = (dilate ? set[x] > 0 : set[x] == span) ? 1 : 0;
    if (y + r + 1 < h) addRow(y + r + 1, 1);
    if (y - r >= 0) addRow(y - r, -1);
  }
}

// The closing with a square of side 2r + 1: dilation, then erosion.
void closeMask(Mask& mask, int w, int h, int r) {
  morphRows(mask, w, h, r, true);
  morphColumns(mask, w, h, r, true);
  morphRows(mask, w, h, r, false);
  morphColumns(mask, w, h, r, false);
}

// Clears every 4-connected region larger than π (3r)² pixels.
void dropLargeRegions(Mask& mask, int w, int r) {
  const double limit = 3.141592653589793 * (3.0 * r) * (3.0 * r);
  std::vector<std::uint8_t> seen(mask.size(), 0);
  std::vector<std::size_t> stack;
  std::vector<std::size_t> region;
  const auto uw = static_cast<std::size_t>(w);
  for (std::size_t start = 0; start < mask.size(); ++start) {
    if (mask[start] == 0 || seen[start] != 0) continue;
    region.clear();
    stack.push_back(start);
    seen[start] = 1;
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      region.push_back(i);
      const std::size_t x = i % uw;
      const auto visit = [&](std::size_t j) {
        if (mask[j] != 0 && seen[j] == 0) {
          seen[j] = 1;
          stack.push_back(j);
        }
      };
      if (x > 0) visit(i - 1);
      if (x + 1 < uw) visit(i + 1);
      if (i >= uw) visit(i - uw);
      if (i + uw < mask.size()) visit(i + uw);
    }
    if (static_cast<double>(region.size()) > limit) {
      for (std::size_t i : region) mask[i] = 0;
    }
  }
}

struct Offset {
  int dx;
  int dy;
  float weight;
};

// Fills the masked pixels of data in place from the intact pixels around
// them: each pass gives every unfilled pixel with known neighbours within the
// radius their Gaussian-weighted mean, reading only what was known when the
// pass began; up to maxPasses passes, so a region fills inward by up to
// maxPasses × radius. With keepAlpha a 4-channel pixel keeps its alpha.
void fillFromSurroundings(runtime::EvalContext& ctx, std::vector<float>& data, int w, int h, int channels,
                          const Mask& mask, int radius, int maxPasses, bool keepAlpha) {
  if (w < 1 || h < 1 || maxPasses < 1) return;
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] != 0) pending.push_back(i);
  }
  if (pending.empty()) return;
  const int r = std::max(radius, 1);
  const double sigma = std::max(r / 2.0, 1.0);
  std::vector<Offset> offsets;
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      const int d2 = dx * dx + dy * dy;
      if (d2 == 0 || d2 > r * r) continue;
      offsets.push_back({dx, dy, static_cast<float>(std::exp(-0.5 * d2 / (sigma * sigma)))});
    }
  }
  const int nf = channels == 4 && keepAlpha ? 3 : channels;
  const auto nfs = static_cast<std::size_t>(nf);
  const auto cs = static_cast<std::size_t>(channels);
  std::vector<std::uint8_t> known(mask.size());
  for (std::size_t i = 0; i < mask.size(); ++i) known[i] = mask[i] == 0 ? 1 : 0;
  std::vector<float> fills;
  std::vector<std::uint8_t> filled;
  for (int pass = 0; pass < maxPasses && !pending.empty(); ++pass) {
    fills.assign(pending.size() * nfs, 0.0f);
    filled.assign(pending.size(), 0);
    ctx.parallelFor(pending.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        const std::size_t i = pending[p];
        const int x = static_cast<int>(i % static_cast<std::size_t>(w));
        const int y = static_cast<int>(i / static_cast<std::size_t>(w));
        double weight = 0.0;
        double acc[4] = {0.0, 0.0, 0.0, 0.0};
        for (const Offset& o : offsets) {
          const int nx = x + o.dx;
          const int ny = y + o.dy;
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          const std::size_t j = static_cast<std::size_t>(ny) * static_cast<std::size_t>(w) + static_cast<std::size_t>(nx);
          if (known[j] == 0) continue;
          weight += o.weight;
          for (std::size_t c = 0; c < nfs; ++c) acc[c] += static_cast<double>(o.weight) * data[j * cs + c];
        }
        if (weight > 1e-9) {
          for (std::size_t c = 0; c < nfs; ++c) fills[p * nfs + c] = static_cast<float>(acc[c] / weight);
          filled[p] = 1;
        }
      }
    });
    std::size_t kept = 0;
    for (std::size_t p = 0; p < pending.size(); ++p) {
      const std::size_t i = pending[p];
      if (filled[p] == 0) {
        pending[kept++] = i;
        continue;
      }
      for (std::size_t c = 0; c < nfs; ++c) data[i * cs + c] = fills[p * nfs + c];
      known[i] = 1;
    }
    if (kept == pending.size()) break;
    pending.resize(kept);
  }
}

// The defect mask as an opaque 4-channel image: white defects on black.
std::optional<core::ImageBuffer> buildMaskImage(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                                const Mask& mask, int w, int h) {
  return byteMaskImage(ctx, descriptor, mask, w, h);
}

// The flat buffer as an image of the input's description.
std::optional<core::ImageBuffer> buildResultImage(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                                  const std::vector<float>& data, const core::ImageDesc& desc) {
  std::optional<core::ImageBuffer> image = makeOutputImage(ctx, descriptor, desc);
  if (image) writeDenseToImage(ctx, *image, data);
  return image;
}

class DustScratchNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long size = std::get<long long>(ctx.param(kSize));
    const auto threshold = static_cast<float>(std::get<double>(ctx.param(kThreshold)));
    const long long view = std::get<long long>(ctx.param(kView));
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    const int c = src->desc.channels;
    const int r = defectRadius(size, ctx.renderScale());
    // A mask without pixels (or none connected) leaves detection to the node.
    const core::ImageBuffer* maskInput = imageInput(ctx, 1);
    if (maskInput != nullptr && !isUsableImage(*maskInput)) maskInput = nullptr;

    Mask mask;
    std::vector<float> orig;
    try {
      if (isUsableImage(*src)) {
        if (maskInput != nullptr) {
          mask = maskFromInput(*maskInput, w, h);
        } else {
          orig = flattenImage(ctx, *src);
          {
            const core::ImageBuffer median = applyMedianFilter(ctx, *src, r, 0);
            mask = candidates(ctx, orig, median, threshold);
          }
          closeMask(mask, w, h, r);
          dropLargeRegions(mask, w, r);
        }
      }
      if (std::find(mask.begin(), mask.end(), std::uint8_t{1}) == mask.end()) {
        std::optional<core::ImageBuffer> maskImage = buildMaskImage(ctx, descriptor(), mask, w, h);
        if (!maskImage) return;
        ctx.setOutput(0, core::Value(ctx.input(0)));
        setImageOutput(ctx, descriptor(), 1, std::move(*maskImage));
        return;
      }
      std::optional<core::ImageBuffer> main;
      std::vector<float> filled;
      if (view == kMask) {
        // The fill would not be shown.
        orig = {};
        main = buildMaskImage(ctx, descriptor(), mask, w, h);
      } else {
        if (orig.empty()) orig = flattenImage(ctx, *src);
        if (view == kDifference) filled = orig;
        fillFromSurroundings(ctx, view == kDifference ? filled : orig, w, h, c, mask, r, kFillPasses, c == 4);
      }
      if (view == kDifference) {
        // filled − orig per value; a 4-channel image shows its own alpha.
        for (std::size_t i = 0; i < filled.size(); ++i) {
          filled[i] = c == 4 && i % 4 == 3 ? orig[i] : filled[i] - orig[i];
        }
        orig = {};
        main = buildResultImage(ctx, descriptor(), filled, src->desc);
      } else if (view != kMask) {
        main = buildResultImage(ctx, descriptor(), orig, src->desc);
      }
      if (!main) return;
      orig = {};
      filled = {};
      std::optional<core::ImageBuffer> maskImage = buildMaskImage(ctx, descriptor(), mask, w, h);
      if (!maskImage) return;
      setImageOutput(ctx, descriptor(), 0, std::move(*main));
      setImageOutput(ctx, descriptor(), 1, std::move(*maskImage));
    } catch (const std::bad_alloc&) {
      reportImageTooLarge(ctx, descriptor(), w, h, c);
    }
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return std::nullopt; }
};

}  // namespace

bool registerDustScratchNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.dustscratch";
  d.displayName = "Staub & Kratzer";
  d.category = "Filter";
  d.description =
      "Erkennt und entfernt kleine, kontrastreiche Bilddefekte wie Staub, Haare und feine Kratzer auf gescanntem "
      "Film und füllt sie aus der Umgebung auf. Optional mit eigener Maske; die Ansicht zeigt die Erkennung.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}, {"mask", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}, {"mask", types.image.id, false}};
  d.params = {
      {.key = std::string(kSize), .label = "Defektgröße", .kind = runtime::ParamKind::Int, .defaultValue = 3LL,
       .min = 1LL, .max = 16LL, .uiHint = "spinbox"},
      {.key = std::string(kThreshold), .label = "Erkennungsschwellenwert", .kind = runtime::ParamKind::Float,
       .defaultValue = 0.12, .min = 0.0, .max = 4.0},
      {.key = std::string(kView), .label = "Ansicht", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Ergebnis", "Maske", "Differenz"}},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<DustScratchNode>(d));
}

}  // namespace velto::nodes::detail
