// Throughput of the colour-space converter per megapixel, forward and back, for
// the perceptual spaces the colour nodes use most, and the sRGB -> Lab
// conversion side by side with a Little CMS float transform.
#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/color/color_space.h"


namespace {

using velto::nodes::detail::ColorSpaceConverter;
using velto::nodes::detail::ColorSpaceSettings;

// 1,048,576 pixels, or 3,145,728 floats in each three-channel buffer.
constexpr std::size_t kPixels = 1 << 20;

// The fixed seed gives each process the same pixels, with components from 0 up to but not
// including 1. They are generated on the first call, which the benchmarks below make before their
// timed loops.
std::vector<float> const& linearRgb() {
  static std::vector<float> const pixels = [] {
    std::vector<float> v(kPixels * 3);
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    for (float& x : v) x = dist(rng);
    return v;
  }();
  return pixels;
}

// Call this after the timed loop, when iterations() has its final value. Megapixels here are
// millions, not 2^20: 100 iterations count as 104.8576 MP, which kIsRate then divides by the
// measured time.
void setCounters(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kPixels));
  state.counters["MP/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(kPixels) / 1e6,
      benchmark::Counter::kIsRate);
}

// The argument is the converter's space number. The converter and the output buffer are made
// before the loop, so only the per-pixel calls are timed; DoNotOptimize keeps the compiler from
// dropping results that nobody reads.
void BM_Forward(benchmark::State& state) {
  ColorSpaceConverter const converter(static_cast<std::uint32_t>(state.range(0)), ColorSpaceSettings{});
  std::vector<float> const& in = linearRgb();
  std::vector<float> out(in.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < kPixels; ++i) converter.fromLinearRgb(&in[i * 3], &out[i * 3]);
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state);
}

// The input is first converted forward with the same converter, untimed, so that the inverse gets
// coordinates that really belong to the space under test rather than arbitrary numbers.
void BM_Inverse(benchmark::State& state) {
  ColorSpaceConverter const converter(static_cast<std::uint32_t>(state.range(0)), ColorSpaceSettings{});
  std::vector<float> const& rgb = linearRgb();
  std::vector<float> coords(rgb.size());
  for (std::size_t i = 0; i < kPixels; ++i) converter.fromLinearRgb(&rgb[i * 3], &coords[i * 3]);
  std::vector<float> out(rgb.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < kPixels; ++i) converter.toLinearRgb(&coords[i * 3], &out[i * 3]);
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state);
}

// 6 OKLab, 4 CIE Lab, 8 JzAzBz, 10 CAM16-UCS.
BENCHMARK(BM_Forward)->Arg(6)->Arg(4)->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond);
// The same spaces in the same order as the forward rows, so the two directions can be compared
// line by line.
BENCHMARK(BM_Inverse)->Arg(6)->Arg(4)->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond);

// Linear sRGB (Rec.709 primaries, D65, gamma 1) to CIE Lab D50, as the converter's
// space 4 does it, next to one Little CMS float transform; both on one thread.
void registerLcmsRows() {
  // Profiles, transform, converter and output buffers are all set up in this factory; the two
  // closures only convert, and their shared pointers keep what they use alive.
  velto::bench::comparePair("LinearSrgbToLab/vsLcms", "cmsDoTransform, float", velto::bench::kNoGoal, [] {
    cmsCIExyY const white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE const primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    // A gamma of 1.0 is the identity curve, which makes the RGB profile linear. All three channels
    // point to this one curve, so it is freed once.
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {linear, linear, linear};
    cmsHPROFILE rgb = cmsCreateRGBProfile(&white, &primaries, curves);
    // A null white point makes Little CMS use D50.
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    // A transform handle is a plain void pointer, so the shared pointer needs its own deleter. The
    // profiles may be closed once the transform exists, but not before.
    std::shared_ptr<void> transform(
        cmsCreateTransform(rgb, TYPE_RGB_FLT, lab, TYPE_Lab_FLT, INTENT_RELATIVE_COLORIMETRIC, 0),
        [](void* t) { cmsDeleteTransform(t); });
    cmsCloseProfile(lab);
    cmsCloseProfile(rgb);
    cmsFreeToneCurve(linear);
    auto ours = std::make_shared<std::vector<float>>(linearRgb().size());
    auto theirs = std::make_shared<std::vector<float>>(linearRgb().size());
    auto converter = std::make_shared<ColorSpaceConverter const>(4u, ColorSpaceSettings{});
    return velto::bench::Pair{{"velto",
                               [ours, converter] {
                                 std::vector<float> const& in = linearRgb();
                                 // Three floats per pixel: pixel 2 reads and writes floats 6 to 8.
                                 for (std::size_t i = 0; i < kPixels; ++i) {
                                   converter->fromLinearRgb(&in[i * 3], &(*ours)[i * 3]);
                                 }
                                 benchmark::DoNotOptimize(ours->data());
                               }},
                              {"lcms", [theirs, transform] {
                                 // The size counts pixels, not floats or bytes; passing the
                                 // vector's size would run to three times the buffer's length.
                                 cmsDoTransform(transform.get(), linearRgb().data(), theirs->data(),
                                                static_cast<cmsUInt32Number>(kPixels));
                                 benchmark::DoNotOptimize(theirs->data());
                               }}};
  });
}

}  // namespace

int main(int argc, char** argv) {
  // The BENCHMARK rows register themselves before main starts, but this comparison has to be added
  // by hand before the run.
  registerLcmsRows();
  return velto::bench::runBenchmarks(argc, argv);
}
