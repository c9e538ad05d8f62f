// velto.color.histmatch: the lightness, or red, green and blue separately,
// reshaped so that its cumulative histogram follows the reference image's
// (CDF matching), blended with the input by a strength.
#include <cstdint>
#include <utility>
#include <vector>

#include "nodes/adjust/lab_lightness.h"
#include "nodes/adjust/tile_statistics.h"
#include "nodes/common/adjust_node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Each evaluation makes two passes over the pixels: the first counts source and reference into
// histograms, the second sends each source value through a table built from those counts. The
// tables must be finished before the second pass starts, because an entry depends on the counts of
// the whole image. Lightness mode needs one table, channel mode three independent ones. Histogram
// bins and table entries share one index range, so the bin count here has to agree with the size
// of the histogram type.
constexpr int kBins = 1024;
using Counts = PercentileHistogram;
using Table = std::vector<float>;

// Histograms over [0, 1] of `n` values per pixel, each given by
// sample(pixel, channels, k).
template <class Sample>
std::vector<Counts> buildHistograms(runtime::EvalContext& ctx, const core::ImageBuffer& image, int n,
                                    const Sample& sample) {
  const int channels = image.desc.channels;
  // One zeroed histogram per value k. It is both the starting state handed to the partials and the
  // start of the sum, so it must stay all zero.
  const std::vector<Counts> empty(static_cast<std::size_t>(n), Counts{});
  std::vector<Counts> result = empty;
  for (const std::vector<Counts>& partial :
       partialsPerRange(ctx, image, empty, [&](std::vector<Counts>& counts, const TileRegion& tile) {
         const float* in = tile.data;
         for (int y = 0; y < tile.rows; ++y) {
           const float* row = in + tileOffset(0, y, channels);
           for (int x = 0; x < tile.columns; ++x) {
             const float* p = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
             for (int k = 0; k < n; ++k) {
               const float v = sample(p, channels, k);
               // The bin is used as an index unchecked, so histogramBin has to return 0 to kBins -
               // 1 for whatever the sample yields.
               ++counts[static_cast<std::size_t>(k)][static_cast<std::size_t>(histogramBin(v, kBins, kBins))];
             }
           }
         }
       })) {
    // Partials are merged per k, so the counts of different channels never mix.
    for (int k = 0; k < n; ++k) addCounts(result[static_cast<std::size_t>(k)], partial[static_cast<std::size_t>(k)]);
  }
  return result;
}

// Entry i: the reference value whose cumulative share equals the source's at
// the end of bin i. The reference must hold counts.
Table buildMatchTable(const Counts& source, const Counts& reference) {
  double totS = 0;
  for (std::size_t i = 0; i < Counts().size(); ++i) totS += static_cast<double>(source[i]);
  Table table(Counts().size(), 0.0f);
  if (totS == 0) return table;  // no source pixel reads it
  double cumS = 0;
  // Source counts of 1, 0 and 3 in the first three bins and none after give shares 0.25, 0.25, 1
  // and then 1 throughout. An empty bin repeats the share before it, so the shares never fall.
  for (std::size_t i = 0; i < Counts().size(); ++i) {
    cumS += static_cast<double>(source[i]);
    const double p = 100.0 * cumS / totS;
    table[i] = static_cast<float>(percentileFromHistogram(reference, p / 100.0));
  }
  return table;
}

// A value looked up in a match table, linear between neighbouring entries.
inline float lookup(const float* table, float v) { return tableLookup(table, kBins, v); }

// A channel the image lacks reads as 0, so images with fewer than three channels can be counted
// without reading past the pixel; all counts of that channel then land in the bin of 0.
float colourChannel(const float* p, int channels, int k) { return k < channels ? p[k] : 0.0f; }

class HistMatchNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long mode = paramIndex(ctx, "mode");
    const float s = paramStrength(ctx);
    // Tested before any input is requested, so at strength 0 a missing reference does not matter.
    // The negated comparison also catches NaN.
    if (!(s > 0.0f)) return passInputThrough(ctx);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const core::ImageBuffer* ref = requireImageInput(ctx, descriptor(), 1);
    if (!ref) return;
    // A reference without pixels has no distribution to follow.
    if (ref->desc.width < 1 || ref->desc.height < 1) return passInputThrough(ctx);
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    if (mode == 0) {
      matchLightness(ctx, *src, *ref, s, *out);
    } else {
      matchChannels(ctx, *src, *ref, s, *out);
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

 private:
  static void matchChannels(runtime::EvalContext& ctx, const core::ImageBuffer& src, const core::ImageBuffer& ref,
                            float s, core::ImageBuffer& out) {
    auto channel = [](const float* p, int channels, int k) { return colourChannel(p, channels, k); };
    const std::vector<Counts> hs = buildHistograms(ctx, src, 3, channel);
    const std::vector<Counts> hr = buildHistograms(ctx, ref, 3, channel);
    std::vector<float> tables;
    // The three tables lie end to end: red from entry 0, green from 1024, blue from 2048. The
    // lookup below relies on each being exactly kBins long.
    for (int k = 0; k < 3; ++k) {
      const Table t = buildMatchTable(hs[static_cast<std::size_t>(k)], hr[static_cast<std::size_t>(k)]);
      tables.insert(tables.end(), t.begin(), t.end());
    }
    const float* t = tables.data();
    mapTriples(ctx, src, out, [t, s](float& r, float& g, float& b) {
      float* v[3] = {&r, &g, &b};
      // Moves the value the fraction s of the way to its match: 0.2 with a match of 0.6 and s =
      // 0.5 becomes 0.4. Each channel reads only its own old value, so writing in place is
      // harmless.
      for (int k = 0; k < 3; ++k) *v[k] = *v[k] + s * (lookup(t + static_cast<std::ptrdiff_t>(k) * kBins, *v[k]) - *v[k]);
    });
  }

  static Counts lightnessHistogram(runtime::EvalContext& ctx, const core::ImageBuffer& image) {
    Counts h{};
    // h is passed in while still zero, as the partials' starting state, and only then collects
    // their sums.
    for (const Counts& partial :
         lightnessPartials(ctx, image, h, [](Counts& counts, const TileRegion& tile, int, const float* lightness) {
           for (int x = 0; x < tile.columns; ++x) {
             ++counts[static_cast<std::size_t>(histogramBin(lightness[x], kBins, kBins))];
           }
         })) {
      addCounts(h, partial);
    }
    return h;
  }

  static void matchLightness(runtime::EvalContext& ctx, const core::ImageBuffer& src, const core::ImageBuffer& ref,
                             float s, core::ImageBuffer& out) {
    const Table table = buildMatchTable(lightnessHistogram(ctx, src), lightnessHistogram(ctx, ref));
    const float* t = table.data();
    // The row function delivers the fully matched lightness; s goes to blendLightness and must not
    // be applied here as well. The lambda holds a bare pointer, so the table has to outlive this
    // call.
    blendLightness(ctx, src, out, s, [t](const TileSpan& tile, int, const float* lightness, float* newL) {
      for (int x = 0; x < tile.columns; ++x) newL[x] = lookup(t, lightness[x]);
    });
  }
};

}  // namespace

bool registerHistMatchNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.color.histmatch";
  d.displayName = "Histogramm-Angleichung";
  d.category = "Color";
  d.description =
      "Gleicht die kumulative Helligkeits- oder Farbverteilung eines Bilds an die eines Referenzbilds an "
      "(CDF-Matching), statt nur Mittelwert und Streuung wie velto.color.transfer.";
  d.version = {0, 1, 0};
  // The order is binding: evaluate fetches the image as input 0 and the reference as input 1.
  // Likewise the first mode label below is the value 0 that selects lightness matching.
  d.inputs = {{"image", types.image.id, false}, {"reference", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {{.key = "mode", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
               .enumLabels = {"Luminanz", "RGB-Kanäle"}},
              adjustSlider("strength", "Stärke", 1.0, 0.0, 1.0)};
  return registry.registerNode(d, runtime::makeNodeFactory<HistMatchNode>(d));
}

}  // namespace velto::nodes::detail
