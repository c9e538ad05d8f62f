#pragma once

// What the measurement nodes of the analyze family share: how a pixel is read
// (channels an image lacks read as 0, a missing alpha as 1), the two
// luminances, the sRGB view with its channel selector, the one binning rule of
// every histogram, and the tile reduction that makes each result independent
// of the number of workers.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/color/srgb_row_transfer.h"
#include "core/color/srgb_transfer.h"
#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "core/tile_loop.h"
#include "core/type_registry.h"
#include "nodes/common/value_output.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

// ---- Pixel reading -------------------------------------------------------

struct Rgba {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
  float a = 1.0f;
};

// Pixel `p` of an image of N interleaved channels (N a constant, 0 to 4):
// values as stored, nothing clamped.
template <int N>
inline Rgba readRgba(const float* p) {
  Rgba v;
  if constexpr (N >= 1) v.r = p[0];
  if constexpr (N >= 2) v.g = p[1];
  if constexpr (N >= 3) v.b = p[2];
  if constexpr (N >= 4) v.a = p[3];
  return v;
}

// The sRGB transfer curve, mirrored for negative values and continued above 1:
// the encoding of the "sRGB view" the measurements are described in. The same
// function the writers and the host conversion use, so a host pixel can be
// predicted from a measured value exactly.
inline float srgbEncodeSigned(float linear) { return encodeSrgbMirrored(linear); }

// Rec.709 luminance of linear components, in single precision and in this
// order of additions.
inline float linearLuminance(float r, float g, float b) { return (0.7152f * g + 0.2126f * r) + 0.0722f * b; }

// The luminance "in der sRGB-Sicht": the same weights on encoded components.
inline float srgbViewLuminance(float r, float g, float b) {
  return linearLuminance(srgbEncodeSigned(r), srgbEncodeSigned(g), srgbEncodeSigned(b));
}

// The channel selector of the sRGB-view measurements; option labels
// "Luminanz", "Rot", "Grün", "Blau". Any other index reads 0.
enum class SrgbChannel : long long { Luminance = 0, Red = 1, Green = 2, Blue = 3 };

inline std::vector<std::string> srgbChannelLabels() { return {"Luminanz", "Rot", "Grün", "Blau"}; }

// The selected sRGB-view value of a pixel whose components are already
// encoded (see reduceEncodedPixels). All three colour components are encoded
// whatever is selected, so every channel costs the same.
inline float srgbChannelOfEncoded(const Rgba& encoded, SrgbChannel channel) {
  switch (channel) {
    case SrgbChannel::Luminance:
      return linearLuminance(encoded.r, encoded.g, encoded.b);
    case SrgbChannel::Red:
      return encoded.r;
    case SrgbChannel::Green:
      return encoded.g;
    case SrgbChannel::Blue:
      return encoded.b;
  }
  return 0.0f;
}

// The same for a pixel as stored, encoded here one sample at a time.
inline float srgbChannelValue(const Rgba& v, SrgbChannel channel) {
  return srgbChannelOfEncoded({srgbEncodeSigned(v.r), srgbEncodeSigned(v.g), srgbEncodeSigned(v.b), v.a}, channel);
}

// One tile row of N interleaved channels with every stored channel encoded
// except the alpha of four channels, which stays as stored.
template <int N>
using EncodedTileRow = std::array<float, static_cast<std::size_t>(core::kTileSize) * (N > 0 ? N : 1)>;

// The first `columns` pixels of `row` encoded into `out`, bit for bit as
// srgbEncodeSigned on each sample, only faster; returns out's data.
template <int N>
const float* encodeTileRow(const float* row, int columns, EncodedTileRow<N>& out) {
  if constexpr (N == 4) {
    encodeSrgbMirroredColourRow(row, out.data(), static_cast<std::size_t>(columns));
  } else {
    encodeSrgbMirroredRow(row, out.data(), static_cast<std::size_t>(columns) * N);
  }
  return out.data();
}

// The weights of linearLuminance, red first, as the weighted row encoder takes
// them.
inline constexpr float kViewLuminanceWeights[3] = {0.2126f, 0.7152f, 0.0722f};

// The sRGB-view luminance of the first `columns` pixels of `row` (at most one
// tile row) into `out`: linearLuminance of the encoded components, bit for bit,
// except which NaN a pixel with two NaN colours gets. Four channels take the
// weighted row encoder, which never writes the colours out and adds red's
// product to green's rather than green's to red's (the same sum for every
// other value); no measurement built on this lets a NaN's payload reach a
// figure.
template <int N>
void encodedLuminanceRow(const float* row, int columns, float* out) {
  if constexpr (N == 4) {
    encodeSrgbMirroredWeightedRow(row, out, static_cast<std::size_t>(columns), kViewLuminanceWeights);
  } else {
    EncodedTileRow<N> encoded;
    const float* e = encodeTileRow<N>(row, columns, encoded);
    for (int x = 0; x < columns; ++x) {
      const Rgba v = readRgba<N>(e + static_cast<std::size_t>(x) * N);
      out[x] = linearLuminance(v.r, v.g, v.b);
    }
  }
}

// Sample `channel` (below N) of the first `columns` pixels of `row` encoded
// into `out`, bit for bit as srgbEncodeSigned on each: only that channel goes
// through the curve.
template <int N>
void encodedChannelRow(const float* row, int columns, int channel, float* out) {
  for (int x = 0; x < columns; ++x) out[x] = row[static_cast<std::size_t>(x) * N + static_cast<std::size_t>(channel)];
  encodeSrgbMirroredRow(out, out, static_cast<std::size_t>(columns));
}

// ---- Settling pixels in linear light ------------------------------------------

// srgbEncodeSigned never falls as its argument grows over [+0, +inf] but once,
// from the knee to the float just above it, where the power takes over from
// the line below the line's last value (`srgb_transfer_check order` proves it
// over every float). From that: every sample at or above t > 0 encodes to at
// least encodedFloor(t), every one at or below u >= 0 (negatives included) to
// at most encodedCeiling(u).
inline constexpr float kEncodeKnee = 0.0031308f;

inline float encodedFloor(float t) {
  const float e = srgbEncodeSigned(t);
  if (t > kEncodeKnee) return e;
  return std::min(e, srgbEncodeSigned(std::nextafter(kEncodeKnee, 1.0f)));
}

inline float encodedCeiling(float u) {
  const float e = srgbEncodeSigned(u);
  if (u <= kEncodeKnee) return e;
  return std::max(e, srgbEncodeSigned(kEncodeKnee));
}

// The float of the bit pattern `bits`.
inline float floatOfBits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// The least positive float t (up to +inf) such that every pixel whose red,
// green and blue all lie at or above t has an sRGB-view luminance above
// `level`: the luminance of three encodedFloor(t) is, as both floor and
// luminance never fall. NaN when there is none (a NaN level, or +inf), which
// no sample compares at or above.
inline float leastLinearLuminanceAbove(float level) {
  auto above = [level](std::uint32_t bits) {
    const float e = encodedFloor(floatOfBits(bits));
    return linearLuminance(e, e, e) > level;
  };
  std::uint32_t lo = 1;
  std::uint32_t hi = 0x7f800000u;  // +inf
  if (!above(hi)) return std::numeric_limits<float>::quiet_NaN();
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (above(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return floatOfBits(lo);
}

// The greatest float u in [+0, +inf] such that every pixel whose red, green
// and blue all lie at or below u has an sRGB-view luminance below `level`;
// NaN when there is none (a level at or below 0, or NaN).
inline float greatestLinearLuminanceBelow(float level) {
  auto below = [level](std::uint32_t bits) {
    const float e = encodedCeiling(floatOfBits(bits));
    return linearLuminance(e, e, e) < level;
  };
  std::uint32_t lo = 0;
  std::uint32_t hi = 0x7f800000u;
  if (!below(lo)) return std::numeric_limits<float>::quiet_NaN();
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo + 1) / 2;
    if (below(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return floatOfBits(lo);
}

// ---- Binning ---------------------------------------------------------------

// Bin of `value` in a histogram of `bins` bins over [0, bins / scale): the
// value times `scale` (a power of two, so the product is exact) truncated
// toward zero and clamped to [0, bins - 1]. Values past either end, and the
// infinities, land in the end bins; NaN lands in bin 0. No conversion ever
// sees a value outside the int range.
inline int histogramBin(float value, float scale, int bins) {
  float scaled = value * scale;
  const float top = static_cast<float>(bins - 1);
  scaled = scaled >= 0.0f ? scaled : 0.0f;  // negative and NaN
  scaled = scaled < top ? scaled : top;
  return static_cast<int>(scaled);
}

// ---- Tile reduction --------------------------------------------------------

// One 256 x 256 tile of an image as a reduction body sees it: pixel (x, y) of
// the tile (x < columns, y < rows) starts at data + tileOffset(x, y, channels)
// and lies at image position (x0 + x, y0 + y).
struct TileRegion {
  std::size_t index = 0;
  int x0 = 0;
  int y0 = 0;
  int columns = 0;
  int rows = 0;
  const float* data = nullptr;
};

// Number of tiles of an image, 0 for an image without pixels.
inline std::size_t tileCount(const core::ImageBuffer& image) {
  return static_cast<std::size_t>(core::tileCountFor(image.desc.width)) *
         static_cast<std::size_t>(core::tileCountFor(image.desc.height));
}

// Tile t of the image (tile column t mod tilesAcross, row t div tilesAcross).
inline TileRegion tileRegion(const core::ImageBuffer& image, std::size_t t) {
  const auto across = static_cast<std::size_t>(image.tilesAcross());
  TileRegion tile;
  tile.index = t;
  tile.x0 = static_cast<int>(t % across) * core::kTileSize;
  tile.y0 = static_cast<int>(t / across) * core::kTileSize;
  tile.columns = std::min(core::kTileSize, image.desc.width - tile.x0);
  tile.rows = std::min(core::kTileSize, image.desc.height - tile.y0);
  tile.data = image.tiles[t]->data;
  return tile;
}

// One record per tile, each set to `initial` and then filled by
// body(TileRegion const&, Record&) through ctx.parallelFor; each tile writes
// only its own record. Callers fold the records in ascending order, which
// makes the result the same for every number of workers and every split.
template <class Record, class Body>
std::vector<Record> tileRecords(core::ComputeContext& ctx, const core::ImageBuffer& image, const Record& initial,
                                const Body& body) {
  const std::size_t n = tileCount(image);
  std::vector<Record> records(n, initial);
  ctx.parallelFor(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) body(tileRegion(image, t), records[t]);
  });
  return records;
}

// The tile reduction folded: `initial` for every tile and as the start of the
// fold, merge(total, record) in ascending tile order.
template <class Record, class Body, class Merge>
Record reduceTiles(core::ComputeContext& ctx, const core::ImageBuffer& image, const Record& initial, const Body& body,
                   const Merge& merge) {
  const std::vector<Record> records = tileRecords(ctx, image, initial, body);
  Record total = initial;
  for (const Record& record : records) merge(total, record);
  return total;
}

// row(channels, tileRow, columns, Record&) for every row of every tile, top
// to bottom, tileRow pointing at the row's first pixel as stored and channels
// the image's channel count as a std::integral_constant (N below), made a
// constant once per image; the reduction as reduceTiles.
template <class Record, class RowFn, class Merge>
Record reduceTileRows(core::ComputeContext& ctx, const core::ImageBuffer& image, const Record& initial,
                      const RowFn& row, const Merge& merge) {
  Record total = initial;
  withChannelCount(image.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    total = reduceTiles(
        ctx, image, initial,
        [&](const TileRegion& tile, Record& record) {
          for (int y = 0; y < tile.rows; ++y) row(channels, tile.data + tileOffset(0, y, N), tile.columns, record);
        },
        merge);
  });
  return total;
}

// body(values, columns, Record&) for every row of every tile as reduceTileRows,
// where values[x] (x < columns) is what rowValues(channels, tileRow, columns,
// values) writes for the row's pixels.
template <class Record, class RowValues, class RowFn, class Merge>
Record reduceTileRowValues(core::ComputeContext& ctx, const core::ImageBuffer& image, const Record& initial,
                           const RowValues& rowValues, const RowFn& body, const Merge& merge) {
  return reduceTileRows(
      ctx, image, initial,
      [&](auto channels, const float* row, int columns, Record& record) {
        float values[core::kTileSize];
        rowValues(channels, row, columns, values);
        body(static_cast<const float*>(values), columns, record);
      },
      merge);
}

// The same with the sRGB-view luminance of each pixel (encodedLuminanceRow).
template <class Record, class RowFn, class Merge>
Record reduceLuminanceRows(core::ComputeContext& ctx, const core::ImageBuffer& image, const Record& initial,
                           const RowFn& body, const Merge& merge) {
  return reduceTileRowValues(
      ctx, image, initial,
      [](auto channels, const float* row, int columns, float* out) {
        encodedLuminanceRow<decltype(channels)::value>(row, columns, out);
      },
      body, merge);
}

// body(Rgba const&, Record&) for every pixel of every tile, in reading order,
// with the channel count made a constant once per image; the reduction as
// reduceTiles. With kEncoded the body sees the stored colour channels
// sRGB-encoded (srgbEncodeSigned; alpha is not, so such a body reads r, g and
// b only; channels the image lacks stay 0): each tile row is encoded in one
// go, which gives the same values as encoding pixel by pixel, only faster.
template <bool kEncoded, class Record, class PixelFn, class Merge>
Record reduceTilePixels(core::ComputeContext& ctx, const core::ImageBuffer& image, const Record& initial,
                        const PixelFn& pixel, const Merge& merge) {
  return reduceTileRows(
      ctx, image, initial,
      [&](auto channels, const float* row, int columns, Record& record) {
        constexpr int N = decltype(channels)::value;
        [[maybe_unused]] std::conditional_t<kEncoded, EncodedTileRow<N>, char> encoded;
        if constexpr (kEncoded) row = encodeTileRow<N>(row, columns, encoded);
        for (int x = 0; x < columns; ++x) pixel(readRgba<N>(row + static_cast<std::size_t>(x) * N), record);
      },
      merge);
}

template <class Record, class PixelFn, class Merge>
Record reducePixels(core::ComputeContext& ctx, const core::ImageBuffer& image, const Record& initial,
                    const PixelFn& pixel, const Merge& merge) {
  return reduceTilePixels<false>(ctx, image, initial, pixel, merge);
}

template <class Record, class PixelFn, class Merge>
Record reduceEncodedPixels(core::ComputeContext& ctx, const core::ImageBuffer& image, const Record& initial,
                           const PixelFn& pixel, const Merge& merge) {
  return reduceTilePixels<true>(ctx, image, initial, pixel, merge);
}

// The sRGB-view luminance of image row y, pixels 0 to width - 1, into `out`
// (N the image's channel count, a constant).
template <int N>
void srgbLuminanceRow(const core::ImageBuffer& image, int y, float* out) {
  const int across = image.tilesAcross();
  const int ty = y / core::kTileSize;
  const int ry = y % core::kTileSize;
  for (int tx = 0; tx < across; ++tx) {
    const int x0 = tx * core::kTileSize;
    const int columns = std::min(core::kTileSize, image.desc.width - x0);
    encodedLuminanceRow<N>(image.tile(tx, ty)->data + tileOffset(0, ry, N), columns, out + x0);
  }
}

// Rows of an image in bands of `kRowBand` for the 3 x 3 measurements: band b
// holds rows [b * kRowBand, min(height, (b + 1) * kRowBand)). A band encodes
// the row above its first and below its last as well: two extra rows in 64.
inline constexpr int kRowBand = 64;
inline std::size_t rowBandCount(int height) {
  return height > 0 ? static_cast<std::size_t>((height + kRowBand - 1) / kRowBand) : 0;
}

// Calls row(band, y, above, middle, below) for every interior row y (1 to
// height - 2) of an image of at least 3 x 3 pixels, with the sRGB-view
// luminance of rows y - 1, y and y + 1. The bands run through ctx.parallelFor;
// each keeps three rolling rows of its own, so every row is encoded once per
// band rather than once per neighbour read, with the same values.
template <class RowFn>
void forEachInteriorRow(core::ComputeContext& ctx, const core::ImageBuffer& image, const RowFn& row) {
  const int w = image.desc.width;
  const int h = image.desc.height;
  if (w < 3 || h < 3) return;
  withChannelCount(image.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    ctx.parallelFor(rowBandCount(h), [&](std::size_t begin, std::size_t end) {
      const auto width = static_cast<std::size_t>(w);
      std::vector<float> buffer(3 * width);
      float* lines[3] = {buffer.data(), buffer.data() + width, buffer.data() + 2 * width};
      for (std::size_t band = begin; band < end; ++band) {
        const int first = std::max(1, static_cast<int>(band) * kRowBand);
        const int last = std::min(h - 2, static_cast<int>(band + 1) * kRowBand - 1);
        if (first > last) continue;
        srgbLuminanceRow<N>(image, first - 1, lines[0]);
        srgbLuminanceRow<N>(image, first, lines[1]);
        for (int y = first; y <= last; ++y) {
          srgbLuminanceRow<N>(image, y + 1, lines[2]);
          row(band, y, static_cast<const float*>(lines[0]), static_cast<const float*>(lines[1]),
              static_cast<const float*>(lines[2]));
          std::swap(lines[0], lines[1]);
          std::swap(lines[1], lines[2]);
        }
      }
    });
  });
}

// ---- Descriptors and outputs -------------------------------------------------

// A descriptor of the family: category "Analyze", version 0.1.0, flags 0, the
// required input "image"; the caller adds outputs and parameters.
inline runtime::NodeDescriptor describeAnalyzeNode(const core::BuiltinTypes& types, const char* typeId,
                                                   const char* displayName, const char* description) {
  runtime::NodeDescriptor d = describeNode(typeId, displayName, "Analyze", description);
  d.inputs = {{"image", types.image.id, false}};
  return d;
}

// An enum parameter without bounds or ui hint.
inline runtime::ParamSpec analyzeEnum(const char* key, const char* label, std::vector<std::string> options) {
  return runtime::ParamSpec{.key = key,
                            .label = label,
                            .kind = runtime::ParamKind::Enum,
                            .defaultValue = 0LL,
                            .enumLabels = std::move(options)};
}

// A float parameter with bounds and a ui hint.
inline runtime::ParamSpec analyzeFloat(const char* key, const char* label, double value, double min, double max,
                                       const char* hint = "slider") {
  return runtime::ParamSpec{.key = key,
                            .label = label,
                            .kind = runtime::ParamKind::Float,
                            .defaultValue = value,
                            .min = min,
                            .max = max,
                            .uiHint = hint};
}

// An int parameter with bounds and the "spinbox" ui hint.
inline runtime::ParamSpec analyzeInt(const char* key, const char* label, long long value, long long min,
                                     long long max) {
  return runtime::ParamSpec{.key = key,
                            .label = label,
                            .kind = runtime::ParamKind::Int,
                            .defaultValue = value,
                            .min = min,
                            .max = max,
                            .uiHint = "spinbox"};
}

// A fresh 4-channel image of width x height whose pixels are (m, m, m, 1), m = 1
// where the byte of `mask` (width * height, row-major) is set and 0 elsewhere;
// no value, with the size error set, when the image cannot be held.
std::optional<core::ImageBuffer> byteMaskImage(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                               const std::vector<std::uint8_t>& mask, int width, int height);

template <class Node>
bool registerAnalyzeNode(runtime::NodeRegistry& registry, const runtime::NodeDescriptor& descriptor) {
  return registry.registerNode(descriptor, runtime::makeNodeFactory<Node>(descriptor));
}

}  // namespace velto::nodes::detail
