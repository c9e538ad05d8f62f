// The film-print family and the colour looks on a 6000 x 4000 RGBA float
// image (24 MP), nodes end to end as the engine runs them: colorize and
// printer lights at exposure only against the copy floor; the nodes that pay
// an sRGB encode and decode (filmic, split tone, duotone, solarize) against
// OpenCV's power round trip on the same buffer; the primary mixer against an
// HSV (Normal) or Lab (Perceptual) round trip, colour density against the Lab
// round trip; dye crosstalk against a log and exp pass; the density node's
// negative inversion against log, exp and a histogram. The three-strip look
// (64 solver steps per pixel) has no peer: its time is printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/image_buffer.h"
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

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;

BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerFilmPrintNodes(c->registry, c->builtin);
    nodes::detail::registerSplitToneNode(c->registry, c->builtin);
    nodes::detail::registerDuotoneNode(c->registry, c->builtin);
    nodes::detail::registerColorizeNode(c->registry, c->builtin);
    nodes::detail::registerSolarizeNode(c->registry, c->builtin);
    nodes::detail::registerDensityNode(c->registry, c->builtin);
    nodes::detail::registerTechnicolorNode(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

const bench::TestImage& input() {
  static const auto* in = new bench::TestImage(bench::testImage(context(), kWidth, kHeight, kChannels, 0));
  return *in;
}

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

bench::Side nodeSide(const char* typeId, const Params& params = {}) {
  auto n = std::make_shared<BenchNode>(context(), typeId);
  n->setInput(0, input().tiled);
  for (const auto& [key, value] : params) n->set(key, value);
  return {"velto", [n] { n->run(); }};
}

bench::Side copyFloor() {
  return {"copy floor", [] { bench::copyToFreshImage(context(), *input().tiled.getIf<core::ImageBuffer>()); }};
}

#ifdef VELTO_BENCH_OPENCV
cv::Mat cvImage() { return cv::Mat(kHeight, kWidth, CV_32FC4, const_cast<float*>(input().dense.data())); }

bench::Side cvPowRoundTrip() {
  auto buffer = std::make_shared<cv::Mat>(cvImage().clone());
  return {"opencv", [buffer] {
            cv::pow(*buffer, 1.0 / 2.4, *buffer);
            cv::pow(*buffer, 2.4, *buffer);
          }};
}

// cv::cvtColor there and back on a three-channel float copy, outputs warm.
bench::Side cvRoundTrip(int forward, int back) {
  auto rgb = std::make_shared<cv::Mat>();
  cv::cvtColor(cvImage(), *rgb, cv::COLOR_RGBA2RGB);
  auto mid = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC3);
  auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC3);
  return {"opencv", [rgb, mid, out, forward, back] {
            cv::cvtColor(*rgb, *mid, forward);
            cv::cvtColor(*mid, *out, back);
          }};
}

// cv::log and cv::exp on the same buffer (positive samples, so the log is finite).
bench::Side cvLogExp(bool histogram) {
  auto buffer = std::make_shared<cv::Mat>(cvImage().clone() + cv::Scalar::all(0.001));
  auto logged = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
  auto plane = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
  auto hist = std::make_shared<cv::Mat>();
  return {"opencv", [buffer, logged, plane, hist, histogram] {
            cv::log(*buffer, *logged);
            cv::exp(*logged, *logged);
            if (histogram) {
              cv::extractChannel(*logged, *plane, 1);
              const int channels[] = {0};
              const int bins[] = {4096};
              const float range[] = {0.0f, 8.0f};
              const float* ranges[] = {range};
              cv::calcHist(plane.get(), 1, channels, cv::Mat(), *hist, 1, bins, ranges);
            }
          }};
}
#endif

void registerRows() {
  comparePair("Colorize/defaults/vsCopyFloor", "a fresh tiled image filled by copying", 1.5,
              [] { return Pair{nodeSide("velto.adjust.colorize"), copyFloor()}; });
  comparePair("PrinterLights/exposure/vsCopyFloor", "a fresh tiled image filled by copying", 1.5,
              [] { return Pair{nodeSide("velto.color.printerlights", {{"exposure", 0.5}}), copyFloor()}; });
#ifdef VELTO_BENCH_OPENCV
  const char* pow = "cv::pow x^(1/2.4), then ^2.4, on the same buffer";
  comparePair("Filmic/contrast/vsOpenCV", pow, 1.0, [] {
    return Pair{nodeSide("velto.curve.filmic", {{"contrast", 1.3}, {"toe", 0.3}, {"shoulder", 0.4}}),
                cvPowRoundTrip()};
  });
  comparePair("SplitTone/defaults/vsOpenCV", pow, 1.0,
              [] { return Pair{nodeSide("velto.adjust.splittone"), cvPowRoundTrip()}; });
  comparePair("Duotone/defaults/vsOpenCV", pow, 1.0,
              [] { return Pair{nodeSide("velto.adjust.duotone"), cvPowRoundTrip()}; });
  comparePair("Solarize/defaults/vsOpenCV", pow, 1.0,
              [] { return Pair{nodeSide("velto.filter.solarize"), cvPowRoundTrip()}; });
  comparePair("PrimaryMixer/hsv/vsOpenCV", "cv::cvtColor RGB -> HSV -> RGB on float", 1.0, [] {
    return Pair{nodeSide("velto.color.primarymixer", {{"hueR", 20.0}, {"satC", 0.5}}),
                cvRoundTrip(cv::COLOR_RGB2HSV, cv::COLOR_HSV2RGB)};
  });
  const char* lab = "cv::cvtColor RGB -> Lab -> RGB on float";
  comparePair("PrimaryMixer/oklch/vsOpenCV", lab, 1.0, [] {
    return Pair{nodeSide("velto.color.primarymixer", {{"mode", 1LL}, {"hueR", 20.0}, {"satC", 0.5}}),
                cvRoundTrip(cv::COLOR_RGB2Lab, cv::COLOR_Lab2RGB)};
  });
  comparePair("ColorDensity/vsOpenCV", lab, 1.0, [] {
    return Pair{nodeSide("velto.adjust.colordensity", {{"densityR", 0.5}, {"densitySkin", 0.3}}),
                cvRoundTrip(cv::COLOR_RGB2Lab, cv::COLOR_Lab2RGB)};
  });
  comparePair("DyeCrosstalk/vsOpenCV", "cv::log then cv::exp", 1.0,
              [] { return Pair{nodeSide("velto.color.dyecrosstalk", {{"purity", 0.5}}), cvLogExp(false)}; });
  comparePair("Density/invert/vsOpenCV", "cv::log, cv::exp and a 4096-bin cv::calcHist", 1.0,
              [] { return Pair{nodeSide("velto.adjust.density"), cvLogExp(true)}; });
#endif
  bench::measureGoal("Technicolor/defaults", "ms", bench::kNoGoal, [] {
    auto n = std::make_shared<BenchNode>(context(), "velto.filter.technicolor");
    n->setInput(0, input().tiled);
    return bench::Measure{[n] {
      const auto start = std::chrono::steady_clock::now();
      n->run();
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }};
  });
}

}  // namespace

int main(int argc, char** argv) {
  registerRows();
  return bench::runBenchmarks(argc, argv);
}
