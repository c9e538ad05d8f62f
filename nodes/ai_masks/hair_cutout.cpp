#include "nodes/ai_masks/hair_cutout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

#include "nodes/common/image_node.h"
#include "vision/vision_request.h"

namespace velto::nodes::detail::hair_detail {

namespace {

// Foreground red, green, blue, background red, green, blue; −1 where no
// weight stood behind a value.
struct Est {
  std::array<Plane, 6> planes;
};

struct Grid {
  int cell = 1;
  int gw = 0;
  int gh = 0;
};

struct Colour {
  float c[3];
};

// The pixel's colour: channel min(c, channels − 1).
Colour pixelColour(const core::ImageBuffer& image, int x, int y) {
  const int last = image.desc.channels - 1;
  return {{image.pixel(x, y, 0), image.pixel(x, y, std::min(1, last)), image.pixel(x, y, std::min(2, last))}};
}

float maskValue(const core::ImageBuffer& mask, int x, int y) { return clamp01(mask.pixel(x, y, 0)); }

// The foreground and background colours that explain I at coverage a best
// against the estimate, sampled bilinearly at the pixel's grid position.
void unmixPixel(const Grid& grid, const Est& est, int x, int y, const Colour& I, float a, Colour& F, Colour& B) {
  const auto cell = static_cast<float>(grid.cell);
  float u = (static_cast<float>(x) + 0.5f) / cell - 0.5f;
  float v = (static_cast<float>(y) + 0.5f) / cell - 0.5f;
  u = std::clamp(u, 0.0f, static_cast<float>(grid.gw - 1));
  v = std::clamp(v, 0.0f, static_cast<float>(grid.gh - 1));
  const int i0 = static_cast<int>(u);
  const int i1 = std::min(i0 + 1, grid.gw - 1);
  const int j0 = static_cast<int>(v);
  const int j1 = std::min(j0 + 1, grid.gh - 1);
  const float fx = u - static_cast<float>(i0);
  const float fy = v - static_cast<float>(j0);
  auto sample = [&](const Plane& p) {
    return (p.at(i0, j0) * (1.0f - fx) + p.at(i1, j0) * fx) * (1.0f - fy) +
           (p.at(i0, j1) * (1.0f - fx) + p.at(i1, j1) * fx) * fy;
  };
  for (int c = 0; c < 3; ++c) {
    const float fs = sample(est.planes[static_cast<std::size_t>(c)]);
    const float bs = sample(est.planes[static_cast<std::size_t>(c + 3)]);
    const float f0 = fs < 0.0f ? I.c[c] : fs;
    const float b0 = bs < 0.0f ? I.c[c] : bs;
    const float e = I.c[c] - a * f0 - (1.0f - a) * b0;
    F.c[c] = std::max(0.0f, f0 + a * e);
    B.c[c] = std::max(0.0f, b0 + (1.0f - a) * e);
  }
}

EstSums accumulateSums(runtime::EvalContext& ctx, const core::ImageBuffer& image, const core::ImageBuffer& mask,
                       const Grid& grid, const Est* prior) {
  EstSums s;
  for (Plane* p : {&s.fgR, &s.fgG, &s.fgB, &s.fgWeight, &s.bgR, &s.bgG, &s.bgB, &s.bgWeight}) {
    *p = matte_detail::filledPlane(grid.gw, grid.gh, 0.0f);
  }
  const int W = image.desc.width;
  const int H = image.desc.height;
  ctx.parallelFor(static_cast<std::size_t>(grid.gh), [&](std::size_t begin, std::size_t end) {
    for (std::size_t gyy = begin; gyy < end; ++gyy) {
      const int gy = static_cast<int>(gyy);
      for (int gx = 0; gx < grid.gw; ++gx) {
        double sum[8] = {};
        for (int y = gy * grid.cell; y < std::min(gy * grid.cell + grid.cell, H); ++y) {
          for (int x = gx * grid.cell; x < std::min(gx * grid.cell + grid.cell, W); ++x) {
            const float a = maskValue(mask, x, y);
            const Colour I = pixelColour(image, x, y);
            Colour F = I;
            Colour B = I;
            if (prior != nullptr && a > 0.0f && a < 1.0f) unmixPixel(grid, *prior, x, y, I, a, F, B);
            const double ad = a;
            const double bd = 1.0 - ad;
            for (int c = 0; c < 3; ++c) {
              sum[c] = std::fma(ad, static_cast<double>(F.c[c]), sum[c]);
              sum[4 + c] = std::fma(bd, static_cast<double>(B.c[c]), sum[4 + c]);
            }
            sum[3] += ad;
            sum[7] += bd;
          }
        }
        const std::size_t i = gyy * static_cast<std::size_t>(grid.gw) + static_cast<std::size_t>(gx);
        Plane* planes[8] = {&s.fgR, &s.fgG, &s.fgB, &s.fgWeight, &s.bgR, &s.bgG, &s.bgB, &s.bgWeight};
        for (int k = 0; k < 8; ++k) planes[k]->values[i] = static_cast<float>(sum[k]);
      }
    }
  });
  return s;
}

Est finishEstimate(const EstSums& sums, int k) {
  const Plane fgR = matte_detail::boxMeanPlane(sums.fgR, k);
  const Plane fgG = matte_detail::boxMeanPlane(sums.fgG, k);
  const Plane fgB = matte_detail::boxMeanPlane(sums.fgB, k);
  const Plane fgW = matte_detail::boxMeanPlane(sums.fgWeight, k);
  const Plane bgR = matte_detail::boxMeanPlane(sums.bgR, k);
  const Plane bgG = matte_detail::boxMeanPlane(sums.bgG, k);
  const Plane bgB = matte_detail::boxMeanPlane(sums.bgB, k);
  const Plane bgW = matte_detail::boxMeanPlane(sums.bgWeight, k);
  Est est;
  const Plane* numerators[6] = {&fgR, &fgG, &fgB, &bgR, &bgG, &bgB};
  for (int c = 0; c < 6; ++c) {
    const Plane& weight = c < 3 ? fgW : bgW;
    Plane& out = est.planes[static_cast<std::size_t>(c)];
    out = *numerators[c];
    for (std::size_t i = 0; i < out.values.size(); ++i) {
      out.values[i] = weight.values[i] > 0.000001f ? numerators[c]->values[i] / weight.values[i] : -1.0f;
    }
  }
  return est;
}

}  // namespace

core::ImageBuffer decontaminatedCutout(runtime::EvalContext& ctx, const core::ImageBuffer& image,
                                       const core::ImageBuffer& mask, std::int32_t radius, bool decontaminate) {
  const int W = std::max(image.desc.width, 0);
  const int H = std::max(image.desc.height, 0);
  core::ImageDesc desc;
  desc.width = W;
  desc.height = H;
  desc.channels = 4;
  desc.extra1 = image.desc.extra1;
  core::ImageBuffer out(desc, ctx.bufferPool());
  if (!vision::isUsableVisionImage(image) || !vision::isUsableVisionImage(mask) || mask.desc.width != W ||
      mask.desc.height != H) {
    return out;
  }
  Grid grid;
  grid.cell = std::max(1, radius / 4);
  grid.gw = (W + grid.cell - 1) / grid.cell;
  grid.gh = (H + grid.cell - 1) / grid.cell;
  std::optional<Est> est;
  if (decontaminate) {
    const int k = std::max(radius, 1) / grid.cell;
    const Est first = finishEstimate(accumulateSums(ctx, image, mask, grid, nullptr), k);
    est = finishEstimate(accumulateSums(ctx, image, mask, grid, &first), 1);
  }
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    for (int ry = 0; ry < tile.rows; ++ry) {
      const int y = tile.y0 + ry;
      for (int rx = 0; rx < tile.columns; ++rx) {
        const int x = tile.x0 + rx;
        const float a = maskValue(mask, x, y);
        Colour colour = pixelColour(image, x, y);
        if (est && a > 0.01f && a < 1.0f) {
          Colour F;
          Colour B;
          unmixPixel(grid, *est, x, y, colour, a, F, B);
          colour = F;
        }
        float* px = tile.out + tileOffset(rx, ry, 4);
        px[0] = colour.c[0];
        px[1] = colour.c[1];
        px[2] = colour.c[2];
        px[3] = a;
      }
    }
  });
  return out;
}

}  // namespace velto::nodes::detail::hair_detail
