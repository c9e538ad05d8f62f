// The colour adjustment nodes on a 6000 x 4000 RGBA float image (24 MP): the
// linear gains against the floor every node pays (a fresh tiled image filled
// by copying); the nodes that encode and decode sRGB per value against
// OpenCV's pow round trip of the same buffer; hue/saturation against
// cvtColor RGB -> HSV -> RGB on float; and the cost of neutral settings.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/value.h"
#include "runtime/node_register_functions.h"

#ifdef VELTO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace velto;
using bench::BenchContext;
using bench::BenchNode;
using bench::comparePair;
using bench::Pair;
using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;

BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerAdjustNodes(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

struct Inputs {
  std::vector<float> dense;
  core::Value tiled;
};

const Inputs& inputs() {
  static const Inputs* in = [] {
    BenchContext& ctx = context();
    auto* i = new Inputs;
    i->dense = bench::densePixels(ctx, kWidth, kHeight, kChannels, 0);
    i->tiled = ctx.imageValue(bench::tiledImage(ctx, i->dense, kWidth, kHeight, kChannels));
    return i;
  }();
  return *in;
}

std::shared_ptr<BenchNode> node(const std::string& typeId, const Params& params) {
  auto n = std::make_shared<BenchNode>(context(), typeId);
  n->setInput(0, inputs().tiled);
  for (const auto& [key, value] : params) n->set(key, value);
  return n;
}

bench::Side nodeSide(std::shared_ptr<BenchNode> n) {
  return {"velto", [n] { n->run(); }};
}

bench::Side copyFloor() {
  return {"copy floor", [] { bench::copyToFreshImage(context(), *inputs().tiled.getIf<core::ImageBuffer>()); }};
}

struct Row {
  std::string name;
  std::string typeId;
  Params params;
};

#ifdef VELTO_BENCH_OPENCV
cv::Mat cvImage() { return cv::Mat(kHeight, kWidth, CV_32FC4, const_cast<float*>(inputs().dense.data())); }
#endif

void registerRows() {
  for (const Row& row : std::vector<Row>{{"Exposure", "velto.adjust.exposure", {{"exposure", 0.7}}},
                                         {"Saturation", "velto.adjust.saturation", {{"saturation", 1.4}}},
                                         {"WhiteBalance", "velto.adjust.whitebalance", {{"temperature", 0.3}}}}) {
    comparePair(row.name + "/vsCopyFloor", "a fresh tiled image filled by copying", 1.5,
                [row] { return Pair{nodeSide(node(row.typeId, row.params)), copyFloor()}; });
  }

#ifdef VELTO_BENCH_OPENCV
  for (const Row& row : std::vector<Row>{{"Contrast", "velto.adjust.contrast", {{"contrast", 0.3}}},
                                         {"ColorBalance", "velto.adjust.colorbalance", {{"midsCyanRed", 0.3}}},
                                         {"PhotoFilter", "velto.adjust.photofilter", {}},
                                         {"ChannelMixer", "velto.adjust.channelmixer", {{"redFromGreen", 0.2}}},
                                         {"BlackWhite", "velto.adjust.blackwhite", {}}}) {
    comparePair(row.name + "/vsOpenCV", "cv::pow x^(1/2.4), then ^2.4, on the same buffer", 1.0, [row] {
      auto buffer = std::make_shared<cv::Mat>(cvImage().clone());
      return Pair{nodeSide(node(row.typeId, row.params)), {"opencv", [buffer] {
                                                              cv::pow(*buffer, 1.0 / 2.4, *buffer);
                                                              cv::pow(*buffer, 2.4, *buffer);
                                                            }}};
    });
  }
  comparePair("HueSat/vsOpenCV", "cv::cvtColor RGB -> HSV -> RGB on float", 1.0, [] {
    auto rgb = std::make_shared<cv::Mat>();
    cv::cvtColor(cvImage(), *rgb, cv::COLOR_RGBA2RGB);
    auto hsv = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC3);
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC3);
    return Pair{nodeSide(node("velto.adjust.huesat", {{"hue", 30.0}, {"saturation", 0.2}})), {"opencv", [rgb, hsv, out] {
                                                                                    cv::cvtColor(*rgb, *hsv, cv::COLOR_RGB2HSV);
                                                                                    cv::cvtColor(*hsv, *out, cv::COLOR_HSV2RGB);
                                                                                  }}};
  });
#else
  bench::noteResult("OpenCV not built in: its comparisons are missing (scripts/bench installs it)");
#endif

  // Neutral settings hand on the input value: no pixel is touched.
  bench::measureGoal("Exposure/neutral", "us", 1000.0, [] {
    auto n = node("velto.adjust.exposure", {});
    return bench::Measure{[n] {
      const auto start = std::chrono::steady_clock::now();
      n->run();
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }};
  });
}

}  // namespace

int main(int argc, char** argv) {
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
