#pragma once

// Moving pixels between an image's tiles and the flat interleaved arrays that
// the stacking and frequency-domain nodes work on, and the per-sample loop
// over such arrays. Reading takes only the channels an image has: a channel
// it lacks, and a pixel outside it, read as 0.

#include <cstddef>
#include <vector>

#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "core/planes.h"

namespace velto::nodes::detail {

// Rec. 709 luminance of linear colour samples as the stacking nodes form it.
inline float stackLuminance(float c0, float c1, float c2) { return 0.2126f * c0 + 0.7152f * c1 + 0.0722f * c2; }

// A width x height frame of the image's first `channels` channels,
// interleaved: sample (x, y, c) at (y * width + x) * channels + c. With
// `luminance` non-null it also receives the width x height plane of
// stackLuminance of those samples (channels beyond `channels` counting 0).
// Rows through ctx.parallelFor.
std::vector<float> readColourSamples(core::ComputeContext& ctx, const core::ImageBuffer& image, int width, int height,
                                     int channels, std::vector<float>* luminance = nullptr);

// The luminance plane readColourSamples gives beside the colour, alone: no
// frame of colour samples is held, only a row per task.
std::vector<float> readLuminanceSamples(core::ComputeContext& ctx, const core::ImageBuffer& image, int width,
                                        int height, int channels);

// Row y of the image's first `channels` channels over its first `columns`
// columns, interleaved into `row` (columns x channels samples): a channel the
// image lacks reads 0. The image has its tiles (imageHasTiles), y and columns
// are within it.
void readColourRow(const core::ImageBuffer& image, int y, int columns, int channels, float* row);

// Fills `out` (an image of the source's size): channel c below
// min(denseChannels, out's channels) from the interleaved array `dense` of
// out's width, clamped to [0, 1] when clampToUnit; every further channel from
// the same pixel of `source` (0 where the source lacks it). Tiles through
// ctx.parallelFor, each written tile's content hash reset.
void writeColourSamples(core::ComputeContext& ctx, core::ImageBuffer& out, const std::vector<float>& dense,
                        int denseChannels, const core::ImageBuffer& source, bool clampToUnit);

// The same with channel c below planes.size() from the row-major plane
// planes[c], unclamped.
void writeChannelPlanes(core::ComputeContext& ctx, core::ImageBuffer& out, const std::vector<std::vector<float>>& planes,
                        const core::ImageBuffer& source);

// Fills `out` (an image of the source's shape) with restore(plane) for each
// colour channel's width x height plane, one channel at a time (the work
// inside spreads over the workers itself, and only one channel's buffers
// live at once), the other channels copied from the source.
template <class Restore>
void restoreColourPlanes(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                         const Restore& restore) {
  std::vector<std::vector<float>> planes(static_cast<std::size_t>(src.desc.channels < 3 ? src.desc.channels : 3));
  for (std::size_t c = 0; c < planes.size(); ++c) planes[c] = restore(extractChannelPlane(ctx, src, static_cast<int>(c)));
  writeChannelPlanes(ctx, out, planes, src);
}

// Fills `out` (an image of the source's shape) with ratio(pixel) x sample in
// the colour channels and the source's other channels copied: one pass over
// the tiles. `ratio` is a plane of the source's width and height.
void scaleColourByPlane(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                        const std::vector<float>& ratio);

// Runs fn(i) for every index of [0, count), ranges spread over ctx.parallelFor.
template <class Fn>
void forEachIndex(core::ComputeContext& ctx, std::size_t count, const Fn& fn) {
  ctx.parallelFor(count, [&fn](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) fn(i);
  });
}

}  // namespace velto::nodes::detail
