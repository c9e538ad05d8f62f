// The grading point nodes on a 6000 x 4000 RGBA float image (24 MP), end to
// end as the engine runs them: each in a representative non-neutral setting
// against the copy floor (a fresh tiled image filled by copying), a neutral
// setting that must cost no pixel work, and the matrix-shaped nodes against
// OpenCV's and libvips' 4x4 colour matrix (with a power first where our node
// pays a transfer curve); the colour matrix node against the copy floor, with
// its ratios to the 4x4 peers printed; the colour checker's image pass on a
// rendered chart (matrix fit against the copy floor, and the fine correction
// with 140 centres from a 14 x 10 reference grid in seconds). Every row
// carries its goal (see bench/README.md).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/color.h"
#include "core/image_buffer.h"
#include "nodes/grading/chart_calibration.h"
#include "nodes/grading/color_chart.h"
#include "runtime/node_register_functions.h"

#ifdef VELTO_BENCH_OPENCV
#include <opencv2/core.hpp>
#endif
#ifdef VELTO_BENCH_VIPS
#include "bench/vips_peer.h"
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
constexpr std::size_t kSamples = static_cast<std::size_t>(kWidth) * kHeight * kChannels;

BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    for (auto* reg : {nodes::detail::registerColorWheelsNode, nodes::detail::registerLogWheelsNode,
                      nodes::detail::registerSigmoidContrastNode, nodes::detail::registerGamutCompressNode,
                      nodes::detail::registerCstNode, nodes::detail::registerAcesOutputNode,
                      nodes::detail::registerTetraWarpNode, nodes::detail::registerSkinToneNode,
                      nodes::detail::registerColorMatrixNode, nodes::detail::registerColorCheckerNode}) {
      reg(c->registry, c->builtin);
    }
    return c;
  }();
  return *ctx;
}

const bench::TestImage& input() {
  static const auto* in = new bench::TestImage(bench::testImage(context(), kWidth, kHeight, kChannels, 0));
  return *in;
}

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

bench::Side nodeSide(const char* typeId, const Params& params) {
  auto n = std::make_shared<BenchNode>(context(), typeId);
  n->setInput(0, input().tiled);
  for (const auto& [key, value] : params) n->set(key, value);
  return {"velto", [n] { n->run(); }};
}

bench::Side copyFloor() {
  return {"copy floor", [] { bench::copyToFreshImage(context(), *input().tiled.getIf<core::ImageBuffer>()); }};
}

core::Color tint(float r, float g, float b) { return core::Color{r, g, b, 1.0f}; }

struct Row {
  std::string name;
  const char* typeId;
  Params params;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"ColorWheels", "velto.adjust.colorwheels",
       {{"liftMaster", 0.05}, {"gammaColor", tint(0.1f, 0.0f, -0.1f)}, {"gainMaster", 0.1}}},
      {"LogWheels", "velto.adjust.logwheels", {{"shadowColor", tint(0.1f, 0.0f, 0.0f)}, {"highlightMaster", -0.1}}},
      {"SigmoidContrast/luma", "velto.adjust.sigmoidcontrast", {{"contrastLow", 1.5}, {"contrastHigh", 1.8}}},
      {"GamutCompress", "velto.color.gamutcompress", {{"threshold", 0.3}}},
      {"Cst/rec709LinearToAcescg", "velto.color.cst", {{"preset", 2LL}}},
      {"Cst/logC3ToAcescg", "velto.color.cst", {{"preset", 3LL}}},
      {"Cst/acescgToSrgb", "velto.color.cst", {{"preset", 10LL}}},
      {"AcesOutput/srgbCurve", "velto.color.acesoutput", {{"encoding", 1LL}}},
      {"TetraWarp/tetrahedral", "velto.color.tetrawarp", {{"redHue", 20.0}, {"blueSat", 0.3}, {"blackLuma", 0.02}}},
      {"SkinTone/adjust", "velto.filter.skintone", {{"alignment", 0.5}, {"saturationLimiting", 0.2}}},
      // The 4x4 peers' matrix with gains.
      {"ColorMatrix/gains", "velto.color.matrix",
       {{"m11", 0.6131}, {"m12", 0.3395}, {"m13", 0.0474}, {"m21", 0.0702}, {"m22", 0.9164}, {"m23", 0.0134},
        {"m31", 0.0206}, {"m32", 0.1096}, {"m33", 0.8698}, {"gainR", 1.1}, {"gainB", 0.9}}},
  };
  return r;
}

// An RGB matrix with alpha carried, as a 4 x 4 row-major matrix.
constexpr std::array<double, 16> kMatrix = {0.6131, 0.3395, 0.0474, 0, 0.0702, 0.9164, 0.0134, 0,
                                            0.0206, 0.1096, 0.8698, 0, 0,      0,      0,      1};

#ifdef VELTO_BENCH_OPENCV
cv::Mat cvImage() { return cv::Mat(kHeight, kWidth, CV_32FC4, const_cast<float*>(input().dense.data())); }

bench::Side cvTransform() {
  auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
  return {"opencv", [out] { cv::transform(cvImage(), *out, cv::Mat(4, 4, CV_64F, const_cast<double*>(kMatrix.data()))); }};
}

bench::Side cvPowTransform() {
  auto powered = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
  auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
  return {"opencv", [powered, out] {
            cv::pow(cvImage(), 1.0 / 2.4, *powered);
            cv::transform(*powered, *out, cv::Mat(4, 4, CV_64F, const_cast<double*>(kMatrix.data())));
          }};
}
#endif

#ifdef VELTO_BENCH_VIPS
VipsImage* vipsImage() {
  static VipsImage* image = bench::scrgbImageOf(input().dense.data(), kWidth, kHeight, kChannels);
  return image;
}

bench::Side vipsRecomb() {
  auto out = std::make_shared<std::vector<float>>(kSamples, 0.5f);
  return {"vips", [out] {
            VipsImage* matrix = vips_image_new_matrix_from_array(4, 4, kMatrix.data(), 16);
            VipsImage* result = nullptr;
            if (matrix == nullptr || vips_recomb(vipsImage(), &result, matrix, nullptr) != 0) result = nullptr;
            if (matrix != nullptr) g_object_unref(matrix);
            bench::writeInto(result, out->data(), out->size() * sizeof(float));
          }};
}
#endif

// A chart photo filling the image: cols x rows cells, each the reference
// colour seen through a camera that mixes and scales the channels and bends
// them slightly (so the fine correction has errors to take out); alpha 1.
using Lab = std::array<double, 3>;

std::array<double, 3> cameraColour(const Lab& lab) {
  const std::array<double, 3> c = nodes::detail::labD50ToLinearRgb(lab);
  const std::array<double, 3> mixed = {0.9 * (0.80 * c[0] + 0.15 * c[1] + 0.05 * c[2]),
                                       0.10 * c[0] + 0.85 * c[1] + 0.05 * c[2],
                                       0.7 * (0.05 * c[0] + 0.10 * c[1] + 0.85 * c[2])};
  return {std::pow(mixed[0], 1.1), mixed[1], std::pow(mixed[2], 0.95)};
}

core::Value chartImage(int cols, int rows, const std::vector<Lab>& labs) {
  BenchContext& ctx = context();
  std::vector<float> dense(kSamples);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::size_t cell = static_cast<std::size_t>((y * rows / kHeight) * cols + x * cols / kWidth);
      const std::array<double, 3> c = cameraColour(labs[cell]);
      float* p = dense.data() + (static_cast<std::size_t>(y) * kWidth + x) * kChannels;
      for (int k = 0; k < 3; ++k) p[k] = static_cast<float>(c[k]);
      p[3] = 1.0f;
    }
  }
  return ctx.imageValue(bench::tiledImage(ctx, dense, kWidth, kHeight, kChannels));
}

const core::Value& chart24() {
  static const core::Value* image = [] {
    std::vector<Lab> labs;
    for (const nodes::detail::ChartPatch& p : nodes::detail::builtinChartLayout(0).patches) labs.push_back(p.lab);
    return new core::Value(chartImage(6, 4, labs));
  }();
  return *image;
}

// 140 moderate colours (none clipped) on a 14 x 10 grid, their reference file
// written beside the system's temporary files.
struct Chart140 {
  core::Value image;
  std::string file;
};

const Chart140& chart140() {
  static const Chart140* chart = [] {
    std::vector<Lab> labs;
    std::string text = "Name,L,a,b\n";
    for (int i = 0; i < 140; ++i) {
      const Lab lab = {30.0 + 0.4 * i, 18.0 * std::sin(0.7 * i), 18.0 * std::cos(1.3 * i)};
      labs.push_back(lab);
      text += "P" + std::to_string(i + 1) + "," + std::to_string(lab[0]) + "," + std::to_string(lab[1]) + "," +
              std::to_string(lab[2]) + "\n";
    }
    auto* c = new Chart140;
    c->file = (std::filesystem::temp_directory_path() / "velto_bench_chart140.csv").string();
    std::ofstream(c->file, std::ios::binary | std::ios::trunc) << text;
    c->image = chartImage(14, 10, labs);
    return c;
  }();
  return *chart;
}

std::shared_ptr<BenchNode> checkerNode(const core::Value& image, const Params& params) {
  auto n = std::make_shared<BenchNode>(context(), "velto.color.colorchecker");
  n->setInput(0, image);
  n->set("mode", 1LL);
  for (const auto& [key, value] : params) n->set(key, value);
  return n;
}

// The number of warp centres the 140-patch chart gives (all usable patches).
std::size_t chart140Centres() {
  const core::ImageBuffer& image = *chart140().image.getIf<core::ImageBuffer>();
  const nodes::detail::ChartLayout layout = nodes::detail::loadReferenceCsv(chart140().file, 14, 10);
  const nodes::detail::ChartCorners whole{{0, 1, 1, 0}, {0, 0, 1, 1}};
  const std::vector<nodes::detail::PatchSample> samples = *nodes::detail::samplePatches(image, whole, layout);
  std::vector<std::array<double, 3>> targets;
  for (const nodes::detail::ChartPatch& p : layout.patches) targets.push_back(nodes::detail::labD50ToLinearRgb(p.lab));
  nodes::detail::CalibrationOptions options;
  options.fitMode = 3;
  std::string error;
  const std::optional<nodes::detail::ColorCalibration> cal = nodes::detail::fitColorCalibration(
      samples, targets, std::vector<bool>(samples.size(), false), layout.neutralIndices, options, error);
  return cal ? cal->warp.centres.size() : 0;
}

void registerCheckerRows(const char* floor) {
  comparePair("ColorChecker/matrix/vsCopyFloor", floor, 1.5, [] {
    auto n = checkerNode(chart24(), {});
    return Pair{{"velto", [n] { n->run(); }},
                {"copy floor", [] { bench::copyToFreshImage(context(), *chart24().getIf<core::ImageBuffer>()); }}};
  });
  bench::measureGoal("ColorChecker/fine140", "s", 2.0, [] {
    bench::noteResult("ColorChecker/fine140: " + std::to_string(chart140Centres()) + " warp centres");
    auto n = checkerNode(chart140().image, {{"fitMode", 3LL},
                                            {"chartType", 1LL},
                                            {"referenceFile", chart140().file},
                                            {"gridCols", 14LL},
                                            {"gridRows", 10LL}});
    return bench::Measure{[n] {
      const auto start = std::chrono::steady_clock::now();
      n->run();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }};
  });
}

void registerRows() {
  const char* floor = "a fresh tiled image filled by copying";
  for (const Row& row : rows()) {
    comparePair(row.name + "/vsCopyFloor", floor, 1.5,
                [&row] { return Pair{nodeSide(row.typeId, row.params), copyFloor()}; });
  }
  registerCheckerRows(floor);
  // Neutral wheels hand the input value on: no tiles, no pixel work.
  comparePair("ColorWheels/neutral/vsCopyFloor", floor, 0.01,
              [] { return Pair{nodeSide("velto.adjust.colorwheels", {}), copyFloor()}; });
  const Row& cstMatrix = rows()[4];
  const Row& cstLog = rows()[5];
  const Row& aces = rows()[7];
  const Row& tetra = rows()[8];
  const Row& matrix = rows()[10];
#ifdef VELTO_BENCH_OPENCV
  comparePair(matrix.name + "/vsOpenCV", "cv::transform 4x4 on CV_32FC4", bench::kNoGoal,
              [&matrix] { return Pair{nodeSide(matrix.typeId, matrix.params), cvTransform()}; });
  for (const Row* row : {&cstMatrix, &tetra}) {
    comparePair(row->name + "/vsOpenCV", "cv::transform 4x4 on CV_32FC4", 1.0,
                [row] { return Pair{nodeSide(row->typeId, row->params), cvTransform()}; });
  }
  for (const Row* row : {&cstLog, &aces}) {
    comparePair(row->name + "/vsOpenCV", "cv::pow, then cv::transform 4x4", 1.0,
                [row] { return Pair{nodeSide(row->typeId, row->params), cvPowTransform()}; });
  }
#else
  bench::noteResult("OpenCV not built in: its comparisons are missing");
#endif
#ifdef VELTO_BENCH_VIPS
  comparePair(matrix.name + "/vsVips", "vips_recomb 4x4", bench::kNoGoal,
              [&matrix] { return Pair{nodeSide(matrix.typeId, matrix.params), vipsRecomb()}; });
  for (const Row* row : {&cstMatrix, &tetra}) {
    comparePair(row->name + "/vsVips", "vips_recomb 4x4", 1.0,
                [row] { return Pair{nodeSide(row->typeId, row->params), vipsRecomb()}; });
  }
#else
  bench::noteResult("libvips not built in: its comparisons are missing");
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef VELTO_BENCH_VIPS
  const velto::bench::VipsSession vips(argv[0]);
  if (!vips.started()) return 1;
#endif
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
