/*
 * Builds parameter specs for transform nodes and turns their inputs into outputs by warps,
 * index-table copies, depth planes and blurs. A node takes its image through transformInput, then
 * asks makeTransformOutput or prepareWarp for an output, which settles the memory budget before
 * anything is allocated. Pixels then move in parallel, tile by tile or row by row, with each
 * worker writing only its own part. Sample counts saturate rather than wrap, so an absurd size
 * ends as a refusal. Work shared by all rows, such as column weights and column runs, is computed
 * once beforehand and only read by the workers.
 */
#include "nodes/transform/transform_kit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <variant>

#include "core/gaussian_blur.h"
#include "core/image_limits.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

runtime::NodeDescriptor transformDescriptor(const core::BuiltinTypes& types, const char* typeId,
                                            const char* displayName, const char* description) {
  runtime::NodeDescriptor d;
  d.typeId = typeId;
  d.displayName = displayName;
  d.category = "Transform";
  d.description = description;
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  return d;
}

runtime::ParamSpec floatParamSpec(const char* key, const char* label, double defaultValue, std::optional<double> min,
                                  std::optional<double> max, const char* uiHint) {
  runtime::ParamSpec p{.key = key, .label = label, .kind = runtime::ParamKind::Float, .defaultValue = defaultValue,
                       .uiHint = uiHint};
  // A bound that was not given leaves the spec's own field as constructed, so "no limit" stays
  // distinct from a limit of 0.
  if (min) p.min = *min;
  if (max) p.max = *max;
  return p;
}

runtime::ParamSpec intParamSpec(const char* key, const char* label, long long defaultValue, long long min,
                                long long max, const char* uiHint) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Int, .defaultValue = defaultValue, .min = min,
          .max = max, .uiHint = uiHint};
}

runtime::ParamSpec enumParamSpec(const char* key, const char* label, std::vector<std::string> options,
                                 long long defaultIndex) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Enum, .defaultValue = defaultIndex,
          .enumLabels = std::move(options)};
}

runtime::ParamSpec boolParamSpec(const char* key, const char* label, bool defaultValue) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Bool, .defaultValue = defaultValue};
}

runtime::ParamSpec colourParamSpec(const char* key, const char* label, const core::Color& defaultValue,
                                   const char* uiHint) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Color, .defaultValue = defaultValue,
          .uiHint = uiHint};
}

runtime::ParamSpec inGroup(runtime::ParamSpec spec, const char* group) {
  // The spec is taken by value, so a builder's result can be wrapped directly and handed on with
  // the heading added.
  spec.auxTextB = group;
  return spec;
}

runtime::ParamSpec nearIsBrightParam() { return boolParamSpec("nearIsBright", "Nah ist hell", true); }

runtime::ParamSpec interpolationParam(long long defaultIndex, const char* key, const char* label) {
  // The stored value is the position in this list, and samplerInterpolation tests that same number
  // against its codes. Reordering the labels would change what saved indices mean.
  return enumParamSpec(key, label, {"Bilinear", "Bikubisch", "Nächster Nachbar"}, defaultIndex);
}

std::vector<runtime::ParamSpec> outsideRuleParams() {
  // The order must match kEdgeTransparent, kEdgeColour and kEdgeRepeat (0, 1, 2), because
  // outsideRule compares the raw index with them. An index outside the three acts as transparent
  // there.
  return {enumParamSpec("edge", "Außenbereich", {"Transparent", "Farbe", "Kante wiederholen"}),
          {.key = "background",
           .label = "Hintergrundfarbe",
           .kind = runtime::ParamKind::Color,
           .defaultValue = core::Color{0.0f, 0.0f, 0.0f, 1.0f}}};
}

int samplerInterpolation(long long index) noexcept {
  if (index == kInterpolationBicubic) return kInterpolationBicubic;
  if (index == kInterpolationNearest) return kInterpolationNearest;
  return kInterpolationBilinear;
}

OutsideRule outsideRule(long long edge, const core::Color& colour, int channels) {
  OutsideRule rule;
  rule.sampleOutside = edge == kEdgeRepeat;
  // Sized for every edge mode, repeat included: a map that returns false still needs a background,
  // and warpView writes only zeros when this vector is shorter than the channel count. The clamp
  // keeps a negative count from becoming a huge size.
  rule.background.assign(static_cast<std::size_t>(std::max(channels, 0)), 0.0f);
  if (edge == kEdgeColour) {
    const float rgba[4] = {colour.r, colour.g, colour.b, colour.a};
    // Two channels take r and g only; with six, the last two stay 0.
    for (int c = 0; c < std::min(channels, 4); ++c) rule.background[static_cast<std::size_t>(c)] = rgba[c];
  }
  return rule;
}

OutsideRule readOutsideRule(const runtime::EvalContext& ctx, int channels) {
  // Both keys must match outsideRuleParams, and std::get throws when a parameter holds another
  // type than the one asked for.
  const long long edge = std::get<long long>(ctx.param("edge"));
  const core::Color colour = std::get<core::Color>(ctx.param("background"));
  return outsideRule(edge, colour, channels);
}

std::int64_t roundHalfAway(double v) noexcept {
  // NaN fails every comparison below and would reach the integer cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // 2^63 is the first double past the range.
  constexpr double kLimit = 9223372036854775808.0;
  // std::round takes halves away from zero whatever the current rounding mode: 2.5 gives 3 and
  // −2.5 gives −3.
  const double r = std::round(v);
  if (r >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // Strictly below, because −2^63 itself is a valid 64-bit value and casts exactly; +2^63 is not,
  // hence the >= above.
  if (r < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::uint64_t denseSamples(std::int64_t width, std::int64_t height, int channels) noexcept {
  if (width < 1 || height < 1 || channels < 1) return 0;
  const auto w = static_cast<std::uint64_t>(width);
  const auto h = static_cast<std::uint64_t>(height);
  const auto c = static_cast<std::uint64_t>(channels);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested by division so that no product can wrap first; w * h is only formed once the first test
  // has passed. With w = h = 2^32, kMax / h is 2^32 − 1, less than w, so the result saturates. The
  // early return has already ruled out zero divisors.
  if (w > kMax / h || w * h > kMax / c) return kMax;
  return w * h * c;
}

std::uint64_t denseSamples(const core::ImageBuffer& image) noexcept {
  return denseSamples(image.desc.width, image.desc.height, image.desc.channels);
}

void passInputThrough(runtime::EvalContext& ctx) { ctx.setOutput(0, core::Value(ctx.input(0))); }

const core::ImageBuffer* usableMapInput(const runtime::EvalContext& ctx, int index) {
  const core::ImageBuffer* image = imageInput(ctx, index);
  return image != nullptr && isUsableImage(*image) ? image : nullptr;
}

const double* scalarInput(const runtime::EvalContext& ctx, int index) {
  const core::Value& value = ctx.input(index);
  if (value.type.id == 0 || value.type.desc == nullptr) return nullptr;
  return value.getIf<double>();
}

const core::ImageBuffer* transformInput(runtime::EvalContext& ctx) {
  const core::ImageBuffer* image = imageInput(ctx, 0);
  if (image != nullptr && isUsableImage(*image)) return image;
  // Output 0 is set here, so a caller that receives null has nothing left to do but return.
  passInputThrough(ctx);
  return nullptr;
}

std::optional<core::ImageBuffer> makeTransformOutput(runtime::EvalContext& ctx,
                                                     const runtime::NodeDescriptor& descriptor,
                                                     const core::ImageBuffer& input, std::int64_t width,
                                                     std::int64_t height, std::uint64_t workingSamples,
                                                     core::TileFill fill) {
  const int channels = input.desc.channels;
  constexpr std::int64_t kMaxSide = std::numeric_limits<std::int32_t>::max();
  const std::uint64_t limit = core::maxImageTileBytes();
  const std::uint64_t tileBytes = core::imageTileBytes(width, height, channels);
  // The order matters: limit - tileBytes is unsigned and would wrap if tileBytes were not known to
  // be within the limit. Dividing the remainder, rather than multiplying workingSamples, keeps a
  // saturated count from overflowing. With a limit of 1000 bytes and 600 for tiles, 100 floats of
  // working memory still fit.
  const bool fits = width <= kMaxSide && height <= kMaxSide && tileBytes <= limit &&
                    workingSamples <= (limit - tileBytes) / sizeof(float);
  if (!fits) {
    reportImageTooLarge(ctx, descriptor, width, height, channels);
    return std::nullopt;
  }
  core::ImageDesc desc = input.desc;
  // The kMaxSide test above keeps a large 64-bit side from being cut off by this cast.
  desc.width = static_cast<std::int32_t>(width);
  desc.height = static_cast<std::int32_t>(height);
  std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor, desc, fill);
  // The constructor starts a description afresh; the input's origin travels on.
  if (out) out->desc.originPath = input.desc.originPath;
  return out;
}

std::optional<Warp> prepareWarp(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                const core::ImageBuffer& src, std::int64_t width, std::int64_t height,
                                std::uint64_t extraSamples, bool readRule) {
  const int channels = src.desc.channels;
  // Without readRule the two parameters are never looked up, so a node that does not declare them
  // can still prepare a warp.
  OutsideRule rule = readRule ? readOutsideRule(ctx, channels) : outsideRule(kEdgeTransparent, {}, channels);
  std::optional<core::ImageBuffer> out =
      makeTransformOutput(ctx, descriptor, src, width, height, sampleSum(denseSamples(src), extraSamples),
                          core::TileFill::ForOverwrite);
  if (!out) return std::nullopt;
  return Warp{std::move(rule), std::move(*out), dense_sampler::TileTable(src)};
}

namespace {

// One map channel of a pixel, as mapChannelPlane reads it.
float mapChannel(const float* p, int channels, long long channel) {
  // Alpha counts only as a fourth channel: the second channel of a two-channel map is read as
  // green, and asking that map for alpha gives 1.
  switch (channel) {
    case 0: return p[0];
    case 1: return channels >= 2 ? p[1] : p[0];
    case 2: return channels >= 3 ? p[2] : p[0];
    case 3: return channels >= 4 ? p[3] : 1.0f;
    default: return depthValue(p, channels);
  }
}

}  // namespace

std::vector<float> mapChannelPlane(core::ComputeContext& ctx, const core::ImageBuffer& map, int w, int h,
                                   long long channel) {
  const int mw = map.desc.width;
  const int mh = map.desc.height;
  const int mc = map.desc.channels;
  // First the channel is extracted at the map's own size, and only then stretched if needed. Each
  // worker fills whole rows of its own, so the plane needs no locking.
  std::vector<float> plane = freshSampleVector(denseSampleCount(mw, mh, 1));
  ctx.parallelFor(static_cast<std::size_t>(mh), [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      // Splits the row into a tile row and a row inside it; with a tile side of 64, row 70 would
      // be row 6 of tile row 1.
      const int ty = static_cast<int>(y) / core::kTileSize;
      const int row = static_cast<int>(y) % core::kTileSize;
      for (int x = 0; x < mw; ++x) {
        const float* p = map.tile(x / core::kTileSize, ty)->data + tileOffset(x % core::kTileSize, row, mc);
        plane[y * static_cast<std::size_t>(mw) + static_cast<std::size_t>(x)] = mapChannel(p, mc, channel);
      }
    }
  });
  if (mw != w || mh != h) {
    std::vector<float> stretched = freshSampleVector(denseSampleCount(w, h, 1));
    // Source positions and weights of the columns, the same for every row.
    struct Tap {
      std::size_t i0, i1;
      double f;
    };
    // Stretching 2 samples to 4 gives a ratio of 0.5 and raw positions −0.25, 0.25, 0.75 and 1.25.
    // The clamp makes them 0, 0.25, 0.75 and 1, so the outer pixels repeat the edge instead of
    // extrapolating.
    const auto taps = [](int out, int in) {
      std::vector<Tap> t(static_cast<std::size_t>(out));
      const double ratio = static_cast<double>(in) / out;
      for (int i = 0; i < out; ++i) {
        // Needs `in` to be at least 1, otherwise the upper bound falls below the lower one and
        // std::clamp is undefined. This is why the map has to be usable.
        const double v = std::clamp((i + 0.5) * ratio - 0.5, 0.0, static_cast<double>(in - 1));
        const auto i0 = static_cast<std::size_t>(std::floor(v));
        // At the last sample the right neighbour is capped to the sample itself; its weight is 0
        // there, but the read must still stay inside the plane.
        t[static_cast<std::size_t>(i)] = {i0, std::min<std::size_t>(i0 + 1, static_cast<std::size_t>(in - 1)),
                                          v - static_cast<double>(i0)};
      }
      return t;
    };
    const std::vector<Tap> cols = taps(w, mw);
    const std::vector<Tap> rows = taps(h, mh);
    ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
      for (std::size_t y = begin; y < end; ++y) {
        const Tap& r = rows[y];
        const float* p0 = plane.data() + r.i0 * static_cast<std::size_t>(mw);
        const float* p1 = plane.data() + r.i1 * static_cast<std::size_t>(mw);
        float* out = stretched.data() + y * static_cast<std::size_t>(w);
        for (std::size_t x = 0; x < static_cast<std::size_t>(w); ++x) {
          const Tap& c = cols[x];
          // The double weights promote the whole blend, so rounding to float happens once, at the
          // store.
          const double top = p0[c.i0] * (1.0 - c.f) + p0[c.i1] * c.f;
          const double bottom = p1[c.i0] * (1.0 - c.f) + p1[c.i1] * c.f;
          out[x] = static_cast<float>(top * (1.0 - r.f) + bottom * r.f);
        }
      }
    });
    // Both planes are alive up to this point, which is the peak that mapPlaneSamples counts.
    plane = std::move(stretched);
  }
  return plane;
}

// Keeps a pointer to the depth map, which must therefore outlive this object. An empty plane_ is
// the signal for row to read the map's tiles directly.
DepthSource::DepthSource(core::ComputeContext& ctx, const core::ImageBuffer& depth, int width, int height)
    : depth_(&depth) {
  if (depth.desc.width != width || depth.desc.height != height) plane_ = depthPlane(ctx, depth, width, height);
  width_ = width;
}

std::uint64_t DepthSource::planeSamples(const core::ImageBuffer& depth, int width, int height) noexcept {
  // Counts the peak during construction, both planes together, although only the stretched one
  // remains afterwards.
  return depth.desc.width == width && depth.desc.height == height ? 0 : mapPlaneSamples(depth, width, height);
}

void DepthSource::row(const TileSpan& tile, int r, float* out) const {
  if (!plane_.empty()) {
    // The plane covers the whole image, so the tile's origin is added first: at width 100, with y0
    // = 64, r = 2 and x0 = 64, the row starts at 66 * 100 + 64 = 6664.
    const float* from = plane_.data() + static_cast<std::size_t>(tile.y0 + r) * static_cast<std::size_t>(width_) +
                        static_cast<std::size_t>(tile.x0);
    std::copy(from, from + tile.columns, out);
    return;
  }
  withChannelCount(depth_->desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N > 0) {
      // The output tile's index also addresses the map's tiles. That holds only because the sizes
      // agree here, which gives both images the same tile grid.
      const float* from = depth_->tiles[tile.index]->data + tileOffset(0, r, N);
      for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) out[x] = depthValue(from + x * N, N);
    }
  });
}

void blurDenseInPlace(core::ComputeContext& ctx, std::vector<float>& dense, int width, int height, int channels,
                      const GaussianSupport& support) {
  if (support.radius < 1) return;
  const std::vector<float> kernel = sampledGaussianKernel(support.sigma, support.radius);
  // Each pass reads neighbours of the sample it writes, so it needs a separate target. The second
  // pass goes back from `across`, which leaves the result in `dense`.
  std::vector<float> across = freshSampleVector(dense.size());
  gaussianBlurPass(ctx, dense, across, kernel, width, height, channels, support.radius, true);
  gaussianBlurPass(ctx, across, dense, kernel, width, height, channels, support.radius, false);
}

std::uint64_t mapPlaneSamples(const core::ImageBuffer& map, int width, int height) noexcept {
  // One value per pixel, hence a channel count of 1: a 100 × 50 map onto 200 × 100 counts 5000 +
  // 20000 = 25000. The second plane is counted even when the sizes agree, so the sum is an upper
  // bound.
  return sampleSum(denseSamples(map.desc.width, map.desc.height, 1), denseSamples(width, height, 1));
}

void writeDenseToImage(core::ComputeContext& ctx, core::ImageBuffer& out, const std::vector<float>& dense) {
  // With missing tiles or too few samples the output is left as it was.
  if (!imageHasTiles(out) || dense.size() < denseSamples(out)) return;
  const CopyDenseToTiles copy{out.tilesAcross(), &out, out.desc.width, out.desc.channels, dense.data()};
  // Through the tile loop: tiles a cancelled run skipped are zeroed.
  forEachOutputTile(ctx, out, [&copy](const TileSpan& tile) { copy(tile.index, tile.index + 1); });
}

namespace {

// A stretch of an output tile's row: `length` pixels from column `at` of the
// tile on, taken from source columns from, from + 1, ... (from, from − 1, ...
// when `falling`), all in one source tile, or zeros when `from` is negative.
// Every row of the tile column copies the same stretches.
struct ColumnRun {
  int at = 0;
  int from = -1;
  int length = 0;
  bool falling = false;
};

// The runs of the `count` output columns of one tile column (their source
// columns in `columns`): runs of consecutive source columns inside one source
// tile, rising (crop, move) or falling (a mirror), and single zero pixels.
std::vector<ColumnRun> columnRuns(const int* columns, int count) {
  std::vector<ColumnRun> runs;
  int x = 0;
  while (x < count) {
    const int sx = columns[x];
    if (sx < 0) {
      // Length stays 1 because copyRowByRuns writes exactly one pixel for a negative source and
      // does not look at the length.
      runs.push_back({x, -1, 1, false});
      ++x;
      continue;
    }
    int run = 1;
    while (x + run < count && columns[x + run] == sx + run && (sx + run) % core::kTileSize != 0) ++run;
    bool falling = false;
    if (run == 1) {
      // The sx - run >= 0 test is needed for a mirror that leaves the source: in 1, 0, −1 the
      // marker −1 looks like the next falling column, and its remainder is −1, not kTileSize - 1,
      // so the tile test alone would accept it.
      while (x + run < count && columns[x + run] == sx - run && (sx - run) % core::kTileSize != core::kTileSize - 1 &&
             sx - run >= 0) {
        ++run;
      }
      // A lone pixel counts as rising and so takes the plain memcpy path.
      falling = run > 1;
    }
    runs.push_back({x, sx, run, falling});
    x += run;
  }
  return runs;
}

// One output row from source row sy by its tile column's runs; N channels.
template <int N>
void copyRowByRuns(const core::ImageBuffer& src, int sy, const std::vector<ColumnRun>& runs, float* to) {
  // sy must not be negative here; copyByIndexTables clears such rows itself.
  const int tileRow = sy / core::kTileSize;
  const int inTileRow = sy % core::kTileSize;
  for (const ColumnRun& run : runs) {
    float* out = to + static_cast<std::size_t>(run.at) * N;
    if (run.from < 0) {
#pragma GCC unroll 4
      for (int c = 0; c < N; ++c) out[c] = 0.0f;
      continue;
    }
    // One tile lookup serves the whole run, since columnRuns never lets a run cross a source tile.
    // For a falling run this points at its rightmost source pixel.
    const float* from = src.tile(run.from / core::kTileSize, tileRow)->data +
                        tileOffset(run.from % core::kTileSize, inTileRow, N);
    if (!run.falling) {
      std::memcpy(out, from, static_cast<std::size_t>(run.length) * N * sizeof(float));
      continue;
    }
    for (int i = 0; i < run.length; ++i) {
#pragma GCC unroll 4
      // Pixels go backwards while the channels inside each keep their order: with N = 3, i = 2 and
      // c = 1, out[7] takes from[-5]. The signed cast is needed because the offset is negative.
      for (int c = 0; c < N; ++c) out[static_cast<std::size_t>(i) * N + c] = from[-static_cast<std::ptrdiff_t>(i) * N + c];
    }
  }
}

}  // namespace

void copyByIndexTables(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                       const std::vector<int>& columns, const std::vector<int>& rows) {
  // Any mismatch returns before a pixel is written, leaving the output untouched. Longer tables
  // are accepted and their surplus entries ignored.
  if (!imageHasTiles(out) || !imageHasTiles(src) || src.desc.channels != out.desc.channels ||
      columns.size() < static_cast<std::size_t>(out.desc.width) ||
      rows.size() < static_cast<std::size_t>(out.desc.height)) {
    return;
  }
  // The column table is the same for every row: its runs are found once per
  // tile column instead of once per row.
  std::vector<std::vector<ColumnRun>> runs(static_cast<std::size_t>(out.tilesAcross()));
  for (std::size_t tx = 0; tx < runs.size(); ++tx) {
    const int x0 = static_cast<int>(tx) * core::kTileSize;
    // The last tile column may be narrower: at width 150 and a tile side of 64 it starts at 128
    // and has 22 columns.
    runs[tx] = columnRuns(columns.data() + x0, std::min(core::kTileSize, out.desc.width - x0));
  }
  withChannelCount(out.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N > 0) {
      forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
        const std::vector<ColumnRun>& tileRuns = runs[static_cast<std::size_t>(tile.tx)];
        for (int r = 0; r < tile.rows; ++r) {
          float* to = tile.out + tileOffset(0, r, N);
          const int sy = rows[static_cast<std::size_t>(tile.y0 + r)];
          if (sy < 0) {
            // A negative row clears all its columns whatever the column table says, and all-zero
            // bytes are 0.0f.
            std::memset(to, 0, static_cast<std::size_t>(tile.columns) * N * sizeof(float));
          } else {
            copyRowByRuns<N>(src, sy, tileRuns, to);
          }
        }
      });
    }
  });
}

}  // namespace velto::nodes::detail
