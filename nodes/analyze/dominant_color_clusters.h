#pragma once

// Dominant colour clustering: a weighted 16 x 16 x 16 histogram of the image in
// sRGB-encoded space, a median cut over its occupied cells, a merge of
// clusters closer than a tolerance, an optional merge of clusters of similar
// hue, and a final ordering by weight. Shared by the dominant-colours node,
// the colour harmony node and the frame node.

#include <cstdint>
#include <vector>

#include "core/color.h"
#include "core/compute_context.h"
#include "core/image_buffer.h"

namespace velto::nodes::detail {

// One cell of the histogram; cell index = qr * 256 + qg * 16 + qb.
struct ColorHistogramCell {
  double weight = 0.0;  // sum of the weights of the pixels in the cell
  double sumR = 0.0;    // sums of weight x linear component
  double sumG = 0.0;
  double sumB = 0.0;
  std::int32_t qr = 0;  // quantised encoded components, 0 to 15
  std::int32_t qg = 0;
  std::int32_t qb = 0;
};

struct ColorCluster {
  std::vector<std::int32_t> cells;  // positions in the occupied-cell list
  double weight = 0.0;              // after the hue merge including absorbed clusters
  std::int32_t firstCell = 0;       // smallest position in cells: the tie-break key
  core::Color color{};              // weighted mean in linear RGB, alpha 1
};

struct DominantColorClusters {
  std::vector<ColorCluster> clusters;  // at most count, by weight descending, ties by firstCell
  double totalWeight = 0.0;            // weight of every counted pixel; 0 when none counted
};

// Clusters of the image's colours. Arguments are clamped here: count to at
// least 1, tolerance, saturationWeight and saturationCutoff to [0, 1], the two
// luminance cut-offs to [0, 0.5] and minHueDistance (degrees) to [0, 180].
// ctx serves only the parallel loop; nothing is reported. Pixels with a NaN
// sRGB-view luminance or component are skipped like pixels outside the
// cut-offs.
DominantColorClusters computeDominantColorClusters(core::ComputeContext& ctx, const core::ImageBuffer& image, int count,
                                                   float tolerance, float saturationWeight, float blackCutoff,
                                                   float whiteCutoff, float saturationCutoff, float minHueDistance);

}  // namespace velto::nodes::detail
