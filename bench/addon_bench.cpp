// The add-on's preview source: reducing a 6000 x 4000 RGBA 8-bit host picture
// to at most 512 pixels on the long side, as setSource does at every source
// change on the host's JavaScript thread, against OpenCV's area resize to the
// same size.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#ifdef VELTO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "uxpaddon/preview.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;
constexpr int kMaxEdge = 512;

velto::bench::BenchContext& context() {
  static velto::bench::BenchContext ctx;
  return ctx;
}

std::vector<std::uint8_t>& hostBytes() {
  static std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(kWidth) * kHeight * kChannels);
    std::mt19937 rng(7);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return bytes;
}

velto::bench::Side ours() {
  auto target = std::make_shared<velto::uxpaddon::ReducedImage>(velto::uxpaddon::reducedSize(kWidth, kHeight, kMaxEdge));
  return {"velto", [target] {
            velto::uxpaddon::reduceInto(hostBytes().data(), kWidth, kHeight, kChannels, 8, *target,
                                        &context().jobs);
            benchmark::DoNotOptimize(target->pixels.data());
          }};
}

void registerRows() {
#ifdef VELTO_BENCH_OPENCV
  velto::bench::comparePair("SetSource/6000x4000/RGBA8/vsOpenCV", "cv::resize INTER_AREA to the same size", 1.0, [] {
    velto::uxpaddon::ReducedImage const size = velto::uxpaddon::reducedSize(kWidth, kHeight, kMaxEdge);
    auto src = std::make_shared<cv::Mat>(kHeight, kWidth, CV_8UC4, hostBytes().data());
    auto out = std::make_shared<cv::Mat>(size.height, size.width, CV_8UC4);
    return velto::bench::Pair{ours(), {"opencv", [src, out] {
                                         cv::resize(*src, *out, out->size(), 0, 0, cv::INTER_AREA);
                                       }}};
  });
#else
  velto::bench::noteResult("OpenCV not built in: SetSource has no peer");
  velto::bench::measureGoal("SetSource/6000x4000/RGBA8", "us", velto::bench::kNoGoal, [] {
    velto::bench::Side const side = ours();
    return velto::bench::Measure{[side] {
      auto const start = std::chrono::steady_clock::now();
      side.body();
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }};
  });
#endif
}

}  // namespace

int main(int argc, char** argv) {
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
