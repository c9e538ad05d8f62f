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

runtime::ParamSpec interpolationParam(long long defaultIndex, const char* key, const char* label) {
  return enumParamSpec(key, label, {"Bilinear", "Bikubisch", "Nächster Nachbar"}, defaultIndex);
}

std::vector<runtime::ParamSpec> outsideRuleParams() {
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
  rule.background.assign(static_cast<std::size_t>(std::max(channels, 0)), 0.0f);
  if (edge == kEdgeColour) {
    const float rgba[4] = {colour.r, colour.g, colour.b, colour.a};
    for (int c = 0; c < std::min(channels, 4); ++c) rule.background[static_cast<std::size_t>(c)] = rgba[c];
  }
  return rule;
}

OutsideRule readOutsideRule(const runtime::EvalContext& ctx, int channels) {
  const long long edge = std::get<long long>(ctx.param("edge"));
  const core::Color colour = std::get<core::Color>(ctx.param("background"));
  return outsideRule(edge, colour, channels);
}

std::int64_t roundHalfAway(double v) noexcept {
  if (std::isnan(v)) return 0;
  // 2^63 is the first double past the range.
  constexpr double kLimit = 9223372036854775808.0;
  const double r = std::round(v);
  if (r >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (r < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::uint64_t denseSamples(std::int64_t width, std::int64_t height, int channels) noexcept {
  if (width < 1 || height < 1 || channels < 1) return 0;
  const auto w = static_cast<std::uint64_t>(width);
  const auto h = static_cast<std::uint64_t>(height);
  const auto c = static_cast<std::uint64_t>(channels);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (w > kMax / h || w * h > kMax / c) return kMax;
  return w * h * c;
}

std::uint64_t denseSamples(const core::ImageBuffer& image) noexcept {
  return denseSamples(image.desc.width, image.desc.height, image.desc.channels);
}

void passInputThrough(runtime::EvalContext& ctx) { ctx.setOutput(0, core::Value(ctx.input(0))); }

const core::ImageBuffer* transformInput(runtime::EvalContext& ctx) {
  const core::ImageBuffer* image = imageInput(ctx, 0);
  if (image != nullptr && isUsableImage(*image)) return image;
  passInputThrough(ctx);
  return nullptr;
}

std::optional<core::ImageBuffer> makeTransformOutput(runtime::EvalContext& ctx,
                                                     const runtime::NodeDescriptor& descriptor,
                                                     const core::ImageBuffer& input, std::int64_t width,
                                                     std::int64_t height, std::uint64_t workingSamples) {
  const int channels = input.desc.channels;
  constexpr std::int64_t kMaxSide = std::numeric_limits<std::int32_t>::max();
  const std::uint64_t limit = core::maxImageTileBytes();
  const std::uint64_t tileBytes = core::imageTileBytes(width, height, channels);
  const bool fits = width <= kMaxSide && height <= kMaxSide && tileBytes <= limit &&
                    workingSamples <= (limit - tileBytes) / sizeof(float);
  if (!fits) {
    reportImageTooLarge(ctx, descriptor, width, height, channels);
    return std::nullopt;
  }
  core::ImageDesc desc = input.desc;
  desc.width = static_cast<std::int32_t>(width);
  desc.height = static_cast<std::int32_t>(height);
  std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor, desc);
  // The constructor starts a description afresh; the input's origin travels on.
  if (out) out->desc.originPath = input.desc.originPath;
  return out;
}

std::optional<Warp> prepareWarp(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                const core::ImageBuffer& src, std::int64_t width, std::int64_t height,
                                std::uint64_t extraSamples, bool readRule) {
  const int channels = src.desc.channels;
  OutsideRule rule = readRule ? readOutsideRule(ctx, channels) : outsideRule(kEdgeTransparent, {}, channels);
  std::optional<core::ImageBuffer> out =
      makeTransformOutput(ctx, descriptor, src, width, height, sampleSum(denseSamples(src), extraSamples));
  if (!out) return std::nullopt;
  return Warp{std::move(rule), std::move(*out), DenseImage(ctx, src)};
}

void writeDenseToImage(core::ComputeContext& ctx, core::ImageBuffer& out, const std::vector<float>& dense) {
  if (!imageHasTiles(out) || dense.size() < denseSamples(out)) return;
  const CopyDenseToTiles copy{out.tilesAcross(), &out, out.desc.width, out.desc.channels, dense.data()};
  ctx.parallelFor(out.tiles.size(), copy);
}

namespace {

// One output row of `columns.size()` pixels starting at output column x0,
// from source row sy; N channels.
template <int N>
void copyRowByTable(const core::ImageBuffer& src, int sy, const int* columns, int count, float* to) {
  const int tileRow = sy / core::kTileSize;
  const int inTileRow = sy % core::kTileSize;
  const auto sourcePixel = [&](int sx) {
    return src.tile(sx / core::kTileSize, tileRow)->data + tileOffset(sx % core::kTileSize, inTileRow, N);
  };
  int x = 0;
  while (x < count) {
    const int sx = columns[x];
    if (sx < 0) {
#pragma GCC unroll 4
      for (int c = 0; c < N; ++c) to[static_cast<std::size_t>(x) * N + c] = 0.0f;
      ++x;
      continue;
    }
    // A run of consecutive source columns inside one source tile, rising
    // (crop, move) or falling (a mirror).
    const float* from = sourcePixel(sx);
    int run = 1;
    while (x + run < count && columns[x + run] == sx + run && (sx + run) % core::kTileSize != 0) ++run;
    if (run > 1) {
      std::memcpy(to + static_cast<std::size_t>(x) * N, from, static_cast<std::size_t>(run) * N * sizeof(float));
    } else {
      while (x + run < count && columns[x + run] == sx - run && (sx - run) % core::kTileSize != core::kTileSize - 1 &&
             sx - run >= 0) {
        ++run;
      }
      float* out = to + static_cast<std::size_t>(x) * N;
      for (int i = 0; i < run; ++i) {
#pragma GCC unroll 4
        for (int c = 0; c < N; ++c) out[static_cast<std::size_t>(i) * N + c] = from[-static_cast<std::ptrdiff_t>(i) * N + c];
      }
    }
    x += run;
  }
}

}  // namespace

void copyByIndexTables(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                       const std::vector<int>& columns, const std::vector<int>& rows) {
  if (!imageHasTiles(out) || !imageHasTiles(src) || src.desc.channels != out.desc.channels ||
      columns.size() < static_cast<std::size_t>(out.desc.width) ||
      rows.size() < static_cast<std::size_t>(out.desc.height)) {
    return;
  }
  withChannelCount(out.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N > 0) {
      forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
        for (int r = 0; r < tile.rows; ++r) {
          float* to = tile.out + tileOffset(0, r, N);
          const int sy = rows[static_cast<std::size_t>(tile.y0 + r)];
          if (sy < 0) {
            std::memset(to, 0, static_cast<std::size_t>(tile.columns) * N * sizeof(float));
          } else {
            copyRowByTable<N>(src, sy, columns.data() + tile.x0, tile.columns, to);
          }
        }
      });
    }
  });
}

}  // namespace velto::nodes::detail
