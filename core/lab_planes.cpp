#include "core/lab_planes.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/color/cie_lab_f.h"
#include "core/color/cube_root_lanes.h"
#include "core/compute_context.h"
#include "core/dense_image.h"

namespace velto::nodes::detail {

namespace {

constexpr float kWhiteX = 0.95047f;
constexpr float kWhiteZ = 1.08883f;

float dot3(float a0, float a1, float a2, float x, float y, float z) {
  return std::fma(a2, z, std::fma(a1, y, a0 * x));
}

float luminanceY(float r, float g, float b) { return dot3(0.2126729f, 0.7151522f, 0.0721750f, r, g, b); }
float lightnessOf(float fy) { return (116.0f * fy - 16.0f) / 100.0f; }

}  // namespace

void linearRgbToNormalizedLab(float r, float g, float b, float lab[3]) {
  const float x = dot3(0.4124564f, 0.3575761f, 0.1804375f, r, g, b) / kWhiteX;
  const float y = luminanceY(r, g, b);
  const float z = dot3(0.0193339f, 0.1191920f, 0.9503041f, r, g, b) / kWhiteZ;
  const float fx = cieLabF(x);
  const float fy = cieLabF(y);
  const float fz = cieLabF(z);
  lab[0] = lightnessOf(fy);
  lab[1] = (fx - fy) * 500.0f / 255.0f + 0.5f;
  lab[2] = (fy - fz) * 200.0f / 255.0f + 0.5f;
}

float linearRgbToNormalizedLightness(float r, float g, float b) { return lightnessOf(cieLabF(luminanceY(r, g, b))); }

void normalizedLabToLinearRgb(float l, float a, float b, float rgb[3]) {
  const float fy = (100.0f * l + 16.0f) / 116.0f;
  const float fx = fy + (a - 0.5f) * 255.0f / 500.0f;
  const float fz = fy - (b - 0.5f) * 255.0f / 200.0f;
  const float x = cieLabFInverse(fx) * kWhiteX;
  const float y = cieLabFInverse(fy);
  const float z = cieLabFInverse(fz) * kWhiteZ;
  rgb[0] = dot3(3.2404542f, -1.5371385f, -0.4985314f, x, y, z);
  rgb[1] = dot3(-0.9692660f, 1.8760108f, 0.0415560f, x, y, z);
  rgb[2] = dot3(0.0556434f, -0.2040259f, 1.0572252f, x, y, z);
}

namespace {

// Pixels a row form converts per block: its scratch rows stay in L1.
constexpr std::size_t kRowBlock = 256;

// In place: v[i] = cieLabF(v[i]), the cube roots eight at a time.
void cieLabFRow(float* v, std::size_t count) {
  std::size_t i = 0;
  for (; i + core::kFloatLanes <= count; i += core::kFloatLanes) {
    const core::FloatLanes t = core::loadLanes(v + i);
    core::storeLanes(v + i, t > kCieLabEpsilon ? core::cubeRootLanes(t) : (kCieLabKappa * t + 16.0f) / 116.0f);
  }
  for (; i < count; ++i) v[i] = cieLabF(v[i]);
}

}  // namespace

void linearRgbToNormalizedLabRow(const float* __restrict r, const float* __restrict g, const float* __restrict b,
                                 std::size_t count, float* __restrict l, float* __restrict a,
                                 float* __restrict bOut) {
  float fx[kRowBlock];
  float fy[kRowBlock];
  float fz[kRowBlock];
  for (std::size_t at = 0; at < count; at += kRowBlock) {
    const std::size_t n = std::min(kRowBlock, count - at);
    const float* __restrict rr = r + at;
    const float* __restrict gg = g + at;
    const float* __restrict bb = b + at;
    for (std::size_t i = 0; i < n; ++i) {
      fx[i] = dot3(0.4124564f, 0.3575761f, 0.1804375f, rr[i], gg[i], bb[i]) / kWhiteX;
      fy[i] = luminanceY(rr[i], gg[i], bb[i]);
      fz[i] = dot3(0.0193339f, 0.1191920f, 0.9503041f, rr[i], gg[i], bb[i]) / kWhiteZ;
    }
    cieLabFRow(fx, n);
    cieLabFRow(fy, n);
    cieLabFRow(fz, n);
    float* __restrict ll = l + at;
    float* __restrict aa = a + at;
    float* __restrict bo = bOut + at;
    for (std::size_t i = 0; i < n; ++i) {
      ll[i] = lightnessOf(fy[i]);
      aa[i] = (fx[i] - fy[i]) * 500.0f / 255.0f + 0.5f;
      bo[i] = (fy[i] - fz[i]) * 200.0f / 255.0f + 0.5f;
    }
  }
}

void linearRgbToNormalizedLightnessRow(const float* __restrict r, const float* __restrict g,
                                       const float* __restrict b, std::size_t count, float* __restrict l) {
  for (std::size_t i = 0; i < count; ++i) l[i] = luminanceY(r[i], g[i], b[i]);
  cieLabFRow(l, count);
  for (std::size_t i = 0; i < count; ++i) l[i] = lightnessOf(l[i]);
}

void normalizedLabToLinearRgbRow(const float* __restrict l, const float* __restrict a, const float* __restrict b,
                                 std::size_t count, float* __restrict r, float* __restrict g,
                                 float* __restrict bOut) {
  for (std::size_t i = 0; i < count; ++i) {
    const float fy = (100.0f * l[i] + 16.0f) / 116.0f;
    const float fx = fy + (a[i] - 0.5f) * 255.0f / 500.0f;
    const float fz = fy - (b[i] - 0.5f) * 255.0f / 200.0f;
    const float x = cieLabFInverse(fx) * kWhiteX;
    const float y = cieLabFInverse(fy);
    const float z = cieLabFInverse(fz) * kWhiteZ;
    r[i] = dot3(3.2404542f, -1.5371385f, -0.4985314f, x, y, z);
    g[i] = dot3(-0.9692660f, 1.8760108f, 0.0415560f, x, y, z);
    bOut[i] = dot3(0.0556434f, -0.2040259f, 1.0572252f, x, y, z);
  }
}

namespace {

// Sums of one tile's normalised Lab values: L, a, b, their squares, pixels.
struct LabSums {
  double value[3] = {0, 0, 0};
  double square[3] = {0, 0, 0};
  double count = 0;
};

// Fills `result` with the normalised Lab of every pixel; with sums, also adds
// each tile's values into sums[tile].
void convertTiles(core::ComputeContext& ctx, const core::ImageBuffer& image, core::ImageBuffer& result,
                  std::vector<LabSums>* sums) {
  const int n = image.desc.channels;
  const std::size_t ch = static_cast<std::size_t>(n);
  const int across = result.tilesAcross();
  forEachOutputTile(ctx, result, [&](float* out, int tx, int ty, int rows, int cols) {
    const float* in = image.tile(tx, ty)->data;
    LabSums tileSums;
    for (int r = 0; r < rows; ++r) {
      for (int q = 0; q < cols; ++q) {
        const std::size_t pixel = static_cast<std::size_t>(r) * core::kTileSize + static_cast<std::size_t>(q);
        const float* p = in + pixel * ch;
        float* lab = out + pixel * 3;
        linearRgbToNormalizedLab(p[0], n >= 2 ? p[1] : 0.0f, n >= 3 ? p[2] : 0.0f, lab);
        if (sums != nullptr) {
          for (int c = 0; c < 3; ++c) {
            tileSums.value[c] += lab[c];
            tileSums.square[c] += static_cast<double>(lab[c]) * lab[c];
          }
        }
      }
    }
    if (sums != nullptr) {
      tileSums.count = static_cast<double>(rows) * cols;
      (*sums)[static_cast<std::size_t>(ty) * static_cast<std::size_t>(across) + static_cast<std::size_t>(tx)] = tileSums;
    }
  });
}

}  // namespace

core::ImageBuffer convertToNormalizedLabPlane(core::ComputeContext& ctx, const core::ImageBuffer& image) {
  core::ImageBuffer result = newImageLike(ctx, image, 3);
  if (imageHasTiles(image)) convertTiles(ctx, image, result, nullptr);
  return result;
}

NormalizedLabImage convertToNormalizedLabWithStats(core::ComputeContext& ctx, const core::ImageBuffer& image) {
  NormalizedLabImage result;
  result.lab = newImageLike(ctx, image, 3);
  if (!imageHasTiles(image)) return result;
  std::vector<LabSums> sums(result.lab.tiles.size());
  convertTiles(ctx, image, result.lab, &sums);
  LabSums total;
  for (const LabSums& tile : sums) {
    for (int c = 0; c < 3; ++c) {
      total.value[c] += tile.value[c];
      total.square[c] += tile.square[c];
    }
    total.count += tile.count;
  }
  if (total.count <= 0) return result;
  float* means[3] = {&result.meanL, &result.meanA, &result.meanB};
  float* deviations[3] = {&result.stdL, &result.stdA, &result.stdB};
  for (int c = 0; c < 3; ++c) {
    const double mean = total.value[c] / total.count;
    const double variance = total.square[c] / total.count - mean * mean;
    *means[c] = static_cast<float>(mean);
    *deviations[c] = static_cast<float>(variance > 0 ? std::sqrt(variance) : 0.0);
  }
  return result;
}

void recombineLabWithNewL(core::ComputeContext& ctx, const core::ImageBuffer& source,
                          const core::ImageBuffer& lab, const core::ImageBuffer& newL, float strength,
                          core::ImageBuffer& out) {
  out = newImageLike(ctx, source, source.desc.channels);
  if (!imageHasTiles(source) || !imageHasTiles(lab) || !imageHasTiles(newL) || lab.desc.channels != 3 ||
      newL.desc.channels != 1) {
    return;
  }
  const int width = std::min({source.desc.width, lab.desc.width, newL.desc.width});
  const int height = std::min({source.desc.height, lab.desc.height, newL.desc.height});
  const int n = source.desc.channels;
  const std::size_t ch = static_cast<std::size_t>(n);
  forEachOutputTile(ctx, out, [&](float* o, int tx, int ty, int tileRows, int tileCols) {
    // Only the area all three images cover is written.
    const int rows = std::min(tileRows, height - core::kTileSize * ty);
    const int cols = std::min(tileCols, width - core::kTileSize * tx);
    if (rows < 1 || cols < 1) return;
    const float* src = source.tile(tx, ty)->data;
    const float* labData = lab.tile(tx, ty)->data;
    const float* lData = newL.tile(tx, ty)->data;
    for (int r = 0; r < rows; ++r) {
      for (int q = 0; q < cols; ++q) {
        const std::size_t pixel = static_cast<std::size_t>(r) * core::kTileSize + static_cast<std::size_t>(q);
        const float* lp = labData + pixel * 3;
        const float l = lp[0] + (lData[pixel] - lp[0]) * strength;
        float rgb[3];
        normalizedLabToLinearRgb(l, lp[1], lp[2], rgb);
        float* dst = o + pixel * ch;
        for (int c = 0; c < std::min(n, 3); ++c) dst[c] = rgb[c];
        for (int c = 3; c < n; ++c) dst[c] = src[pixel * ch + static_cast<std::size_t>(c)];
      }
    }
  });
}

}  // namespace velto::nodes::detail
