// Host pixel conversion of the C API on a 6000 x 4000 picture: sRGB RGBA8 and
// RGB16 host pixels into the four-channel linear working image and back, next
// to Little CMS converting the same pixels between the sRGB profile and the
// linear working profile, split into row bands on the same workers.

#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "capi/host_pixels.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr std::size_t kPixels = static_cast<std::size_t>(kWidth) * kHeight;

struct Layout {
  int channels;
  int depth;
};
constexpr Layout kRgba8{4, 8};
constexpr Layout kRgb16{3, 16};

velto::bench::BenchContext& context() {
  static velto::bench::BenchContext ctx;
  return ctx;
}

std::vector<std::uint8_t> const& hostBytes(Layout layout) {
  static std::map<int, std::vector<std::uint8_t>> cache;
  std::vector<std::uint8_t>& bytes = cache[layout.depth];
  if (bytes.empty()) {
    bytes.resize(kPixels * static_cast<std::size_t>(layout.channels * layout.depth / 8));
    std::mt19937 rng(5);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  }
  return bytes;
}

velto_image hostImage(Layout layout) {
  auto& bytes = const_cast<std::vector<std::uint8_t>&>(hostBytes(layout));
  velto_image in{};
  in.width = kWidth;
  in.height = kHeight;
  in.channels = layout.channels;
  in.depth = layout.depth;
  in.profile.kind = VELTO_PROFILE_SRGB;
  in.data = bytes.data();
  in.data_size = bytes.size();
  return in;
}

cmsHPROFILE linearWorkingProfile() {
  cmsCIExyY const white{0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE const primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  return profile;
}

// sRGB host format <-> linear float with the working space's layout. Without
// the one-pixel cache, so that threads can share the transform.
std::shared_ptr<void> lcmsTransform(Layout layout, bool toLinear) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE linear = linearWorkingProfile();
  cmsUInt32Number const host = layout.channels == 4 ? TYPE_RGBA_8 : TYPE_RGB_16;
  cmsUInt32Number const working = layout.channels == 4 ? TYPE_RGBA_FLT : TYPE_RGB_FLT;
  cmsUInt32Number const flags = cmsFLAGS_COPY_ALPHA | cmsFLAGS_NOCACHE;
  cmsHTRANSFORM t = toLinear ? cmsCreateTransform(srgb, host, linear, working, INTENT_RELATIVE_COLORIMETRIC, flags)
                             : cmsCreateTransform(linear, working, srgb, host, INTENT_RELATIVE_COLORIMETRIC, flags);
  cmsCloseProfile(srgb);
  cmsCloseProfile(linear);
  if (t == nullptr) throw std::runtime_error("Little CMS transform not created");
  return std::shared_ptr<void>(t, [](void* p) { cmsDeleteTransform(p); });
}

// The transform over row bands on the same workers as ours: Little CMS itself
// runs on the calling thread only, so a user with many pixels splits them.
void lcmsParallel(void* transform, void const* from, std::size_t fromRowBytes, void* to, std::size_t toRowBytes) {
  context().parallelFor(kHeight, [&](std::size_t begin, std::size_t end) {
    cmsDoTransform(transform, static_cast<char const*>(from) + begin * fromRowBytes,
                   static_cast<char*>(to) + begin * toRowBytes, static_cast<cmsUInt32Number>((end - begin) * kWidth));
  });
}

std::size_t hostRowBytes(Layout layout) { return static_cast<std::size_t>(kWidth) * layout.channels * layout.depth / 8; }
std::size_t floatRowBytes(Layout layout) { return static_cast<std::size_t>(kWidth) * layout.channels * sizeof(float); }

// Host pixels into a linear image from a pool with the engine's cap.
velto::bench::Pair toLinear(Layout layout) {
  auto out = std::make_shared<std::vector<float>>(kPixels * static_cast<std::size_t>(layout.channels), 0.5f);
  auto t = lcmsTransform(layout, true);
  return {{"velto",
           [layout] {
             velto::core::ImageBuffer image =
                 velto::capi::hostImageToLinear(hostImage(layout), {}, context().pool, &context().jobs);
             benchmark::DoNotOptimize(image.tiles.data());
           }},
          {"lcms", [layout, out, t] {
             lcmsParallel(t.get(), hostBytes(layout).data(), hostRowBytes(layout), out->data(), floatRowBytes(layout));
           }}};
}

// The linear image back into the host's preallocated buffer.
velto::bench::Pair fromLinear(Layout layout) {
  auto image = std::make_shared<velto::core::ImageBuffer>(
      velto::capi::hostImageToLinear(hostImage(layout), {}, context().pool, &context().jobs));
  auto linear = std::make_shared<std::vector<float>>(kPixels * static_cast<std::size_t>(layout.channels));
  lcmsParallel(lcmsTransform(layout, true).get(), hostBytes(layout).data(), hostRowBytes(layout), linear->data(),
               floatRowBytes(layout));
  auto ours = std::make_shared<std::vector<std::uint8_t>>(hostBytes(layout).size(), 0);
  auto theirs = std::make_shared<std::vector<std::uint8_t>>(hostBytes(layout).size(), 0);
  auto t = lcmsTransform(layout, false);
  return {{"velto",
           [layout, image, ours] {
             velto::capi::linearToHostPixels(*image, layout.channels, layout.depth, VELTO_PROFILE_SRGB, {},
                                             ours->data(), &context().jobs);
             benchmark::ClobberMemory();
           }},
          {"lcms", [layout, linear, theirs, t] {
             lcmsParallel(t.get(), linear->data(), floatRowBytes(layout), theirs->data(), hostRowBytes(layout));
           }}};
}

void registerRows() {
  for (auto const& [name, layout] : {std::pair{"RGBA8", kRgba8}, std::pair{"RGB16", kRgb16}}) {
    velto::bench::comparePair(std::string("ToLinear/") + name, "Little CMS on the same workers",
                              velto::bench::kNoGoal, [layout = layout] { return toLinear(layout); });
    velto::bench::comparePair(std::string("FromLinear/") + name, "Little CMS on the same workers",
                              velto::bench::kNoGoal, [layout = layout] { return fromLinear(layout); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
