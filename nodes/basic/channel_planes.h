#pragma once

// The tile loops the channel and colour-model nodes share: a split turns one
// image into K one-channel planes in a single pass, a merge builds a
// four-channel image from K one-channel sources. The per-pixel math stays in
// the nodes (and colour_models.h) as small functors.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "core/image_buffer.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// ---- Split ------------------------------------------------------------------

// Splits input 0 into K one-channel images, outputs 0 to K - 1, a row at a
// time: each tile row's red, green and blue (a channel the image lacks read as
// 0, a fourth channel ignored) are spread into three rows and
// convert(r, g, b, columns, planes) fills the K plane rows,
// planes[k][0 .. columns). A loop over planar rows vectorises where a
// per-pixel rule with branches cannot.
template <std::size_t K, class ConvertRow>
void splitRowsToPlanes(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                       const ConvertRow& convert) {
  const core::ImageBuffer* src = requireImageInput(ctx, descriptor, 0);
  if (!src) return;
  core::ImageDesc desc = src->desc;
  desc.channels = 1;
  // Every plane sample inside the image is written below, so the planes
  // start without the zero fill; an input without colour channels writes
  // nothing and keeps zeroed planes.
  const bool written = src->desc.channels >= 1 && src->desc.channels <= 4;
  const core::TileFill fill = written ? core::TileFill::ForOverwrite : core::TileFill::Zeroed;
  std::array<std::optional<core::ImageBuffer>, K> outs;
  for (auto& out : outs) {
    out = makeOutputImage(ctx, descriptor, desc, fill);
    if (!out) return;
  }
  // The loop zeroes the first plane's tiles a cancelled run skipped; the
  // other planes' tiles are zeroed here from the same record.
  const std::size_t tileCount = outs[0]->tiles.size();
  const std::unique_ptr<bool[]> reached(new bool[tileCount]());
  withChannelCount(src->desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      forEachOutputTile(ctx, *outs[0], [&](const TileSpan& tile) {
        if (tile.index < tileCount) reached[tile.index] = true;
        std::array<float*, K> tilePlanes;
        tilePlanes[0] = tile.out;
        for (std::size_t k = 1; k < K; ++k) tilePlanes[k] = outs[k]->mutableTile(tile.tx, tile.ty)->mutableData();
        float r[core::kTileSize];
        float g[core::kTileSize];
        float b[core::kTileSize];
        const float* in = src->tiles[tile.index]->data;
        const auto columns = static_cast<std::size_t>(tile.columns);
        for (int y = 0; y < tile.rows; ++y) {
          const float* __restrict from = in + tileOffset(0, y, N);
          for (std::size_t x = 0; x < columns; ++x) {
            r[x] = from[x * N];
            g[x] = N >= 2 ? from[x * N + (N >= 2 ? 1 : 0)] : 0.0f;
            b[x] = N >= 3 ? from[x * N + (N >= 3 ? 2 : 0)] : 0.0f;
          }
          std::array<float*, K> rows;
          for (std::size_t k = 0; k < K; ++k) rows[k] = tilePlanes[k] + tileOffset(0, y, 1);
          convert(static_cast<const float*>(r), static_cast<const float*>(g), static_cast<const float*>(b), columns,
                  rows);
        }
      });
    }
  });
  if (written) {
    for (std::size_t k = 1; k < K; ++k) zeroTilesNotReached(*outs[k], reached.get());
  }
  for (std::size_t k = 0; k < K; ++k) setImageOutput(ctx, descriptor, static_cast<int>(k), std::move(*outs[k]));
}

// The same with the conversion per pixel: convert(R, G, B) returns the K
// plane values.
template <std::size_t K, class Convert>
void splitToPlanes(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, const Convert& convert) {
  splitRowsToPlanes<K>(ctx, descriptor,
                       [&convert](const float* r, const float* g, const float* b, std::size_t columns,
                                  const std::array<float*, K>& planes) {
                         for (std::size_t x = 0; x < columns; ++x) {
                           const std::array<float, K> v = convert(r[x], g[x], b[x]);
#pragma GCC unroll 4
                           for (std::size_t k = 0; k < K; ++k) planes[k][x] = v[k];
                         }
                       });
}

// ---- Merge ------------------------------------------------------------------

// One input of a merge, settled once per evaluation: where its first channel
// is read and what stands where it cannot be.
struct MergeSource {
  const core::ImageBuffer* image = nullptr;  // null: the fallback everywhere
  bool sameSize = false;                     // read straight from the tile of the same index
  float fallback = 0.0f;
};

// The source for input `index` of a merge whose output has the size of
// `first`: an image in memory with pixels is read, anything else (nothing
// connected, another type, an empty or malformed image) gives the fallback.
MergeSource mergeSource(const runtime::EvalContext& ctx, int index, const core::ImageBuffer& first, float fallback);

// Channel 0 of `source` along row y of an output tile, into row[0 .. columns):
// the source's own sample inside its extent, the fallback outside. The output
// and every source share the tile grid from the origin, so a covered pixel
// lies in the source tile of the same column and row.
void readMergeRow(const MergeSource& source, const TileSpan& tile, int y, float* row);

// Merges input 0 and the K - 1 further inputs (fallbacks[k] for input k where
// it gives no sample) into a new four-channel image of input 0's size, output
// 0. Per pixel, combine(values) returns the four samples written.
template <std::size_t K, class Combine>
void mergePlanes(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                 const std::array<float, K>& fallbacks, const Combine& combine) {
  const core::ImageBuffer* first = requireImageInput(ctx, descriptor, 0);
  if (!first) return;
  core::ImageDesc desc = first->desc;
  desc.channels = 4;
  // Every sample inside the image is written below (a fallback where a source
  // does not reach), so the tiles need no zero fill first.
  std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor, desc, core::TileFill::ForOverwrite);
  if (!out) return;
  std::array<MergeSource, K> sources;
  for (std::size_t k = 0; k < K; ++k) sources[k] = mergeSource(ctx, static_cast<int>(k), *first, fallbacks[k]);
  forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
    float rows[K][core::kTileSize];
    const auto columns = static_cast<std::size_t>(tile.columns);
    for (int y = 0; y < tile.rows; ++y) {
      for (std::size_t k = 0; k < K; ++k) readMergeRow(sources[k], tile, y, rows[k]);
      float* __restrict to = tile.out + tileOffset(0, y, 4);
      for (std::size_t x = 0; x < columns; ++x) {
        std::array<float, K> v;
#pragma GCC unroll 4
        for (std::size_t k = 0; k < K; ++k) v[k] = rows[k][x];
        const std::array<float, 4> p = combine(v);
#pragma GCC unroll 4
        for (std::size_t c = 0; c < 4; ++c) to[x * 4 + c] = p[c];
      }
    }
  });
  setImageOutput(ctx, descriptor, 0, std::move(*out));
}

}  // namespace velto::nodes::detail
