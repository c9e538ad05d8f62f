// The retouch nodes on 24 MP (6000 x 4000): skin retouch at its defaults on
// a synthetic portrait with noise and 500 spots at 8, 2 and 1 threads (the
// detected and treated spot counts are printed with the results), and the
// plane blur of both nodes at sigma 10 and 40 against OpenCV's GaussianBlur
// on CV_32FC1 (goal: ours / peer <= 0.15). See bench/README.md for the rules.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "engine/job_system.h"
#include "nodes/retouch/retouch_planes.h"
#include "nodes/retouch/skin_retouch.h"
#include "runtime/node_register_functions.h"

#ifdef VELTO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace velto;
using bench::BenchContext;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kSpots = 500;

// A context whose parallel loops run on `threads` threads (the caller and
// threads - 1 workers; one thread runs every loop inline).
class ThreadedContext final : public BenchContext {
 public:
  explicit ThreadedContext(unsigned threads) {
    if (threads > 1) workers_ = std::make_unique<engine::JobSystem>(threads - 1);
    nodes::detail::registerSkinRetouchNode(registry, builtin);
  }
  void parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) override {
    if (!workers_) {
      if (count > 0) body(0, count);
      return;
    }
    engine::runParallelFor(workers_.get(), nullptr, count, body);
  }

 private:
  std::unique_ptr<engine::JobSystem> workers_;
};

std::uint32_t nextRandom(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}
float uniform(std::uint32_t& state) { return static_cast<float>(nextRandom(state) & 0xffffu) / 65535.0f; }

// A face-sized skin ellipse on a dark background, ±2 % noise, and reddish
// dark spots of sigma 2 to 7 pixels scattered over the face.
const std::vector<float>& portrait() {
  static const std::vector<float>* pixels = [] {
    auto* dense = new std::vector<float>(static_cast<std::size_t>(kWidth) * kHeight * 3);
    std::uint32_t state = 12345u;
    struct Spot {
      float x, y, sigma;
    };
    std::vector<Spot> spots;
    while (spots.size() < kSpots) {
      const float x = 3000.0f + (uniform(state) - 0.5f) * 2400.0f;
      const float y = 2000.0f + (uniform(state) - 0.5f) * 3200.0f;
      const float ex = (x - 3000.0f) / 1300.0f, ey = (y - 2000.0f) / 1750.0f;
      if (ex * ex + ey * ey < 0.85f) spots.push_back({x, y, 2.0f + 5.0f * uniform(state)});
    }
    static constexpr float kSkin[3] = {0.55f, 0.38f, 0.30f};
    static constexpr float kBackground[3] = {0.05f, 0.06f, 0.08f};
    static constexpr float kSpotGain[3] = {0.88f, 0.72f, 0.74f};
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const float ex = (static_cast<float>(x) - 3000.0f) / 1300.0f, ey = (static_cast<float>(y) - 2000.0f) / 1750.0f;
        const bool face = ex * ex + ey * ey < 1.0f;
        const float noise = 1.0f + 0.04f * (uniform(state) - 0.5f);
        for (int c = 0; c < 3; ++c) {
          (*dense)[(static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * 3 + static_cast<std::size_t>(c)] =
              (face ? kSkin[c] : kBackground[c]) * noise;
        }
      }
    }
    for (const Spot& s : spots) {
      const int r = static_cast<int>(std::ceil(3.0f * s.sigma));
      for (int y = static_cast<int>(s.y) - r; y <= static_cast<int>(s.y) + r; ++y) {
        for (int x = static_cast<int>(s.x) - r; x <= static_cast<int>(s.x) + r; ++x) {
          const float dx = static_cast<float>(x) - s.x, dy = static_cast<float>(y) - s.y;
          const float w = std::exp(-(dx * dx + dy * dy) / (2.0f * s.sigma * s.sigma));
          for (int c = 0; c < 3; ++c) {
            (*dense)[(static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * 3 + static_cast<std::size_t>(c)] *=
                1.0f + w * (kSpotGain[c] - 1.0f);
          }
        }
      }
    }
    return dense;
  }();
  return *pixels;
}

void registerSkinRetouch(unsigned threads) {
  const std::string name = "SkinRetouch/24MP/defaults/threads:" + std::to_string(threads);
  bench::measureGoal(name, "s", bench::kNoGoal, [threads, name] {
    auto ctx = std::make_shared<ThreadedContext>(threads);
    const core::Value input = ctx->imageValue(bench::tiledImage(*ctx, portrait(), kWidth, kHeight, 3));
    auto node = std::make_shared<bench::BenchNode>(*ctx, "velto.filter.skinretouch");
    node->setInput(0, input);
    // One untimed evaluation for the counts.
    nodes::detail::SkinRetouchStats stats;
    nodes::detail::retouchSkin(*node, *ctx->registry.find("velto.filter.skinretouch"), &stats);
    const std::string counts = name + ": face size " + std::to_string(static_cast<int>(stats.faceSize)) + " px, " +
                               std::to_string(stats.candidates) + " candidates detected, " +
                               std::to_string(stats.treated) + " spots treated";
    std::printf("%s\n", counts.c_str());
    std::fflush(stdout);
    bench::noteResult(counts);
    return bench::Measure{[ctx, node] {
      const auto t0 = std::chrono::steady_clock::now();
      node->run();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }};
  });
}

#ifdef VELTO_BENCH_OPENCV
void registerBlur(double sigma) {
  const std::string name = "RetouchBlurred/sigma" + std::to_string(static_cast<int>(sigma)) + "/vsOpenCV";
  bench::comparePair(name, "cv::GaussianBlur CV_32FC1", 0.15, [sigma] {
    auto ctx = std::make_shared<ThreadedContext>(std::max(2u, std::thread::hardware_concurrency()));
    auto plane = std::make_shared<nodes::detail::Plane>(kWidth, kHeight);
    std::uint32_t state = 99u;
    for (float& v : plane->values) v = uniform(state);
    auto src = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1, plane->values.data());
    auto dst = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
    // As inside a node's evaluation: freed planes are reused.
    auto scope = std::make_shared<nodes::detail::PlaneMemoryScope>();
    return bench::Pair{{"velto",
                        [ctx, plane, sigma, scope] {
                          const nodes::detail::Plane out = nodes::detail::blurred(*ctx, *plane, sigma);
                          benchmark::DoNotOptimize(out.values.data());
                        }},
                       {"opencv", [plane, src, dst, sigma] { cv::GaussianBlur(*src, *dst, cv::Size(0, 0), sigma); }}};
  });
}
#endif

}  // namespace

int main(int argc, char** argv) {
  for (const unsigned threads : {8u, 2u, 1u}) registerSkinRetouch(threads);
#ifdef VELTO_BENCH_OPENCV
  registerBlur(10.0);
  registerBlur(40.0);
#else
  bench::noteResult("OpenCV not built in: the blur comparisons are missing");
#endif
  return bench::runBenchmarks(argc, argv);
}
