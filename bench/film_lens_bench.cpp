// The film family's vignette, lens and motion effects, halftone and dust
// repair on 6000 x 4000 RGBA float (24 MP), nodes end to end as the engine
// runs them: lens distortion against cv::remap with prebuilt maps (bilinear,
// bicubic), gate weave in each edge mode against cv::warpAffine with the
// matching border, the linear directional blur at 0° against cv::blur and at
// 30° against cv::filter2D with a rasterised line kernel, radial and zoom
// timed, the lens flare against cv::sepFilter2D with the same 1-D kernel on
// the luminance plane, dust and scratches against vips_median + a closing +
// connected components (with peak memory), the vignette against the tile-copy
// floor and the halftone timed. See bench/README.md.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/image_buffer.h"
#include "nodes/film/lens_effects.h"
#include "nodes/filter/gaussian_kernel.h"
#include "runtime/node_register_functions.h"

#ifdef VELTO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif
#ifdef VELTO_BENCH_VIPS
#include "bench/vips_peer.h"
#endif

namespace {

using namespace velto;
using bench::BenchContext;
using bench::BenchNode;
using bench::comparePair;
using bench::kNoGoal;
using bench::measureGoal;
using bench::Pair;

// Times lens, motion, halftone and repair nodes on one large picture and, where a peer library is
// built in, against calls that do similar work. The context and the input pictures are created on
// first use and shared by the rows, with the peers reading the same dense pixels from which the
// nodes' tiled input is cut. A row's setup prepares maps, kernels and buffers, and the returned
// bodies do the measured work. Rows are registered first and run afterwards by the shared runner,
// which also reports which peers were left out of the build.
constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;
// Widened before the multiplication, so this and the sizes derived from it are computed in
// std::size_t: 24,000,000 pixels, 96,000,000 floats.
constexpr std::size_t kPixels = static_cast<std::size_t>(kWidth) * kHeight;
constexpr double kPi = 3.141592653589793;

// One context for the whole process, made on the first call and left allocated at exit so that it
// outlives the nodes held by the rows. A node used below has to be registered here, because node()
// looks it up by type id.
BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerVignetteNode(c->registry, c->builtin);
    nodes::detail::registerGateWeaveNode(c->registry, c->builtin);
    nodes::detail::registerLensDistortionNode(c->registry, c->builtin);
    nodes::detail::registerDirectionalBlurNode(c->registry, c->builtin);
    nodes::detail::registerLensFlareNode(c->registry, c->builtin);
    nodes::detail::registerHalftoneNode(c->registry, c->builtin);
    nodes::detail::registerDustScratchNode(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

// The dense vectors back the OpenCV views directly, so their storage must stay put once inputs()
// has filled them.
struct Inputs {
  std::vector<float> dense;
  std::vector<float> plane;  // Rec.709 luminance
  core::Value tiled;
};

// Builds the pictures on the first call and returns the same ones afterwards. That first call is
// expensive, so it belongs in a row's setup and not in a timed body.
const Inputs& inputs() {
  static const Inputs* in = [] {
    BenchContext& ctx = context();
    auto* i = new Inputs;
    i->dense = bench::densePixels(ctx, kWidth, kHeight, kChannels, 11, true);
    i->plane.resize(kPixels);
    for (std::size_t p = 0; p < kPixels; ++p) {
      const float* s = i->dense.data() + p * kChannels;
      // The weights sum to 1, so white stays 1 and a neutral grey keeps its level; alpha does not
      // count.
      i->plane[p] = 0.2126f * s[0] + 0.7152f * s[1] + 0.0722f * s[2];
    }
    i->tiled = ctx.imageValue(bench::tiledImage(ctx, i->dense, kWidth, kHeight, kChannels));
    return i;
  }();
  return *in;
}

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

// Makes a node on the shared tiled picture; parameters that are not listed keep the node's
// defaults, which is what the rows named "defaults" measure.
std::shared_ptr<BenchNode> node(const char* typeId, const Params& params = {}) {
  auto n = std::make_shared<BenchNode>(context(), typeId);
  n->setInput(0, inputs().tiled);
  for (const auto& [key, value] : params) n->set(key, value);
  return n;
}

// The captured shared pointer keeps the node alive for as long as the row may run it.
bench::Side nodeSide(std::shared_ptr<BenchNode> n) {
  return {"velto", [n] { n->run(); }};
}

// Returns a measure that gives the seconds of one run. The node is built by the caller beforehand,
// so its set-up is not in the figure, and a steady clock keeps changes of the system time out of
// it.
bench::Measure timeNode(std::shared_ptr<BenchNode> n) {
  return bench::Measure{[n] {
    const auto t0 = std::chrono::steady_clock::now();
    n->run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }};
}

// Lens distortion as benchmarked: barrel k1 −0.3 on the default centre.
constexpr double kK1 = -0.3;

// The gate weave shift of the defaults at seed 1 (the node draws it).
std::pair<double, double> weaveShift() {
  const nodes::detail::GateWeaveDraws w = nodes::detail::gateWeaveDraws(1, 0.5);
  // Scales the two draws to the shift in pixels. Seed, the 0.5 and the 1.5 repeat the node's
  // defaults by hand, so if those change these must follow, or OpenCV would shift by a different
  // amount than the node.
  return {1.5 * w.horizontal, 1.5 * w.vertical};
}

// Child task: the peak resident growth in MiB of one dust-and-scratches run.
double peakMiB(const std::vector<std::string>&) {
  auto n = node("velto.filter.dustscratch");
  // Comes after node(), which may have just built the input pictures, so that only the run's own
  // growth is reported.
  bench::resetPeakMemory();
  n->run();
  return bench::peakGrowthMiB();
}

#ifdef VELTO_BENCH_OPENCV
// A view of the dense pixels without a copy. It is for reading only: the const_cast merely
// satisfies the cv::Mat constructor, and a write would alter the input of later rows.
cv::Mat cvImage() { return cv::Mat(kHeight, kWidth, CV_32FC4, const_cast<float*>(inputs().dense.data())); }
cv::Mat cvPlane() { return cv::Mat(kHeight, kWidth, CV_32FC1, const_cast<float*>(inputs().plane.data())); }

void registerOpenCvRows() {
  // Lens distortion: the maps of the same model, built once outside the runs.
  for (long long interpolation : {0LL, 1LL}) {
    // The loop value serves both sides: it picks OpenCV's flag here and goes to the node unchanged
    // as its interpolation parameter.
    const char* name = interpolation == 0 ? "bilinear" : "bicubic";
    const int flag = interpolation == 0 ? cv::INTER_LINEAR : cv::INTER_CUBIC;
    comparePair(std::string("LensDistortion/k1-0.3/") + name + "/vsOpenCV",
                std::string("cv::remap prebuilt maps ") + (interpolation == 0 ? "INTER_LINEAR" : "INTER_CUBIC") +
                    " BORDER_CONSTANT",
                1.0, [interpolation, flag] {
                  // The maps are filled in the setup and shared with the body, so OpenCV is timed
                  // on the remap alone.
                  auto mapX = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
                  auto mapY = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
                  const double cx = 0.5 * kWidth, cy = 0.5 * kHeight;
                  // Half the diagonal, about 3605.6 pixels, so that the normalised radius is 0 at
                  // the centre and just under 1 in the corners.
                  const double R = 0.5 * std::sqrt(double(kWidth) * kWidth + double(kHeight) * kHeight);
                  for (int y = 0; y < kHeight; ++y) {
                    for (int x = 0; x < kWidth; ++x) {
                      // Adding 0.5 measures from the pixel's centre; the maps subtract it again
                      // because cv::remap counts pixel centres as whole numbers.
                      const double nx = (x + 0.5 - cx) / R, ny = (y + 0.5 - cy) / R;
                      // With k1 at -0.3 this falls from 1 at the centre to about 0.7 in the
                      // corners, so the divisions below cannot meet a zero. A corner then reads
                      // from 1 / 0.7, about 1.43 times its distance, which lies outside the
                      // picture and takes the constant border.
                      const double f = 1.0 + kK1 * (nx * nx + ny * ny);
                      mapX->at<float>(y, x) = static_cast<float>(cx + R * nx / f - 0.5);
                      mapY->at<float>(y, x) = static_cast<float>(cy + R * ny / f - 0.5);
                    }
                  }
                  auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
                  return Pair{nodeSide(node("velto.transform.lensdistortion",
                                            {{"distortion", kK1}, {"interpolation", interpolation}})),
                              {"opencv", [mapX, mapY, out, flag] {
                                 cv::remap(cvImage(), *out, *mapX, *mapY, flag, cv::BORDER_CONSTANT);
                               }}};
                });
  }
  // Gate weave: the same sub-pixel shift per edge rule.
  const int borders[4] = {cv::BORDER_CONSTANT, cv::BORDER_REPLICATE, cv::BORDER_REFLECT_101, cv::BORDER_WRAP};
  // Parallel to borders and indexed by the node's edge value, so the order of both arrays has to
  // follow the node's numbering of its edge modes.
  const char* borderNames[4] = {"BORDER_CONSTANT", "BORDER_REPLICATE", "BORDER_REFLECT_101", "BORDER_WRAP"};
  for (long long edge = 0; edge < 4; ++edge) {
    comparePair("GateWeave/defaults/edge" + std::to_string(edge) + "/vsOpenCV",
                std::string("cv::warpAffine translation INTER_LINEAR ") + borderNames[edge], 1.0, [edge, borders] {
                  const auto [dx, dy] = weaveShift();
                  // Without WARP_INVERSE_MAP, warpAffine reads the matrix as source to
                  // destination, so the content moves by (dx, dy).
                  const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
                  auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
                  // Picked from the array that the setup lambda holds by copy; the inner body then
                  // needs only this one int.
                  const int border = borders[edge];
                  return Pair{nodeSide(node("velto.filter.gateweave", {{"edge", edge}})), {"opencv", [m, out, border] {
                                cv::warpAffine(cvImage(), *out, m, out->size(), cv::INTER_LINEAR, border);
                              }}};
                });
  }
  comparePair("DirectionalBlur/linear100/0deg/vsOpenCV", "cv::blur Size(101, 1) BORDER_REPLICATE", 0.8, [] {
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
    return Pair{nodeSide(node("velto.filter.directionalblur", {{"length", 100.0}})), {"opencv", [out] {
                  // 101 taps reach 50 pixels to either side of the centre, a span of 100 to match
                  // the node's length. The anchor (-1, -1) means the kernel's centre.
                  cv::blur(cvImage(), *out, cv::Size(101, 1), cv::Point(-1, -1), cv::BORDER_REPLICATE);
                }}};
  });
  comparePair("DirectionalBlur/linear100/30deg/vsOpenCV", "cv::filter2D rasterised 101-tap line kernel", kNoGoal, [] {
    // The line's 101 taps splatted bilinearly into a kernel, normalised.
    const double c = std::cos(kPi / 6), s = std::sin(kPi / 6);
    const int half = 50;
    // The line reaches 50 * 0.866 = 43.3 pixels on its longer axis, rounded up to 44, so the size
    // is 2 * 44 + 3 = 91. The 3 instead of 1 leaves a spare cell at both ends, which the x0 + 1
    // and y0 + 1 writes need when a tap falls exactly on the last cell.
    const int size = 2 * static_cast<int>(std::ceil(half * std::max(c, s))) + 3;
    cv::Mat k = cv::Mat::zeros(size, size, CV_32FC1);
    const int mid = size / 2;
    for (int i = -half; i <= half; ++i) {
      // For i = 50, x is 45 + 43.3 = 88.3 and y is 45 + 25 = 70, up to rounding, well inside the
      // 91 cells.
      const double x = mid + i * c, y = mid + i * s;
      const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
      const double fx = x - x0, fy = y - y0;
      // The four shares of a tap add up to 1. For i = 1 the tap lies at (45.866, 45.5), so the two
      // cells in column 45 get about 0.067 each and the two in column 46 about 0.433 each.
      k.at<float>(y0, x0) += static_cast<float>((1 - fx) * (1 - fy));
      k.at<float>(y0, x0 + 1) += static_cast<float>(fx * (1 - fy));
      k.at<float>(y0 + 1, x0) += static_cast<float>((1 - fx) * fy);
      k.at<float>(y0 + 1, x0 + 1) += static_cast<float>(fx * fy);
    }
    // 101 taps of weight 1 sum to 101, so after the division a flat area keeps its value.
    k /= 101.0;
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
    return Pair{nodeSide(node("velto.filter.directionalblur", {{"length", 100.0}, {"angle", 30.0}})),
                {"opencv", [k, out] { cv::filter2D(cvImage(), *out, -1, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE); }}};
  });
  comparePair("LensFlare/defaults/0deg/vsOpenCV", "cv::sepFilter2D 181-tap Gaussian x, 1 tap y on the luminance", kNoGoal,
              [] {
                // Sigma 30 cut at three sigma: radius 90, hence 2 * 90 + 1 = 181 taps.
                const std::vector<float> g = nodes::detail::sampledGaussianKernel(30.0, 90);
                const cv::Mat kx(1, static_cast<int>(g.size()), CV_32FC1, const_cast<float*>(g.data()));
                // A single tap of 1 leaves the vertical direction unchanged, so the filter blurs
                // along x only.
                const cv::Mat ky = (cv::Mat_<float>(1, 1) << 1.0f);
                // kx merely points into g, which is gone when this setup returns; the clone owns
                // its taps and can safely be used by the body later.
                auto kxs = std::make_shared<cv::Mat>(kx.clone());
                auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
                return Pair{nodeSide(node("velto.filter.lensflare")), {"opencv", [kxs, ky, out] {
                              cv::sepFilter2D(cvPlane(), *out, -1, *kxs, ky, cv::Point(-1, -1), 0,
                                              cv::BORDER_REPLICATE);
                            }}};
              });
#ifdef VELTO_BENCH_VIPS
  comparePair("DustScratch/size3/vsPeers",
              "vips_median 7 + cv::morphologyEx close 7x7 + cv::connectedComponentsWithStats", kNoGoal, [] {
                // The large buffers are allocated once here, so repeated runs of the peers write
                // into existing memory.
                auto median = std::make_shared<std::vector<float>>(kPixels * kChannels);
                auto mask = std::make_shared<cv::Mat>(kHeight, kWidth, CV_8UC1);
                auto closed = std::make_shared<cv::Mat>(kHeight, kWidth, CV_8UC1);
                auto labels = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32SC1);
                auto stats = std::make_shared<cv::Mat>();
                auto centroids = std::make_shared<cv::Mat>();
                // Static, so it is made once and the body can use it without capturing it.
                static VipsImage* image = bench::scrgbImageOf(inputs().dense.data(), kWidth, kHeight, kChannels);
                return Pair{nodeSide(node("velto.filter.dustscratch")),
                            {"peers", [median, mask, closed, labels, stats, centroids] {
                               VipsImage* result = nullptr;
                               // vips_median returns non-zero on failure, and result is then null
                               // when it reaches writeInto. The trailing nullptr ends the variadic
                               // option list.
                               if (vips_median(image, &result, 7, nullptr) != 0) result = nullptr;
                               // libvips computes on demand, so the median's work is done when its
                               // pixels are pulled out here, inside the timed body.
                               bench::writeInto(result, median->data(), median->size() * sizeof(float));
                               const cv::Mat m(kHeight, kWidth, CV_32FC4, median->data());
                               cv::Mat diff;
                               cv::absdiff(cvImage(), m, diff);
                               cv::Mat grey;
                               cv::cvtColor(diff, grey, cv::COLOR_RGBA2GRAY);
                               // Marks pixels whose grey difference from the median is above 0.12:
                               // a difference of 0.2 becomes 255, one of 0.05 becomes 0. The
                               // colour conversion before it ignores alpha.
                               cv::threshold(grey, grey, 0.12, 255.0, cv::THRESH_BINARY);
                               // Morphology accepts floats, but the component search needs a
                               // single-channel 8-bit mask.
                               grey.convertTo(*mask, CV_8UC1);
                               // Closing dilates and then erodes, which joins marks separated by
                               // gaps narrower than the 7-pixel square, so that a broken scratch
                               // counts as one component.
                               cv::morphologyEx(*mask, *closed, cv::MORPH_CLOSE,
                                                cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7)));
                               // The 4 selects 4-connectivity: pixels that touch only at a corner
                               // belong to different components.
                               cv::connectedComponentsWithStats(*closed, *labels, *stats, *centroids, 4);
                             }}};
              });
#else
  // This branch sits inside the OpenCV section because the comparison needs both libraries;
  // without OpenCV the note in registerRows is printed instead.
  bench::noteResult("libvips not built in: the dust and scratches comparison is missing");
#endif
}
#endif

void registerRows() {
  // The task name has to agree with the one given to sampleInChild in the peak memory row.
  bench::registerChildTask("dust-peak", peakMiB);
#ifdef VELTO_BENCH_OPENCV
  registerOpenCvRows();
#else
  bench::noteResult("OpenCV not built in: its comparisons are missing");
#endif
  // Dither is switched off and the node is allowed at most 1.5 times the time of a plain copy of
  // the picture's tiles.
  comparePair("Vignette/dither0/vsTileCopy", "copyToFreshImage (the tile-copy floor)", 1.5, [] {
    return Pair{nodeSide(node("velto.filter.vignette", {{"amount", -0.5}, {"dither", false}})),
                {"copy", [] { bench::copyToFreshImage(context(), *inputs().tiled.getIf<core::ImageBuffer>()); }}};
  });
  // The first row sets no dither value and so relies on the node's default, in contrast to the row
  // above that turns it off.
  const std::pair<const char*, Params> timed[] = {
      {"Vignette/dither1", {{"amount", -0.5}}},
      {"Halftone/defaults", {}},
      {"DirectionalBlur/radial30", {{"mode", 1LL}, {"angle", 30.0}}},
      {"DirectionalBlur/zoom0.2", {{"mode", 2LL}, {"amount", 0.2}}},
  };
  for (const auto& [name, params] : timed) {
    // The type id is derived from the start of the row's name, and a name with neither prefix
    // falls through to the directional blur. A row for another node therefore needs its own case
    // here.
    const std::string typeId = std::string(name).starts_with("Vignette")   ? "velto.filter.vignette"
                               : std::string(name).starts_with("Halftone") ? "velto.filter.halftone"
                                                                           : "velto.filter.directionalblur";
    measureGoal(
        name, "s", kNoGoal, [typeId, params = params] { return timeNode(node(typeId.c_str(), params)); },
        {.runs = bench::kRuns, .warmUp = true});
  }
  measureGoal(
      "PeakMemory/dustscratch/24MP", "MiB", kNoGoal,
      [] { return bench::Measure{[] { return bench::sampleInChild("dust-peak", {}, 600.0); }}; },
      {.runs = bench::kRuns, .warmUp = false});
  bench::noteResult("one working image of 24 MP RGBA float is " +
                    std::to_string(static_cast<int>(kPixels * kChannels * sizeof(float) / bench::kMiB)) + " MiB");
}

}  // namespace

int main(int argc, char** argv) {
#ifdef VELTO_BENCH_VIPS
  // Declared first so that the session spans both the registration and the runs, and ends only
  // when main returns.
  velto::bench::VipsSession vips(argv[0]);
#endif
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
