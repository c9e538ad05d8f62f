/*
 * Refines a mask along its edges with a guided filter steered by the image's brightness, working
 * in square blocks. refineMaskGuidedInBlocks first records where each block has edge pixels, then
 * marks the blocks such pixels can influence within the halo. A BlockRefiner filters the marked
 * blocks over a rectangle grown by that halo and copies the mask through for the others, so flat
 * areas cost little. guidedRefineSizes derives the halo from the same radii the stages use, and
 * the two have to change together or seams appear between blocks. All blocks write into one shared
 * result, each inside its own rectangle.
 */
#include "nodes/mask/guided_refine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "core/buffer_pool.h"
#include "nodes/mask/hair_detail.h"

namespace velto::nodes::detail {

namespace {

constexpr int kBlockSize = 512;
constexpr int kEmptyBox = 1073741824;  // 2^30: marks a block without edge pixels
// Sizes beyond any image; keeps the sums of the halo far inside int.
constexpr std::int64_t kLargestSize = 1 << 24;

// With every size capped at 2^24, the largest halo is about shift + smooth + r + 2r = 5 * 2^24 =
// 83886080, which leaves ample room in a 32-bit int.
int limitedSize(std::int64_t v) { return static_cast<int>(std::min(v, kLargestSize)); }

// The smallest rectangle holding a block's edge pixels.
struct EdgeBox {
  // The start values lie beyond any coordinate on the wrong side, so the first add() replaces all
  // four.
  int minX = kEmptyBox;
  int minY = kEmptyBox;
  int maxX = -1;
  int maxY = -1;
  // Testing one field is enough: add() gets coordinates of 0 or more, so maxX leaves -1 with the
  // first call.
  bool empty() const { return maxX < 0; }
  void add(int x0, int y0, int x1, int y1) {  // inclusive corners
    minX = std::min(minX, x0);
    minY = std::min(minY, y0);
    maxX = std::max(maxX, x1);
    maxY = std::max(maxY, y1);
  }
};

// A half-open rectangle of image pixels.
struct Rect {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  std::size_t count() const { return static_cast<std::size_t>(width()) * static_cast<std::size_t>(height()); }
  // Cut off at the image, so the result can be lopsided: {512, 0, 1024, 512} grown by 40 in a 1000
  // by 800 image becomes {472, 0, 1000, 552}. Callers must take offsets from the returned corners
  // and not from `by`.
  Rect grown(int by, int w, int h) const {
    return {std::max(x0 - by, 0), std::max(y0 - by, 0), std::min(x1 + by, w), std::min(y1 + by, h)};
  }
};

// Mask samples over a rectangle, row-major.
void sampleRect(const MaskSampler& sampler, const Rect& rect, float* out) {
  const auto wide = static_cast<std::size_t>(rect.width());
  // A mask of another size is interpolated pixel by pixel. One of equal size is copied from its
  // tiles in runs, which avoids a tile lookup per pixel.
  if (!sampler.sameSize) {
    for (int y = rect.y0; y < rect.y1; ++y) {
      float* to = out + static_cast<std::size_t>(y - rect.y0) * wide;
      for (int x = rect.x0; x < rect.x1; ++x) to[x - rect.x0] = sampler.sample(x, y);
    }
    return;
  }
  const core::ImageBuffer& mask = *sampler.mask;
  const auto channels = static_cast<std::size_t>(mask.desc.channels);
  for (int y = rect.y0; y < rect.y1; ++y) {
    float* to = out + static_cast<std::size_t>(y - rect.y0) * wide;
    for (int x = rect.x0; x < rect.x1;) {
      // The run ends at the next tile border or at the rectangle's edge. If tiles were 256 wide,
      // columns 200 to 600 would be read as 200-256, 256-512 and 512-600.
      const int end = std::min((x / core::kTileSize + 1) * core::kTileSize, rect.x1);
      const core::Tile* tile = mask.tile(x / core::kTileSize, y / core::kTileSize);
      // Rows inside a tile are kTileSize pixels apart, also in tiles the image border cuts off, so
      // the stride does not depend on the image width.
      const float* from = tile->data + (static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize +
                                        static_cast<std::size_t>(x % core::kTileSize)) *
                                           channels;
      for (int i = 0; i < end - x; ++i) to[x - rect.x0 + i] = from[static_cast<std::size_t>(i) * channels];
      x = end;
    }
  }
}

// The image's colours over a rectangle as three planes; missing colour
// channels repeat the last present one.
void readColours(const core::ImageBuffer& image, const Rect& rect, ColourPlanes& planes) {
  const auto wide = static_cast<std::size_t>(rect.width());
  const int channels = image.desc.channels;
  const auto stride = static_cast<std::size_t>(channels);
  // Offsets of green and blue within a pixel: one channel gives 0 and 0, two give 1 and 1, three
  // or more give 1 and 2. The image needs at least one channel, as 0 would turn into -1 and wrap
  // around.
  const std::size_t g = static_cast<std::size_t>(std::min(channels, 2) - 1);
  const std::size_t b = static_cast<std::size_t>(std::min(channels, 3) - 1);
  for (ColourPlanes::value_type& plane : planes) fitPlane(plane, rect.count());
  for (int y = rect.y0; y < rect.y1; ++y) {
    const std::size_t row = static_cast<std::size_t>(y - rect.y0) * wide;
    for (int x = rect.x0; x < rect.x1;) {
      const int end = std::min((x / core::kTileSize + 1) * core::kTileSize, rect.x1);
      const core::Tile* tile = image.tile(x / core::kTileSize, y / core::kTileSize);
      const float* from = tile->data + (static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize +
                                        static_cast<std::size_t>(x % core::kTileSize)) *
                                           stride;
      const std::size_t at = row + static_cast<std::size_t>(x - rect.x0);
      for (std::size_t i = 0; i < static_cast<std::size_t>(end - x); ++i) {
        planes[0][at + i] = from[i * stride];
        planes[1][at + i] = from[i * stride + g];
        planes[2][at + i] = from[i * stride + b];
      }
      x = end;
    }
  }
}

// Rows [y0, y0 + h) and columns [x0, x0 + w) of a plane `width` wide.
void cropPlane(const std::vector<float>& plane, int width, int x0, int y0, int w, int h, std::vector<float>& out) {
  // The window must lie inside the plane, and `out` must be a different vector, since it is
  // resized before the copy reads.
  fitPlane(out, static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    const float* from = plane.data() + static_cast<std::size_t>(y + y0) * static_cast<std::size_t>(width) +
                        static_cast<std::size_t>(x0);
    std::copy(from, from + w, out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w));
  }
}

// Extremes over windows of 2r + 1 samples of one line, the window clipped to
// the line: the line is padded with the operation's neutral value and the
// windows are taken with van Herk's prefix and suffix runs.
void slidingExtreme(std::vector<float>& line, int r, bool dilate, std::vector<float>& padded,
                    std::vector<float>& prefix, std::vector<float>& suffix) {
  // Each sample costs three comparisons whatever the radius. Dilating {1, 5, 2, 4} with r = 1 pads
  // it to six samples and cuts them into runs of k = 3: prefix becomes {-inf, 1, 5, 2, 4, 4} and
  // suffix {5, 5, 5, 4, 4, -inf}. Output 1 is max(suffix[1], prefix[3]) = max(5, 2) = 5, and the
  // whole line becomes {5, 5, 5, 4}.
  const int n = static_cast<int>(line.size());
  const int k = 2 * r + 1;
  const float neutral = dilate ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  const auto pick = [dilate](float a, float b) { return dilate ? (b > a ? b : a) : (b < a ? b : a); };
  const int total = n + 2 * r;
  padded.assign(static_cast<std::size_t>(total), neutral);
  std::copy(line.begin(), line.end(), padded.begin() + r);
  prefix.resize(static_cast<std::size_t>(total));
  suffix.resize(static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) {
    prefix[static_cast<std::size_t>(i)] =
        i % k == 0 ? padded[static_cast<std::size_t>(i)]
                   : pick(prefix[static_cast<std::size_t>(i - 1)], padded[static_cast<std::size_t>(i)]);
  }
  // The last run may be shorter than k, so the final sample starts a suffix as well; without that
  // test the loop would read one element past the end.
  for (int i = total - 1; i >= 0; --i) {
    suffix[static_cast<std::size_t>(i)] =
        (i % k == k - 1 || i == total - 1)
            ? padded[static_cast<std::size_t>(i)]
            : pick(suffix[static_cast<std::size_t>(i + 1)], padded[static_cast<std::size_t>(i)]);
  }
  // Output x covers padded [x, x + 2r].
  for (int x = 0; x < n; ++x) {
    // A window of k samples touches at most two runs: the suffix covers its part in the first, the
    // prefix its part in the second. The line can be overwritten in place because only these two
    // arrays are read.
    line[static_cast<std::size_t>(x)] =
        pick(suffix[static_cast<std::size_t>(x)], prefix[static_cast<std::size_t>(x + 2 * r)]);
  }
}

// The guided refinement of one block over its working rectangle. One worker
// keeps one refiner, whose planes serve all its blocks.
class BlockRefiner {
 public:
  BlockRefiner(const core::ImageBuffer& image, const MaskSampler& sampler, const GuidedRefineParams& params,
               const GuidedRefineSizes& sizes, GuidedRefineResult& result)
      : image_(image), sampler_(sampler), params_(params), sizes_(sizes), result_(result) {}

  // Used where no edge pixel lies within the halo. The mask samples pass through unfiltered, so no
  // halo has to be read and q covers just the block.
  void inactive(const Rect& block) {
    std::vector<float>& q = q_;
    fitPlane(q, block.count());
    sampleRect(sampler_, block, q.data());
    writeMask(block, block, q);
    if (params_.decontaminate) shareColourTiles(block);
  }

  // The order of the stages matters: filter, hair detail, smoothing, hold near the input, shift,
  // and then decontamination with the final mask. Each stage reads neighbours of the previous
  // result, so the valid part of H shrinks step by step, and only the block itself is written out.
  void active(const Rect& block) {
    const int width = image_.desc.width;
    const int height = image_.desc.height;
    const GuidedRefineSizes& z = sizes_;
    const Rect H = block.grown(z.halo, width, height);
    const int ew = H.width();
    const int eh = H.height();
    const std::size_t count = H.count();
    const bool detail = params_.detail > 0.0f;

    // Mask samples and colours over H; the detail stage also reads them over D.
    std::vector<float>& p = p_;
    ColourPlanes& colours = colours_;
    std::vector<float>& maskD = maskD_;
    ColourPlanes& coloursD = coloursD_;
    Rect D = H;
    if (detail) {
      // The background estimate looks z.d4 further than the other stages, so mask and colours are
      // read once over this larger rectangle and then cropped to H instead of being sampled twice.
      D = block.grown(z.haloDetail, width, height);
      fitPlane(maskD, D.count());
      sampleRect(sampler_, D, maskD.data());
      readColours(image_, D, coloursD);
      // Position of H inside D. For a block at x0 = 512 with a halo of 40 and d4 = 64 it is 472 -
      // 408 = 64; at the image's left edge both rectangles start at 0 and it is 0.
      const int ox = H.x0 - D.x0;
      const int oy = H.y0 - D.y0;
      cropPlane(maskD, D.width(), ox, oy, ew, eh, p);
      for (std::size_t c = 0; c < 3; ++c) cropPlane(coloursD[c], D.width(), ox, oy, ew, eh, colours[c]);
    } else {
      fitPlane(p, count);
      sampleRect(sampler_, H, p.data());
      readColours(image_, H, colours);
    }

    // The guide: the square root of the luminance (of channel 0 below three
    // channels); a negative or NaN luminance counts 0.
    std::vector<float>& guide = guide_;
    fitPlane(guide, count);
    const bool luminance = image_.desc.channels >= 3;
    for (std::size_t i = 0; i < count; ++i) {
      const float l = luminance ? 0.2126f * colours[0][i] + 0.7152f * colours[1][i] + 0.0722f * colours[2][i]
                                : colours[0][i];
      guide[i] = std::sqrt(l > 0.0f ? l : 0.0f);
    }

    std::vector<float>& q = q_;
    guidedFilter(guide, p, ew, eh, q);

    if (detail) {
      ColourPlanes& background = background_;
      std::vector<float>& support = support_;
      estimateBackgroundColor(maskD, coloursD, D.width(), D.height(), z.d4, H.x0 - D.x0, H.y0 - D.y0, ew, eh,
                              background, support, work_);
      recoverHairDetail(q, p, colours, background, support, guide, ew, eh, z.r, z.d0, work_, params_.detail,
                        params_.strandSoftness);
    }
    std::vector<double>& table = work_.table;
    // The same plane the filter and the decontamination use as scratch, so nothing stored in it
    // outlives the next of these calls.
    std::vector<float>& planeWork = work_.plane[0];

    if (z.smoothR > 0) {
      integralBoxMean(q, planeWork, ew, eh, z.smoothR, table);
      // The box mean is written to a separate plane, and the swap makes it the new q without a
      // copy. The old q left in planeWork is overwritten by the next mean.
      q.swap(planeWork);
    }

    // Hold the result near the input mask: far outside its soft zone q fades
    // to 0, deep inside it is lifted to 1.
    integralBoxMean(p, planeWork, ew, eh, 2 * z.r, table);
    // pb is the mean of the input mask over a window of 4r + 1 pixels. From 0.03 up q is kept in
    // full, at 0.015 it is halved. The lower bound starts at 0.85, reaches 0.5 at 0.91 and 1 at
    // 0.97, which closes holes the filter opened in solid areas.
    for (std::size_t i = 0; i < count; ++i) {
      const float pb = planeWork[i];
      q[i] = std::max(q[i] * smoothStep01(pb / 0.03f), smoothStep01((pb - 0.85f) / 0.12f));
    }

    // A positive shift grows the mask, a negative one shrinks it. It comes after the hold, which
    // would otherwise pull the moved edge back towards the input.
    if (z.shiftR > 0) erodeDilatePlane(q, ew, eh, z.shiftR, params_.shift > 0);

    writeMask(block, H, q);
    if (params_.decontaminate) {
      decontaminate(colours, q, ew, eh);
      writeColours(block, H, colours);
    }
  }

 private:
  // The guided filter with radius r on guide I and input p, windows weighted by
  // how well their linear fit explains p.
  void guidedFilter(const std::vector<float>& I, const std::vector<float>& p, int ew, int eh, std::vector<float>& q) {
    // Fits p = a * I + b in each window, then averages the fits of all windows that contain a
    // pixel. The two rounds of box means of radius r are why the halo includes 2r.
    const std::size_t count = I.size();
    const int r = sizes_.r;
    const float eps = params_.epsilon;
    std::vector<double>& table = work_.table;
    std::vector<float>& muI = work_.plane[0];
    std::vector<float>& muP = work_.plane[1];
    std::vector<float>& sII = work_.plane[2];
    std::vector<float>& sIp = work_.plane[3];
    std::vector<float>& spp = work_.plane[4];
    std::vector<float>& product = work_.plane[5];
    // This plane is filled by index before any box mean writes to it, so it has to get its size
    // here.
    fitPlane(product, count);
    integralBoxMean(I, muI, ew, eh, r, table);
    integralBoxMean(p, muP, ew, eh, r, table);
    for (std::size_t i = 0; i < count; ++i) product[i] = I[i] * I[i];
    integralBoxMean(product, sII, ew, eh, r, table);
    for (std::size_t i = 0; i < count; ++i) product[i] = I[i] * p[i];
    integralBoxMean(product, sIp, ew, eh, r, table);
    for (std::size_t i = 0; i < count; ++i) product[i] = p[i] * p[i];
    integralBoxMean(product, spp, ew, eh, r, table);

    // a·w, b·w and w per pixel, in the planes no longer needed.
    std::vector<float>& aw = sII;
    std::vector<float>& bw = sIp;
    std::vector<float>& weight = spp;
    for (std::size_t i = 0; i < count; ++i) {
      const float varI = sII[i] - muI[i] * muI[i];
      const float cov = sIp[i] - muI[i] * muP[i];
      // eps damps the slope where the guide is flat: varI = 0.01, cov = 0.008 and eps = 0.01 give
      // a = 0.4. With no variation at all a falls to 0 and b to the local mean of the mask.
      const float a = cov / (varI + eps);
      const float b = muP[i] - a * muI[i];
      // The mean squared error of the fit. With those numbers and a mask variance of 0.01 it is
      // 0.01 - 0.0064 + 0.0016 = 0.0052. Rounding can push a perfect fit slightly below 0, which
      // the max prevents from reaching the weight.
      const float e = std::max((spp[i] - muP[i] * muP[i]) - 2.0f * a * cov + a * a * varI, 0.0f);
      // The small constant bounds the weight at about 10000 for a perfect fit; an error of 0.0052
      // gives about 189. Windows that explain the mask well therefore dominate the average.
      const float w = 1.0f / (e + 0.0001f);
      aw[i] = a * w;
      bw[i] = b * w;
      weight[i] = w;
    }
    std::vector<float>& W = muI;
    std::vector<float>& A = muP;
    integralBoxMean(weight, W, ew, eh, r, table);
    integralBoxMean(aw, A, ew, eh, r, table);
    integralBoxMean(bw, product, ew, eh, r, table);
    fitPlane(q, count);
    // Dividing by the mean weight turns both sums into weighted averages. The clamp is needed
    // because a linear fit can leave the range 0 to 1 next to strong brightness changes.
    for (std::size_t i = 0; i < count; ++i) q[i] = clamp01(product[i] / W[i] + A[i] / W[i] * I[i]);
  }

  // The colours with the background removed from the edge pixels, in place.
  void decontaminate(ColourPlanes& colours, const std::vector<float>& q, int ew, int eh) {
    // Estimates a local foreground colour as the mean weighted by q, and a local background colour
    // as the mean weighted by 1 - q. wf and wb hold the sums of weights and are the same for every
    // channel, so they are computed once.
    const std::size_t count = q.size();
    const int r = sizes_.r;
    std::vector<double>& table = work_.table;
    std::vector<float>& wf = work_.plane[0];
    std::vector<float>& wb = work_.plane[1];
    std::vector<float>& fn = work_.plane[2];
    std::vector<float>& bn = work_.plane[3];
    std::vector<float>& product = work_.plane[4];
    fitPlane(product, count);
    integralBoxMean(q, wf, ew, eh, r, table);
    for (std::size_t i = 0; i < count; ++i) product[i] = 1.0f - q[i];
    integralBoxMean(product, wb, ew, eh, r, table);
    // Only channels the image really has are treated; the repeated planes of a one or two channel
    // image are not written out.
    const auto planes = static_cast<std::size_t>(std::min(image_.desc.channels, 3));
    for (std::size_t c = 0; c < planes; ++c) {
      std::vector<float>& C = colours[c];
      for (std::size_t i = 0; i < count; ++i) product[i] = C[i] * q[i];
      integralBoxMean(product, fn, ew, eh, r, table);
      for (std::size_t i = 0; i < count; ++i) product[i] = C[i] * (1.0f - q[i]);
      integralBoxMean(product, bn, ew, eh, r, table);
      for (std::size_t i = 0; i < count; ++i) {
        const float qi = q[i];
        // Pixels that are almost fully background keep their colour, and no division by a
        // vanishing foreground weight takes place.
        if (qi < 0.01f || wf[i] < 0.0001f) continue;
        const float cc = C[i];
        // With no background nearby, the pixel's own colour stands in for it.
        const float bc = wb[i] > 0.0001f ? bn[i] / wb[i] : cc;
        const float fc = fn[i] / wf[i];
        // Takes the foreground estimate and adds back the part of the pixel the blend of both
        // estimates does not explain. With q = 0.5, cc = 0.7, fc = 0.8 and bc = 0.4 the rest is
        // 0.7 - 0.4 - 0.2 = 0.1 and the result 0.8 + 0.05 = 0.85. At q = 1 the pixel comes out
        // unchanged.
        C[i] = std::max(fc + qi * ((cc - qi * fc) - (1.0f - qi) * bc), 0.0f);
      }
    }
  }

  // Visits the tiles inside the block with the pixel span each covers.
  template <class Fn>
  void forTiles(const Rect& block, Fn fn) {
    // Block coordinates are never negative, so the division finds the tile holding the corner. A
    // block that starts or ends inside a tile gets a span cut to its own pixels.
    for (int ty = block.y0 / core::kTileSize; ty * core::kTileSize < block.y1; ++ty) {
      for (int tx = block.x0 / core::kTileSize; tx * core::kTileSize < block.x1; ++tx) {
        const Rect span{std::max(tx * core::kTileSize, block.x0), std::max(ty * core::kTileSize, block.y0),
                        std::min((tx + 1) * core::kTileSize, block.x1), std::min((ty + 1) * core::kTileSize, block.y1)};
        fn(tx, ty, span);
      }
    }
  }

  // (q, q, q, 1) into the mask's tiles inside the block; q covers `plane`.
  void writeMask(const Rect& block, const Rect& plane, const std::vector<float>& q) {
    // `plane` tells which rectangle q was computed over: the block itself when it is inactive, the
    // grown rectangle when active. Its corner is subtracted to find the row, and the halo pixels
    // are left behind.
    const auto wide = static_cast<std::size_t>(plane.width());
    forTiles(block, [&](int tx, int ty, const Rect& span) {
      float* data = result_.mask.mutableTile(tx, ty)->mutableData();
      for (int y = span.y0; y < span.y1; ++y) {
        const float* from = q.data() + static_cast<std::size_t>(y - plane.y0) * wide +
                            static_cast<std::size_t>(span.x0 - plane.x0);
        float* to = data + (static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize +
                            static_cast<std::size_t>(span.x0 % core::kTileSize)) *
                               4;
        for (std::size_t i = 0; i < static_cast<std::size_t>(span.width()); ++i) {
          to[i * 4] = from[i];
          to[i * 4 + 1] = from[i];
          to[i * 4 + 2] = from[i];
          to[i * 4 + 3] = 1.0f;
        }
      }
    });
  }

  // The decontaminated colour planes (over `plane`) into the colour image's
  // tiles inside the block; channels past the third from the image.
  void writeColours(const Rect& block, const Rect& plane, const ColourPlanes& colours) {
    const auto wide = static_cast<std::size_t>(plane.width());
    const int channels = image_.desc.channels;
    const auto stride = static_cast<std::size_t>(channels);
    const auto planes = static_cast<std::size_t>(std::min(channels, 3));
    forTiles(block, [&](int tx, int ty, const Rect& span) {
      const float* in = image_.tile(tx, ty)->data;
      float* data = result_.colors.mutableTile(tx, ty)->mutableData();
      for (int y = span.y0; y < span.y1; ++y) {
        const std::size_t from = static_cast<std::size_t>(y - plane.y0) * wide +
                                 static_cast<std::size_t>(span.x0 - plane.x0);
        const std::size_t at = (static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize +
                                static_cast<std::size_t>(span.x0 % core::kTileSize)) *
                               stride;
        for (std::size_t i = 0; i < static_cast<std::size_t>(span.width()); ++i) {
          for (std::size_t c = 0; c < planes; ++c) data[at + i * stride + c] = colours[c][from + i];
          // Image and colour result have the same descriptor, so one index addresses the same
          // sample in both tiles.
          for (std::size_t c = planes; c < stride; ++c) data[at + i * stride + c] = in[at + i * stride + c];
        }
      }
    });
  }

  // An untouched block's colours are the image's: its tiles are shared.
  void shareColourTiles(const Rect& block) {
    const auto across = static_cast<std::size_t>(image_.tilesAcross());
    forTiles(block, [&](int tx, int ty, const Rect&) {
      const std::size_t i = static_cast<std::size_t>(ty) * across + static_cast<std::size_t>(tx);
      // Replaces the entry of the whole tile, not just the block's pixels. A tile must therefore
      // belong to one block only, which means block sizes that are multiples of the tile size.
      result_.colors.tiles[i] = image_.tiles[i];
    });
  }

  // Held by reference, so image, sampler, parameters, sizes and result must outlive the refiner.
  // In refineMaskGuidedInBlocks they all outlive the shelf.
  const core::ImageBuffer& image_;
  const MaskSampler& sampler_;
  const GuidedRefineParams& params_;
  const GuidedRefineSizes& sizes_;
  GuidedRefineResult& result_;
  std::vector<float> p_, maskD_, guide_, q_, support_;
  ColourPlanes colours_, coloursD_, background_;
  HairDetailPlanes work_;  // also the box means of the filter and the decontamination
};

}  // namespace

MaskSampler::MaskSampler(const core::ImageBuffer& source, std::uint32_t targetWidth, std::uint32_t targetHeight)
    : mask(&source),
      width(targetWidth),
      height(targetHeight),
      sameSize(static_cast<std::int64_t>(source.desc.width) == static_cast<std::int64_t>(targetWidth) &&
               static_cast<std::int64_t>(source.desc.height) == static_cast<std::int64_t>(targetHeight)),
      srcWidth(source.desc.width),
      srcHeight(source.desc.height) {
  // A mask of equal size is read through the stored pointer, so the source must outlive the
  // sampler. For other sizes channel 0 is unpacked once into `plane`, which spares each
  // interpolated sample four tile lookups.
  if (sameSize) return;
  const Rect all{0, 0, srcWidth, srcHeight};
  plane.resize(all.count());
  // A second sampler with the mask's own size always takes the sameSize path, so this constructor
  // nests only one level deep.
  MaskSampler direct(source, static_cast<std::uint32_t>(srcWidth), static_cast<std::uint32_t>(srcHeight));
  sampleRect(direct, all, plane.data());
}

float MaskSampler::sample(int x, int y) const {
  if (sameSize) return mask->pixel(x, y, 0);
  // Aligns pixel centres. From 100 to 200 columns, x = 3 gives 3.5 * 100 / 200 - 0.5 = 1.25, a
  // blend of columns 1 and 2.
  const float fx = (static_cast<float>(x) + 0.5f) * static_cast<float>(srcWidth) / static_cast<float>(width) - 0.5f;
  const float fy = (static_cast<float>(y) + 0.5f) * static_cast<float>(srcHeight) / static_cast<float>(height) - 0.5f;
  const float x0f = std::floor(fx);
  const float y0f = std::floor(fy);
  const float tx = fx - x0f;
  const float ty = fy - y0f;
  const int x0 = static_cast<int>(x0f);
  const int y0 = static_cast<int>(y0f);
  // The indices are clamped and not the position: at fx = -0.25 the floor is -1, both columns
  // become 0, and the weights mix the border sample with itself.
  const auto column = [this](int v) { return static_cast<std::size_t>(std::clamp(v, 0, srcWidth - 1)); };
  const auto row = [this](int v) { return static_cast<std::size_t>(std::clamp(v, 0, srcHeight - 1)) * static_cast<std::size_t>(srcWidth); };
  const float* r0 = plane.data() + row(y0);
  const float* r1 = plane.data() + row(y0 + 1);
  const std::size_t c0 = column(x0);
  const std::size_t c1 = column(x0 + 1);
  return (1.0f - ty) * ((1.0f - tx) * r0[c0] + tx * r0[c1]) + ty * ((1.0f - tx) * r1[c0] + tx * r1[c1]);
}

GuidedRefineSizes guidedRefineSizes(const GuidedRefineParams& params) {
  GuidedRefineSizes z;
  z.r = limitedSize(std::max<std::int64_t>(params.radius, 1));
  z.smoothR = limitedSize(std::max<std::int64_t>(params.smooth, 0));
  // Only the distance matters for the halo; active() takes the direction from the sign of
  // params.shift.
  z.shiftR = limitedSize(std::llabs(static_cast<long long>(params.shift)));
  z.decR = params.decontaminate ? z.r : 0;
  // Five times the radius, held between 16 and 64: r = 2 gives 16, r = 8 gives 40, r = 20 gives
  // 64. Capping r first keeps the product small. d4 then follows as 32, 80 and 96.
  z.d0 = std::min(std::max(5 * std::min(z.r, 64), 16), 64);
  z.d4 = std::min(2 * z.d0, 96);
  const bool detail = params.detail > 0.0f;
  // The filter needs 2r. The detail stage needs d0, plus 4 with strand softness, and the larger of
  // the two counts: for r = 8 that is 16 without detail, 40 with it and 44 with softness too.
  z.extra = detail ? std::max(2 * z.r, z.d0 + (params.strandSoftness > 0.0f ? 4 : 0)) : 2 * z.r;
  // The reaches add up because each stage reads the output of the one before. Shift 3, smooth 2, r
  // = 8 with decontamination and no detail give 3 + 2 + 8 + 16 = 29. A new stage that reads
  // neighbours has to add its own reach here.
  z.halo = z.shiftR + z.smoothR + z.decR + z.extra;
  z.haloDetail = detail ? z.halo + z.d4 : z.halo;
  return z;
}

void erodeDilatePlane(std::vector<float>& plane, int w, int h, int radius, bool dilate) {
  if (radius < 1 || w < 1 || h < 1) return;
  const auto wide = static_cast<std::size_t>(w);
  // The square window is split into a pass over the rows and one over the columns, which gives the
  // same extreme as scanning the full square. `temp` holds the row results the column pass reads.
  // Where the window leaves the plane, only the samples inside count.
  std::vector<float> temp(plane.size());
  std::vector<float> line;
  std::vector<float> padded;
  std::vector<float> prefix;
  std::vector<float> suffix;
  line.resize(wide);
  for (std::size_t y = 0; y < static_cast<std::size_t>(h); ++y) {
    std::copy(plane.begin() + static_cast<std::ptrdiff_t>(y * wide),
              plane.begin() + static_cast<std::ptrdiff_t>((y + 1) * wide), line.begin());
    slidingExtreme(line, radius, dilate, padded, prefix, suffix);
    std::copy(line.begin(), line.end(), temp.begin() + static_cast<std::ptrdiff_t>(y * wide));
  }
  line.resize(static_cast<std::size_t>(h));
  for (std::size_t x = 0; x < wide; ++x) {
    for (std::size_t y = 0; y < static_cast<std::size_t>(h); ++y) line[y] = temp[y * wide + x];
    slidingExtreme(line, radius, dilate, padded, prefix, suffix);
    for (std::size_t y = 0; y < static_cast<std::size_t>(h); ++y) plane[y * wide + x] = line[y];
  }
}

GuidedRefineResult refineMaskGuided(runtime::EvalContext& ctx, const core::ImageBuffer& image,
                                    const core::ImageBuffer& mask, const GuidedRefineParams& params) {
  return refineMaskGuidedInBlocks(ctx, image, mask, params, kBlockSize);
}

GuidedRefineResult refineMaskGuidedInBlocks(runtime::EvalContext& ctx, const core::ImageBuffer& image,
                                            const core::ImageBuffer& mask, const GuidedRefineParams& params,
                                            int blockSize) {
  // Expects a blockSize of at least 1. result.colors is set up only when decontamination is on and
  // otherwise stays as constructed.
  const GuidedRefineSizes sizes = guidedRefineSizes(params);
  const int width = image.desc.width;
  const int height = image.desc.height;
  const int bs = blockSize;

  GuidedRefineResult result;
  core::ImageDesc maskDesc;
  maskDesc.width = width;
  maskDesc.height = height;
  maskDesc.channels = 4;
  result.mask = core::ImageBuffer(maskDesc, ctx.bufferPool());
  if (params.decontaminate) {
    result.colors = core::ImageBuffer(image.desc, ctx.bufferPool());
    result.colors.desc = image.desc;
  }

  const MaskSampler sampler(mask, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));

  // Rounded up, so a remainder gets its own block: 1000 columns in blocks of 512 make two, the
  // second cut to 512-1000 by blockRect.
  const int blocksX = (width + bs - 1) / bs;
  const int blocksY = (height + bs - 1) / bs;
  const auto blockCount = static_cast<std::size_t>(blocksX) * static_cast<std::size_t>(blocksY);
  const auto blockRect = [&](std::size_t i) {
    const int bx = static_cast<int>(i % static_cast<std::size_t>(blocksX));
    const int by = static_cast<int>(i / static_cast<std::size_t>(blocksX));
    return Rect{bx * bs, by * bs, std::min(bx * bs + bs, width), std::min(by * bs + bs, height)};
  };

  // The edge pixels of each block: where the mask is soft, or steps by almost
  // the full range to its right or lower neighbour.
  std::vector<EdgeBox> boxes(blockCount);
  if (sampler.sameSize) {
    ctx.parallelFor(blockCount, [&](std::size_t begin, std::size_t end) {
      std::vector<float> m;
      for (std::size_t i = begin; i < end; ++i) {
        const Rect block = blockRect(i);
        // One column and one row more than the block, because each pixel is compared with its
        // right and lower neighbour, which may belong to the next block.
        const Rect read{block.x0, block.y0, std::min(block.x1 + 1, width), std::min(block.y1 + 1, height)};
        m.resize(read.count());
        sampleRect(sampler, read, m.data());
        const auto wide = static_cast<std::size_t>(read.width());
        EdgeBox box;
        for (int y = block.y0; y < block.y1; ++y) {
          const std::size_t row = static_cast<std::size_t>(y - read.y0) * wide;
          const bool below = y + 1 < height;
          for (int x = block.x0; x < block.x1; ++x) {
            const std::size_t at = row + static_cast<std::size_t>(x - read.x0);
            const float v = m[at];
            // A hard step from 0.005 to 0.995 has no soft pixel on either side and is found only
            // by the difference of 0.99. The border tests come before the neighbour reads, so the
            // last column and row do not read past the samples.
            const bool edge = (v > 0.01f && v < 0.99f) || (x + 1 < width && std::fabs(m[at + 1] - v) > 0.98f) ||
                              (below && std::fabs(m[at + wide] - v) > 0.98f);
            if (edge) box.add(x, y, x, y);
          }
        }
        // Each index is written by the one chunk that owns it, so the boxes need no lock.
        boxes[i] = box;
      }
    });
  } else {
    // Cells between mask samples: a cell with a transition widens the boxes
    // of every block its image rectangle overlaps.
    const int sw = sampler.srcWidth;
    const int sh = sampler.srcHeight;
    const auto value = [&](int sx, int sy) {
      return sampler.plane[static_cast<std::size_t>(std::clamp(sy, 0, sh - 1)) * static_cast<std::size_t>(sw) +
                           static_cast<std::size_t>(std::clamp(sx, 0, sw - 1))];
    };
    // The inclusive range of image pixels between the centres of samples s and s + 1, widened by a
    // pixel or so against rounding. From 100 to 200 columns, s = 10 lies between 20.5 and 22.5 and
    // gives 19 to 24. The bound of 1 before the subtraction keeps `lo` from going below 0.
    const auto covered = [](int s, int image, int source, int& lo, int& hi) {
      const double scale = static_cast<double>(image) / static_cast<double>(source);
      lo = static_cast<int>(std::max(std::floor((s + 0.5) * scale - 0.5), 1.0)) - 1;
      hi = static_cast<int>(std::min(std::ceil((s + 1.5) * scale - 0.5) + 1.0, static_cast<double>(image - 1)));
    };
    // Starts at -1 so that pixels in front of the first sample centre belong to a cell too.
    // value() clamps its indices, which repeats the border samples there.
    for (int sy = -1; sy < sh; ++sy) {
      int y0 = 0;
      int y1 = 0;
      covered(sy, height, sh, y0, y1);
      for (int sx = -1; sx < sw; ++sx) {
        // fmin and fmax return the other operand for a NaN, so the comparison starts from a finite
        // number. A NaN among the other three corners fails both tests and is passed over.
        const float first = std::fmax(std::fmin(value(sx, sy), 1e30f), -1e30f);
        float lo = first;
        float hi = first;
        for (const float v : {value(sx + 1, sy), value(sx, sy + 1), value(sx + 1, sy + 1)}) {
          if (v < lo) lo = v;
          if (v > hi) hi = v;
        }
        // Interpolated values stay between the corners' extremes, so a cell is flat only if all
        // corners are at least 0.99 or all at most 0.01. A jump from 0 to 1 has lo = 0 and hi = 1
        // and counts as an edge.
        if (!(lo < 0.99f && hi > 0.01f)) continue;
        int x0 = 0;
        int x1 = 0;
        covered(sx, width, sw, x0, x1);
        if (x1 < x0 || y1 < y0) continue;
        for (int by = y0 / bs; by <= y1 / bs; ++by) {
          for (int bx = x0 / bs; bx <= x1 / bs; ++bx) {
            boxes[static_cast<std::size_t>(by) * static_cast<std::size_t>(blocksX) + static_cast<std::size_t>(bx)]
                .add(std::max(x0, bx * bs), std::max(y0, by * bs), std::min(x1, bx * bs + bs - 1),
                     std::min(y1, by * bs + bs - 1));
          }
        }
      }
    }
  }

  // Blocks an edge pixel reaches through the halo.
  const int halo = sizes.halo;
  // How many blocks away an edge can still matter, rounded up: a halo of 29 with blocks of 512
  // gives 1, a halo of 600 gives 2. The sum is made in 64 bits so that large values cannot
  // overflow.
  const int reach = static_cast<int>((static_cast<std::int64_t>(halo) + bs - 1) / bs);
  std::vector<std::uint8_t> active(blockCount, 0);
  for (int by = 0; by < blocksY; ++by) {
    for (int bx = 0; bx < blocksX; ++bx) {
      const std::int64_t left = std::max<std::int64_t>(static_cast<std::int64_t>(bx) * bs - halo, 0);
      const std::int64_t right = static_cast<std::int64_t>(bx + 1) * bs + halo;
      const std::int64_t top = static_cast<std::int64_t>(by) * bs - halo;
      const std::int64_t bottom = static_cast<std::int64_t>(by + 1) * bs + halo;
      bool reached = false;
      for (int ny = std::max(by - reach, 0); ny <= std::min(by + reach, blocksY - 1) && !reached; ++ny) {
        for (int nx = std::max(bx - reach, 0); nx <= std::min(bx + reach, blocksX - 1) && !reached; ++nx) {
          const EdgeBox& box = boxes[static_cast<std::size_t>(ny) * static_cast<std::size_t>(blocksX) +
                                     static_cast<std::size_t>(nx)];
          // The box corners are inclusive while right and bottom are exclusive, hence the mix of
          // <= and <. For the block 512-1024 and a halo of 29, a box ending at column 483 reaches
          // it and one ending at 482 does not. A box may overlap where it has no edge pixel
          // itself, which costs time but changes no rule.
          reached = !box.empty() && left <= box.maxX && box.minX < right && top <= box.maxY && box.minY < bottom;
        }
      }
      active[static_cast<std::size_t>(by) * static_cast<std::size_t>(blocksX) + static_cast<std::size_t>(bx)] =
          reached ? 1 : 0;
    }
  }

  // Refiners (with their planes) go back to a shelf after each chunk, so the
  // next chunk on any worker finds its planes already taken from memory.
  std::mutex shelfLock;
  // The lock is held only while a refiner is taken or put back, never during the work. A new one
  // is built only when the shelf is empty, so their number stays at that of the chunks running at
  // once.
  std::vector<std::unique_ptr<BlockRefiner>> shelf;
  std::atomic<bool> cancelled{false};
  std::atomic<std::size_t> done{0};
  ctx.parallelFor(blockCount, [&](std::size_t begin, std::size_t end) {
    std::unique_ptr<BlockRefiner> refiner;
    {
      const std::lock_guard<std::mutex> hold(shelfLock);
      if (!shelf.empty()) {
        refiner = std::move(shelf.back());
        shelf.pop_back();
      }
    }
    if (!refiner) refiner = std::make_unique<BlockRefiner>(image, sampler, params, sizes, result);
    for (std::size_t i = begin; i < end; ++i) {
      // Checked before each block, so a started block is always finished. The break still passes
      // through the code below that returns the refiner to the shelf.
      if (ctx.isCancelled()) {
        cancelled.store(true, std::memory_order_release);
        break;
      }
      if (active[i] != 0) {
        refiner->active(blockRect(i));
      } else {
        refiner->inactive(blockRect(i));
      }
      // Counted only after the block is written. Relaxed order is enough, as the count is compared
      // only after the loop has returned and guards no other data.
      done.fetch_add(1, std::memory_order_relaxed);
    }
    const std::lock_guard<std::mutex> hold(shelfLock);
    shelf.push_back(std::move(refiner));
  });
  // A cancelled loop may skip whole chunks without calling the body: a block
  // left out counts as cancellation too.
  result.cancelled = cancelled.load(std::memory_order_acquire) || done.load() != blockCount;
  return result;
}

}  // namespace velto::nodes::detail
