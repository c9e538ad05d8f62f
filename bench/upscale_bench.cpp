// The 4x upscaler's output pass, the one part of an upscale that runs on the
// engine's workers: the blended sums of a 1500 x 1000 input (a 6000 x 4000,
// 24 MP output; larger inputs need more memory than a benchmark may take,
// the sums alone being 64 bytes per output pixel) decoded to linear RGBA in a
// fresh tiled image, against the copy of a 24 MP RGBA image into a fresh
// tiled image. The HDR pass (ratio planes and a non-constant alpha) is
// measured beside it without a goal. And the upscale node's classic path: a
// 2x Lanczos-3 enlargement of a 3000 x 2000 RGBA float image (a 24 MP
// result), through the node as the engine runs it, against vips_resize with
// the Lanczos-3 kernel written into a warm buffer.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/image_buffer.h"
#include "runtime/node_register_functions.h"
#include "vision/upscaler.h"

#ifdef VELTO_BENCH_VIPS
#include "bench/vips_peer.h"
#endif

namespace {

using namespace velto;
using bench::BenchContext;
using bench::comparePair;
using bench::kNoGoal;
using bench::Pair;

constexpr int kOutWidth = 6000;
constexpr int kOutHeight = 4000;
constexpr std::size_t kOutPixels = static_cast<std::size_t>(kOutWidth) * kOutHeight;

BenchContext& context() {
  static BenchContext* ctx = new BenchContext;
  return *ctx;
}

core::ParallelForFn parallel() {
  return [](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    context().parallelFor(count, body);
  };
}

// What the tile loop leaves behind: weights between 0.25 and 1 (the ramps of
// overlapping tiles), colour sums of encoded values in [0, 1] times them, and
// for the HDR row the two bicubic planes and an alpha plane.
struct Sums {
  std::vector<float> color;
  std::vector<float> weight;
  std::vector<float> hdrRaw;
  std::vector<float> hdrClamped;
  std::vector<float> alpha;
};

const Sums& sums() {
  static const Sums* s = [] {
    auto* out = new Sums;
    const std::vector<float> encoded = bench::densePixels(context(), kOutWidth, kOutHeight, 3, 21);
    out->color.resize(kOutPixels * 3);
    out->weight.resize(kOutPixels);
    for (std::size_t p = 0; p < kOutPixels; ++p) {
      const float w = 0.25f + 0.75f * static_cast<float>(p % 61) / 60.0f;
      out->weight[p] = w;
      for (std::size_t c = 0; c < 3; ++c) out->color[p * 3 + c] = encoded[p * 3 + c] * w;
    }
    out->hdrRaw.resize(kOutPixels * 3);
    out->hdrClamped.resize(kOutPixels * 3);
    for (std::size_t i = 0; i < kOutPixels * 3; ++i) {
      const float raw = encoded[i] * 1.5f;
      out->hdrRaw[i] = raw;
      out->hdrClamped[i] = raw < 1.0f ? raw : 1.0f;
    }
    out->alpha.resize(kOutPixels);
    for (std::size_t p = 0; p < kOutPixels; ++p) out->alpha[p] = static_cast<float>(p % 7) / 6.0f;
    return out;
  }();
  return *s;
}

const core::ImageBuffer& outputSizedImage() {
  static const core::ImageBuffer* image = [] {
    const std::vector<float> dense = bench::densePixels(context(), kOutWidth, kOutHeight, 4, 22);
    return new core::ImageBuffer(bench::tiledImage(context(), dense, kOutWidth, kOutHeight, 4));
  }();
  return *image;
}

vision::UpscaleOutputPlanes planes(bool hdr) {
  const Sums& s = sums();
  vision::UpscaleOutputPlanes p;
  p.width = kOutWidth;
  p.height = kOutHeight;
  p.colorSums = s.color.data();
  p.weightSums = s.weight.data();
  if (hdr) {
    p.hdrRaw = s.hdrRaw.data();
    p.hdrClamped = s.hdrClamped.data();
    p.alpha = s.alpha.data();
  }
  return p;
}

// The classic enlargement's input: 3000 x 2000 RGBA, opaque.
[[maybe_unused]] const bench::TestImage& classicInput() {
  static const bench::TestImage* image = new bench::TestImage(bench::testImage(context(), 3000, 2000, 4, 23));
  return *image;
}

void registerClassicRow() {
#ifdef VELTO_BENCH_VIPS
  comparePair("ClassicUpscale/2x/3000x2000/vsVips", "vips_resize 2.0, kernel lanczos3, into a warm buffer", 1.0, [] {
    nodes::detail::registerUpscaleNode(context().registry, context().builtin);
    const bench::TestImage& input = classicInput();
    auto node = std::make_shared<bench::BenchNode>(context(), "velto.ai.upscale");
    node->setInput(0, input.tiled).set("factor", 0LL);
    static VipsImage* image = bench::scrgbImageOf(input.dense.data(), 3000, 2000, 4);
    auto out = std::make_shared<std::vector<float>>(kOutPixels * 4);
    return Pair{{"velto", [node] { node->run(); }}, bench::vipsSide(out, [](VipsImage** result) {
                  return vips_resize(image, result, 2.0, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
                })};
  });
#else
  bench::noteResult("libvips not built in: the classic upscale comparison is missing");
#endif
}

void registerRows() {
  registerClassicRow();
  comparePair("UpscaleOutputPass/24MPout/vsCopy", "copy of a 24 MP RGBA image into a fresh tiled image", 3.0, [] {
    sums();
    outputSizedImage();
    return Pair{{"velto",
                 [] {
                   core::ImageBuffer out = vision::upscaleOutputPass(planes(false), context().pool, parallel());
                   benchmark::DoNotOptimize(out.tiles.data());
                 }},
                {"copy floor", [] { bench::copyToFreshImage(context(), outputSizedImage()); }}};
  });
  comparePair("UpscaleOutputPass/24MPout/hdrAlpha/vsCopy", "copy of a 24 MP RGBA image into a fresh tiled image",
              kNoGoal, [] {
                sums();
                outputSizedImage();
                return Pair{{"velto",
                             [] {
                               core::ImageBuffer out =
                                   vision::upscaleOutputPass(planes(true), context().pool, parallel());
                               benchmark::DoNotOptimize(out.tiles.data());
                             }},
                            {"copy floor", [] { bench::copyToFreshImage(context(), outputSizedImage()); }}};
              });
}

}  // namespace

int main(int argc, char** argv) {
  // No model is found, so the upscale node takes its classic path.
  setenv("VELTO_MODEL_DIR", "/nonexistent-velto-models", 1);
  setenv("VELTO_MODEL_DIR_ONLY", "1", 1);
  setenv("VELTO_MODEL_STORE", "/nonexistent-velto-models", 1);
#ifdef VELTO_BENCH_VIPS
  velto::bench::VipsSession vips(argv[0]);
#endif
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
