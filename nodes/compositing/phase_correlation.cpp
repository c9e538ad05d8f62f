/*
 * Finds the whole-pixel translation between two planes by phase correlation on 256 x 256 copies.
 * estimatePhaseCorrelationShift checks the sizes, resamples and transforms the planes one after
 * the other through one scratch buffer, then transforms the normalised cross-spectrum back into a
 * surface whose highest point marks the shift. tapFor supplies the bilinear positions for the
 * resampling, and wrapOffset gives the peak's grid index a sign before it is scaled to input
 * pixels. No state outlives a call.
 */
#include "nodes/compositing/phase_correlation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/fft.h"

namespace velto::nodes::detail {

namespace {

constexpr int kGrid = 256;
constexpr std::size_t kBins = static_cast<std::size_t>(kGrid) * kGrid;

struct Tap {
  int i0 = 0;
  int i1 = 0;
  double f = 0.0;
};

// Maps the centre of grid cell i to a side of n samples: for n = 512 and i = 0, 0.5 * 2 - 0.5 =
// 0.5, so samples 0 and 1 are mixed half and half. The clamp and the min keep both indices valid,
// even for n = 1.
Tap tapFor(int i, int n) {
  const double s = std::clamp((static_cast<double>(i) + 0.5) * (static_cast<double>(n) / kGrid) - 0.5, 0.0,
                              static_cast<double>(n - 1));
  Tap tap;
  tap.i0 = static_cast<int>(std::floor(s));
  tap.f = s - tap.i0;
  tap.i1 = std::min(n - 1, tap.i0 + 1);
  return tap;
}

// A peak position on the 256 grid as a signed offset in -127 .. 128.
int wrapOffset(int p) { return p <= kGrid / 2 ? p : p - kGrid; }

}  // namespace

void resamplePlane256(std::vector<float>& out, const float* plane, int width, int height) {
  out.assign(kBins, 0.0f);
  if (plane == nullptr || width < 1 || height < 1) return;
  Tap columns[kGrid];
  for (int i = 0; i < kGrid; ++i) columns[i] = tapFor(i, width);
  const auto w = static_cast<std::size_t>(width);
  for (int j = 0; j < kGrid; ++j) {
    const Tap row = tapFor(j, height);
    const float* r0 = plane + static_cast<std::size_t>(row.i0) * w;
    const float* r1 = plane + static_cast<std::size_t>(row.i1) * w;
    float* to = out.data() + static_cast<std::size_t>(j) * kGrid;
    for (int i = 0; i < kGrid; ++i) {
      const Tap& c = columns[i];
      const double top = (1.0 - c.f) * r0[c.i0] + c.f * r0[c.i1];
      const double bottom = (1.0 - c.f) * r1[c.i0] + c.f * r1[c.i1];
      to[i] = static_cast<float>(top * (1.0 - row.f) + row.f * bottom);
    }
  }
}

std::optional<std::pair<int, int>> estimatePhaseCorrelationShift(const std::vector<float>& reference,
                                                                 const std::vector<float>& moving, int width,
                                                                 int height) {
  if (width < 1 || height < 1) return std::nullopt;
  const std::uint64_t count = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (reference.size() != count || moving.size() != count) return std::nullopt;

  std::vector<float> plane;
  core::Spectrum2d a;
  core::Spectrum2d b;
  resamplePlane256(plane, reference.data(), width, height);
  core::fft2dForward(a, plane.data(), kGrid, kGrid);
  resamplePlane256(plane, moving.data(), width, height);
  core::fft2dForward(b, plane.data(), kGrid, kGrid);

  // The normalised cross-power spectrum A * conj(B); the constant keeps a
  // vanishing product at 0 instead of dividing by zero.
  core::Spectrum2d r;
  r.paddedWidth = kGrid;
  r.paddedHeight = kGrid;
  r.width = kGrid;
  r.height = kGrid;
  r.re.resize(kBins);
  r.im.resize(kBins);
  for (std::size_t i = 0; i < kBins; ++i) {
    const double are = a.re[i];
    const double aim = a.im[i];
    const double bre = b.re[i];
    const double bim = b.im[i];
    const double p = are * bre + aim * bim;
    const double q = aim * bre - are * bim;
    const double m = std::sqrt(p * p + q * q) + 1e-9;
    // Dividing by the magnitude leaves the phase, so strong frequencies don't outweigh weak ones
    // and a pure shift gives a sharp peak.
    r.re[i] = static_cast<float>(p / m);
    r.im[i] = static_cast<float>(q / m);
  }
  std::vector<float> surface(kBins);
  core::fft2dInverse(r, surface.data());

  // Of equal maxima the first in row-major order wins.
  std::size_t peak = 0;
  for (std::size_t i = 1; i < kBins; ++i) {
    if (surface[i] > surface[peak]) peak = i;
  }
  const int px = wrapOffset(static_cast<int>(peak % kGrid));
  const int py = wrapOffset(static_cast<int>(peak / kGrid));
  const double sx = static_cast<double>(width) / kGrid;
  const double sy = static_cast<double>(height) / kGrid;
  // The peak lies opposite to the shift, hence the minus. For a width of 1024 and content moved by
  // +8 pixels, the peak is at 254, wrapOffset gives -2, and 2 * 4 = 8.
  const int dx = static_cast<int>(std::round(-px * sx));
  const int dy = static_cast<int>(std::round(-py * sy));
  return std::pair<int, int>{dx, dy};
}

}  // namespace velto::nodes::detail
