// Our speed next to the peers on a 6000 x 4000 RGBA float image (24 MP): the
// floor of every node (a fresh tiled image filled by copying, against a
// parallel memcpy into warm memory), the point nodes against that floor and
// against OpenCV's whole-image operations of the same formula, box and
// Gaussian blur against OpenCV, area reduction against OpenCV and kernel
// resampling against libvips. Then what a host sees: the C API round trip of
// an identity patch on a 24 MP RGBA8 image against copies of the working
// image, the peak resident memory of a 10-node chain, parallel-for latency on
// a few items and the load time of very large patches. Every row carries the
// goal it is held to (see bench/README.md).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "capi/patch.h"
#include "capi/velto.h"
#include "core/gaussian_blur.h"
#include "core/image_buffer.h"
#include "core/resample.h"
#include "engine/area_downsample.h"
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

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;
constexpr std::size_t kSamples = static_cast<std::size_t>(kWidth) * kHeight * kChannels;
// 96,000,000 samples make 384,000,000 bytes, about 366 MiB. The RGBA8 host image is a quarter of
// that, about 92 MiB.
constexpr std::size_t kImageBytes = kSamples * sizeof(float);
constexpr std::size_t kHostBytes = static_cast<std::size_t>(kWidth) * kHeight * 4;  // RGBA8

// Levels and mix settings of every run.
constexpr double kInBlack = 0.05, kInWhite = 0.95, kGamma = 1.5, kOutBlack = 0.02, kOutWhite = 0.98;
// Used by the node and by OpenCV's addWeighted alike, as the levels settings are by every levels
// row; changing a value in one place only would compare different formulas.
constexpr double kOpacity = 0.7;
// Values for the mix node's mode parameter. The soft-light one is needed only when libvips is
// built in, hence the attribute.
[[maybe_unused]] constexpr long long kMultiply = 1, kSoftLight = 4;

// Created on first use and kept for the life of the process, since nodes and inputs refer to it. A
// row that runs another node type needs that type registered here first, before a BenchNode names
// it.
BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerInvertNode(c->registry, c->builtin);
    nodes::detail::registerLevelsNode(c->registry, c->builtin);
    nodes::detail::registerMixNode(c->registry, c->builtin);
    nodes::detail::registerBoxBlurNode(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

// Image 0 is opaque, image 1 (the blend image of mix) partly transparent.
struct Inputs {
  // The OpenCV and libvips images are views straight into these vectors, so they must not be
  // resized or released once a view exists.
  std::vector<float> dense[2];
  core::Value tiled[2];
};

const Inputs& inputs() {
  static const Inputs* in = [] {
    BenchContext& ctx = context();
    auto* i = new Inputs;
    for (std::uint32_t seed : {0u, 1u}) {
      // The seed doubles as the array index. The tiled form is made from the dense one, so both
      // sides of a comparison work on the same pixels.
      i->dense[seed] = bench::densePixels(ctx, kWidth, kHeight, kChannels, seed, seed == 0);
      i->tiled[seed] = ctx.imageValue(bench::tiledImage(ctx, i->dense[seed], kWidth, kHeight, kChannels));
    }
    return i;
  }();
  return *in;
}

// Dereferenced without a check because inputs() stores an image in both values; the seed has to be
// 0 or 1.
const core::ImageBuffer& tiled(int seed) { return *inputs().tiled[seed].getIf<core::ImageBuffer>(); }

// A buffer every page of which has been written once.
std::shared_ptr<std::vector<float>> warmBuffer(std::size_t samples) {
  // Writing a value to every element brings the pages into memory now, so the first-touch page
  // faults do not fall into a peer's copy.
  return std::make_shared<std::vector<float>>(samples, 0.5f);
}

// ---- the floor: a fresh tiled image filled by copying ------------------------

void freshTileCopy() { bench::copyToFreshImage(context(), tiled(0)); }

bench::Side copyFloor() { return {"copy floor", freshTileCopy}; }

// ---- our side of the node, blur and resampler rows ------------------------------
// (The blurs and resamplers have rows only against OpenCV and libvips.)

std::shared_ptr<BenchNode> invertNode() {
  auto node = std::make_shared<BenchNode>(context(), "velto.filter.invert");
  node->setInput(0, inputs().tiled[0]);
  return node;
}

std::shared_ptr<BenchNode> levelsNode() {
  auto node = std::make_shared<BenchNode>(context(), "velto.filter.levels");
  node->setInput(0, inputs().tiled[0]);
  node->set("inBlack", kInBlack).set("inWhite", kInWhite).set("gamma", kGamma);
  node->set("outBlack", kOutBlack).set("outWhite", kOutWhite);
  return node;
}

std::shared_ptr<BenchNode> mixNode(long long mode) {
  auto node = std::make_shared<BenchNode>(context(), "velto.blend.mix");
  node->setInput(0, inputs().tiled[0]).setInput(1, inputs().tiled[1]);
  node->set("mode", mode).set("mix", kOpacity);
  return node;
}

[[maybe_unused]] std::shared_ptr<BenchNode> boxBlurNode(double radius) {
  auto node = std::make_shared<BenchNode>(context(), "velto.filter.boxblur");
  node->setInput(0, inputs().tiled[0]);
  node->set("radius", radius);
  return node;
}

// The closure shares ownership of the node, which keeps it alive for as long as the side can be
// run.
bench::Side nodeSide(std::shared_ptr<BenchNode> node) {
  return {"velto", [node] { node->run(); }};
}

// Three standard deviations, rounded up: sigma 2 gives 6 and sigma 10 gives 30, so kernels of 13
// and 61 taps. The OpenCV rows derive their kernel size from the same function to cover the same
// neighbourhood.
int radiusFor(double sigma) { return static_cast<int>(std::ceil(3.0 * sigma)); }

std::vector<float> gaussianKernel(double sigma) {
  const int r = radiusFor(sigma);
  std::vector<float> k(2 * static_cast<std::size_t>(r) + 1);
  double sum = 0;
  for (int i = -r; i <= r; ++i) {
    // The value added is the one stored, already rounded to float, so the sum matches the weights
    // it later divides. For sigma 2 the outermost weight, at distance 6, is exp(-4.5) ≈ 0.011
    // before normalising.
    sum += k[static_cast<std::size_t>(i + r)] = static_cast<float>(std::exp(-0.5 * i * i / (sigma * sigma)));
  }
  // Makes the weights add up to 1, so a flat area keeps its level.
  for (float& v : k) v = static_cast<float>(v / sum);
  return k;
}

[[maybe_unused]] bench::Side gaussianSide(double sigma) {
  // Kernel and radius are computed when the side is built, outside the callable. They have to come
  // from the same sigma, because the kernel holds 2 * radius + 1 weights.
  return {"velto", [kernel = gaussianKernel(sigma), radius = radiusFor(sigma)] {
            core::ImageBuffer out = nodes::detail::applyGaussianBlur(context(), tiled(0), kernel, radius);
            benchmark::DoNotOptimize(out.tiles.data());
          }};
}

[[maybe_unused]] bench::Side areaHalfSide() {
  return {"velto", [] {
            // Works on the dense pixels, not the tiles, and reduces to 3000 x 2000, so each output
            // pixel covers a block of 2 x 2 input pixels.
            const core::UninitVector<float> out = engine::areaDownsample<core::UninitVector<float>>(
                context(), inputs().dense[0], kWidth, kHeight, kWidth / 2, kHeight / 2, kChannels);
            benchmark::DoNotOptimize(out.data());
          }};
}

// The support is the distance from the centre at which the kernel ends. It has to match the
// function: a smaller value would cut off its tails.
struct ResampleKernel {
  const char* name;
  double (*kernel)(double);
  double support;
#ifdef VELTO_BENCH_VIPS
  VipsKernel vips;
#endif
};

// Entries are filled by position, and the struct has a fourth field only with libvips, hence the
// two lists. Add a kernel to both. The table lives as long as the process, which the closures that
// capture its entries by reference depend on.
[[maybe_unused]] const ResampleKernel kResampleKernels[] = {
#ifdef VELTO_BENCH_VIPS
    {"lanczos3", nodes::detail::lanczos3Kernel, 3.0, VIPS_KERNEL_LANCZOS3},
    {"bicubic", nodes::detail::bicubicKernel, 2.0, VIPS_KERNEL_CUBIC},
    {"mitchell", nodes::detail::mitchellKernel, 2.0, VIPS_KERNEL_MITCHELL},
    {"triangle", nodes::detail::triangleKernel, 1.0, VIPS_KERNEL_LINEAR},
#else
    {"lanczos3", nodes::detail::lanczos3Kernel, 3.0},
    {"bicubic", nodes::detail::bicubicKernel, 2.0},
    {"mitchell", nodes::detail::mitchellKernel, 2.0},
    {"triangle", nodes::detail::triangleKernel, 1.0},
#endif
};

// Captures the kernel by reference, so the argument has to outlive the returned side; pass a table
// entry, not a temporary.
[[maybe_unused]] bench::Side resampleSide(const ResampleKernel& k) {
  return {"velto", [&k] {
            std::vector<float> out = nodes::detail::resamplePixelsWithKernel(
                context(), inputs().dense[0], kWidth, kHeight, kWidth / 2, kHeight / 2, kChannels, k.kernel,
                k.support);
            benchmark::DoNotOptimize(out.data());
          }};
}

// ---- the host's view: patches through the C API ---------------------------------

struct ContextDeleter {
  void operator()(velto_context* c) const { velto_context_destroy(c); }
};
using ContextPtr = std::unique_ptr<velto_context, ContextDeleter>;

// A library context and one patch loaded in it, released patch first.
struct Session {
  // Members are destroyed in reverse order of declaration, so keeping the context first also makes
  // it outlive the patch.
  ContextPtr ctx{velto_context_create(nullptr)};
  std::unique_ptr<velto_patch> patch;
  ~Session() { patch.reset(); }
};

// A chain: one file input, then `length` nodes alternating invert and levels,
// with the connections in document order or last to first.
std::string chainPatch(int length, bool reverse) {
  // Ids start at 1 with the file input, and the chain adds ids 2 to length + 1. Length 2 gives
  // invert as node 2 and levels as node 3, linked 1 to 2 and 2 to 3. Length 0 leaves the input
  // alone with no connections, which serves as the identity patch.
  std::string nodes = R"({"id": 1, "type": "velto.io.fileinput"})";
  std::vector<std::string> links;
  for (int i = 2; i <= length + 1; ++i) {
    nodes += R"(, {"id": )" + std::to_string(i) + R"(, "type": ")" +
             (i % 2 == 0 ? "velto.filter.invert" : "velto.filter.levels") + "\"}";
    links.push_back(R"({"src": [)" + std::to_string(i - 1) + R"(, 0], "dst": [)" + std::to_string(i) + ", 0]}");
  }
  // Only the connections are turned round; the nodes stay in ascending order. The graph is the
  // same, but a loader meets its links from the far end first.
  if (reverse) std::reverse(links.begin(), links.end());
  std::string connections;
  for (const std::string& l : links) connections += (connections.empty() ? "" : ", ") + l;
  return R"({"format": "velto-patch", "formatVersion": 1, "dependencies": [], "metadata": {"name": "chain"}, )"
         R"("graph": {"nodes": [)" +
         nodes + R"(], "connections": [)" + connections + "]}}";
}

// The caller owns the returned patch, and each caller here hands it straight to a Session.
velto_patch* loadPatch(velto_context* ctx, const std::string& json) {
  velto_error* err = nullptr;
  velto_patch* patch = velto_patch_load(ctx, json.data(), json.size(), nullptr, &err);
  if (patch == nullptr) {
    // The text is copied into a string before the error that holds it is freed. The fallback
    // covers a failure that reports no error object.
    const std::string message = err != nullptr ? err->message : "patch not loaded";
    velto_error_free(err);
    throw std::runtime_error(message);
  }
  return patch;
}

std::vector<std::uint8_t> hostPixels() {
  std::vector<std::uint8_t> bytes(kHostBytes);
  // A fixed seed, so each run and each child process gets the same bytes. Alpha is random as well.
  std::mt19937 rng(5);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// The result only points into the vector, which therefore has to stay alive and keep its size
// while the image is in use.
velto_image hostImage(std::vector<std::uint8_t>& bytes) {
  velto_image in{};
  in.width = kWidth;
  in.height = kHeight;
  in.channels = 4;
  in.depth = 8;
  in.profile.kind = VELTO_PROFILE_SRGB;
  in.data = bytes.data();
  in.data_size = bytes.size();
  return in;
}

// Each call receives a newly returned output buffer and frees it here, so a round trip includes
// that buffer's cost and repeated runs do not pile up memory.
void process(velto_patch* patch, const velto_image& in) {
  velto_image out{};
  velto_error* err = nullptr;
  if (velto_patch_process(patch, &in, &out, &err) != VELTO_OK) {
    const std::string message = err != nullptr ? err->message : "processing failed";
    velto_error_free(err);
    throw std::runtime_error(message);
  }
  benchmark::DoNotOptimize(static_cast<const void*>(out.data));
  std::free(out.data);
}

// Child task: peak resident memory (MiB) of running the 10-node chain once in a
// fresh context, host buffers included, with the result cache at
// its smallest budget (args[0] == "minimum": VELTO_CACHE_MB=1, the least the
// setting takes) or at its default. The cache keeps intermediate results
// within its budget by design, so only the first shows what the run itself
// holds.
double chainPeakMiB(const std::vector<std::string>& args) {
  if (args.size() != 1) throw std::invalid_argument("expected: <minimum|default>");
  // Set before the Session creates its context, so the setting is in place whenever the library
  // reads it. The last argument replaces an inherited value. Any other word leaves the environment
  // as it is, and since this is a child process the change does not reach other rows.
  if (args[0] == "minimum") ::setenv("VELTO_CACHE_MB", "1", 1);
  std::vector<std::uint8_t> bytes = hostPixels();
  const velto_image in = hostImage(bytes);
  // The input is already filled at this point, so its pages are not part of the growth measured
  // from here. The output buffer is, because it appears during processing.
  bench::resetPeakMemory();
  Session session;
  session.patch.reset(loadPatch(session.ctx.get(), chainPatch(10, false)));
  process(session.patch.get(), in);
  // Adds back the input buffer, about 92 MiB, which was resident before the reset.
  return bench::peakGrowthMiB() + static_cast<double>(kHostBytes) / bench::kMiB;
}

// Child task: seconds velto_patch_load takes for a chain of args[0] nodes, in
// document order or (args[1] == "reverse") last to first.
double chainLoadSeconds(const std::vector<std::string>& args) {
  if (args.size() != 2) throw std::invalid_argument("expected: <nodes> <document|reverse>");
  // chainPatch adds the file input to the length it is given, so one is taken off: 10000 asks for
  // a length of 9999 and gives 10000 nodes in all. The text is built before the clock starts, as
  // is the context.
  const std::string json = chainPatch(std::stoi(args[0]) - 1, args[1] == "reverse");
  Session session;
  const auto start = std::chrono::steady_clock::now();
  session.patch.reset(loadPatch(session.ctx.get(), json));
  // The elapsed time is computed before the Session is destroyed, so releasing the patch is not
  // counted.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- parallel-for latency -------------------------------------------------------

// Median microseconds of one parallel-for over `items` tiny items, back to back
// or each after a pause long enough for idle workers to go to sleep.
double parallelForMicros(std::size_t items, bool afterIdle) {
  BenchContext& ctx = context();
  std::vector<double> out(items);
  std::vector<double> times;
  // With pauses of 2 ms each, 200 calls already sleep for at least 0.4 s, so the idle variant
  // makes fewer calls.
  const int calls = afterIdle ? 200 : 2000;
  for (int i = 0; i < calls; ++i) {
    // The pause ends before the clock starts, so what remains in the time is the waking of the
    // workers and the loop itself.
    if (afterIdle) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto start = std::chrono::steady_clock::now();
    // Each range [b, e) is written by the one call that receives it, so the shared vector needs no
    // locking.
    ctx.parallelFor(items, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) out[k] = std::sqrt(static_cast<double>(k) + 1.0);
    });
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  benchmark::DoNotOptimize(out.data());
  // Puts just the middle element in place, which is cheaper than a full sort. That is index 100 of
  // 200 or 1000 of 2000, the upper of the two middle values, and a few slow outliers barely move
  // it.
  std::nth_element(times.begin(), times.begin() + calls / 2, times.end());
  return times[static_cast<std::size_t>(calls / 2)];
}

// ---- OpenCV -----------------------------------------------------------------------

#ifdef VELTO_BENCH_OPENCV
cv::Mat cvImage(int seed) {
  // Wraps the dense pixels without copying. The cast only satisfies cv::Mat's constructor: use the
  // result as a source, since writing to it would change the input of other rows.
  return cv::Mat(kHeight, kWidth, CV_32FC4, const_cast<float*>(inputs().dense[seed].data()));
}

// A preallocated output; the warm-up run writes every page of it.
std::shared_ptr<cv::Mat> cvOutput(int rows = kHeight, int cols = kWidth) {
  // Size and type have to match the operation's result. OpenCV reuses a destination that fits and
  // reallocates one that does not, and a new allocation would no longer be warm.
  return std::make_shared<cv::Mat>(rows, cols, CV_32FC4);
}

void registerOpenCvRows() {
  comparePair("Invert/vsOpenCV", "cv::transform 4x5 (1 - v, alpha kept)", 0.5, [] {
    auto out = cvOutput();
    // One row per output channel, with columns 0 to 3 weighting the input channels and column 4
    // adding a constant. Colour becomes -1 * v + 1, so 0.25 turns into 0.75, while alpha is
    // multiplied by 1 with nothing added.
    auto m = std::make_shared<cv::Mat>(cv::Mat::zeros(4, 5, CV_32F));
    for (int c = 0; c < 3; ++c) {
      m->at<float>(c, c) = -1.0f;
      m->at<float>(c, 4) = 1.0f;
    }
    m->at<float>(3, 3) = 1.0f;
    return Pair{nodeSide(invertNode()), {"opencv", [out, m] { cv::transform(cvImage(0), *out, *m); }}};
  });

  comparePair("Levels/vsOpenCV", "convertTo, max, min, pow, convertTo", 0.5, [] {
    auto t = cvOutput();
    return Pair{nodeSide(levelsNode()), {"opencv", [t] {
                                           // Scales by 1 / 0.9 after subtracting the black level.
                                           // An input of 0.5 stays 0.5, the gamma power makes it
                                           // about 0.630, and the output range 0.02 to 0.98 brings
                                           // it to about 0.625. The clamp has to precede the
                                           // power, since a negative base has no real fractional
                                           // power.
                                           cvImage(0).convertTo(*t, CV_32F, 1.0 / (kInWhite - kInBlack),
                                                                -kInBlack / (kInWhite - kInBlack));
                                           cv::max(*t, 0.0, *t);
                                           cv::min(*t, 1.0, *t);
                                           cv::pow(*t, 1.0 / kGamma, *t);
                                           t->convertTo(*t, CV_32F, kOutWhite - kOutBlack, kOutBlack);
                                         }}};
  });

  // Display encoding by a pure power (no linear toe), the blend, the opacity
  // mix and the decoding: the nearest OpenCV has to the mix node.
  comparePair("MixMultiply/vsOpenCV", "pow, pow, multiply, addWeighted, pow", 0.5, [] {
    auto b = cvOutput();
    auto s = cvOutput();
    auto out = cvOutput();
    return Pair{nodeSide(mixNode(kMultiply)), {"opencv", [b, s, out] {
                                                 cv::pow(cvImage(0), 1.0 / 2.4, *b);
                                                 cv::pow(cvImage(1), 1.0 / 2.4, *s);
                                                 // The product overwrites the encoded blend image,
                                                 // which is not needed again. The base has to
                                                 // survive, because the next step mixes it back in:
                                                 // encoded values of 0.5 and 0.5 give 0.3 * 0.5 + 0.7
                                                 // * 0.25 = 0.325.
                                                 cv::multiply(*b, *s, *s);
                                                 cv::addWeighted(*b, 1.0 - kOpacity, *s, kOpacity, 0.0, *out);
                                                 cv::pow(*out, 2.4, *out);
                                               }}};
  });

  comparePair("BoxBlur/r10/vsOpenCV", "cv::blur 21x21 BORDER_REPLICATE", 0.8, [] {
    auto out = cvOutput();
    return Pair{nodeSide(boxBlurNode(10.0)), {"opencv", [out] {
                                                // Radius 10 on either side of the centre makes 21
                                                // taps, and the anchor (-1, -1) means the centre of
                                                // the window.
                                                cv::blur(cvImage(0), *out, cv::Size(21, 21), cv::Point(-1, -1),
                                                         cv::BORDER_REPLICATE);
                                              }}};
  });

  // The goals are ratios for 13 and 61 taps, stricter for the wide kernel. The inner closure takes
  // sigma by value, since the loop variables are gone once registration has finished.
  for (const auto& [sigma, goal] : {std::pair{2.0, 0.3}, std::pair{10.0, 0.15}}) {
    const int size = 2 * radiusFor(sigma) + 1;
    const std::string sizeText = std::to_string(size) + "x" + std::to_string(size);
    comparePair("Gaussian/sigma" + std::to_string(static_cast<int>(sigma)) + "/vsOpenCV",
                "cv::GaussianBlur " + sizeText + " BORDER_REPLICATE", goal, [sigma = sigma, size] {
                  auto out = cvOutput();
                  return Pair{gaussianSide(sigma), {"opencv", [out, sigma, size] {
                                                      cv::GaussianBlur(cvImage(0), *out, cv::Size(size, size), sigma,
                                                                       sigma, cv::BORDER_REPLICATE);
                                                    }}};
                });
  }

  comparePair("AreaHalf/vsOpenCV", "cv::resize INTER_AREA", 1.5, [] {
    auto out = cvOutput(kHeight / 2, kWidth / 2);
    return Pair{areaHalfSide(), {"opencv", [out] {
                                   // The scale factors are left at 0, so OpenCV derives them from
                                   // the destination size: 6000 to 3000 and 4000 to 2000.
                                   cv::resize(cvImage(0), *out, out->size(), 0, 0, cv::INTER_AREA);
                                 }}};
  });
}
#endif

// ---- libvips ----------------------------------------------------------------------

#ifdef VELTO_BENCH_VIPS
// A linear-light RGBA view of the dense pixels, so compositing needs no
// colour-space conversion.
VipsImage* vipsImage(int seed) {
  // One cached image per seed, filled on the first request through the reference below, so
  // wrapping the pixels is not repeated in later runs.
  static VipsImage* images[2] = {nullptr, nullptr};
  VipsImage*& image = images[seed];
  if (image == nullptr) {
    const std::vector<float>& dense = inputs().dense[seed];
    // libvips does not copy this memory; the dense vector has to outlive the image.
    VipsImage* raw = vips_image_new_from_memory(dense.data(), dense.size() * sizeof(float), kWidth, kHeight,
                                                kChannels, VIPS_FORMAT_FLOAT);
    if (raw == nullptr || vips_copy(raw, &image, "interpretation", VIPS_INTERPRETATION_scRGB, nullptr) != 0) {
      throw std::runtime_error(vips_error_buffer());
    }
    // The copy keeps its own reference to the raw image, so this one can go.
    g_object_unref(raw);
  }
  return image;
}

// libvips operations mostly set up a pipeline and compute pixels on demand, so writing the result
// out is what makes the work happen. The size is passed in bytes, not samples.
void writeInto(VipsImage* result, std::vector<float>& to) {
  bench::writeInto(result, to.data(), to.size() * sizeof(float));
}

void registerVipsRows() {
  for (const ResampleKernel& k : kResampleKernels) {
    comparePair(std::string("Resample/") + k.name + "/vsVips", std::string("vips_resize 0.5 ") + k.name, 1.0,
                [&k] {
                  // Halving both sides leaves a quarter of the samples: 24,000,000 floats.
                  auto out = warmBuffer(kSamples / 4);
                  return Pair{resampleSide(k), {"vips", [&k, out] {
                                                  VipsImage* result = nullptr;
                                                  vips_resize(vipsImage(0), &result, 0.5, "kernel", k.vips,
                                                              nullptr);
                                                  writeInto(result, *out);
                                                }}};
                });
  }

  // Informative rows without a goal: libvips' nearest operations.
  comparePair("Levels/vsVips", "linear, pow, linear (no clamp)", kNoGoal, [] {
    auto out = warmBuffer(kSamples);
    return Pair{nodeSide(levelsNode()), {"vips", [out] {
                                           VipsImage *a = nullptr, *b = nullptr, *c = nullptr;
                                           vips_linear1(vipsImage(0), &a, 1.0 / (kInWhite - kInBlack),
                                                        -kInBlack / (kInWhite - kInBlack), nullptr);
                                           // Each step runs only if the one before produced an
                                           // image. An intermediate can be released once the next
                                           // step has been built, as that holds its own reference,
                                           // and only the last image is written out.
                                           if (a) vips_math2_const1(a, &b, VIPS_OPERATION_MATH2_POW, 1.0 / kGamma,
                                                                    nullptr);
                                           if (b) vips_linear1(b, &c, kOutWhite - kOutBlack, kOutBlack, nullptr);
                                           if (a) g_object_unref(a);
                                           if (b) g_object_unref(b);
                                           writeInto(c, *out);
                                         }}};
  });
  for (const auto& [mode, name, vipsMode] :
       {std::tuple{kMultiply, "Multiply", VIPS_BLEND_MODE_MULTIPLY},
        std::tuple{kSoftLight, "SoftLight", VIPS_BLEND_MODE_SOFT_LIGHT}}) {
    comparePair(std::string("Mix") + name + "/vsVips", "vips_composite2 (opacity 1)", kNoGoal,
                [mode = mode, vipsMode = vipsMode] {
                  auto out = warmBuffer(kSamples);
                  return Pair{nodeSide(mixNode(mode)), {"vips", [out, vipsMode] {
                                                          VipsImage* result = nullptr;
                                                          // The first image is the base and the second the
                                                          // overlay. Naming the compositing space the images
                                                          // already carry keeps a colour conversion out of the
                                                          // time.
                                                          vips_composite2(vipsImage(0), vipsImage(1), &result,
                                                                          vipsMode, "compositing_space",
                                                                          VIPS_INTERPRETATION_scRGB, nullptr);
                                                          writeInto(result, *out);
                                                        }}};
                });
  }
  comparePair("BoxBlur/r10/vsVips", "vips_convsep 21-tap box", kNoGoal, [] {
    auto out = warmBuffer(kSamples);
    VipsImage* maskImage = vips_image_new_matrix(21, 1);
    for (int i = 0; i < 21; ++i) *VIPS_MATRIX(maskImage, i, 0) = 1.0;
    // 21 ones divided by a scale of 21 average without changing the level. The separable
    // convolution applies the row across and then down, which amounts to the 21 x 21 box of the
    // node.
    vips_image_set_double(maskImage, "scale", 21);
    // The mask is a GObject, so it has to be released by unreferencing, not by delete. Sharing it
    // lets each copy of the closure use the one built in the setup.
    std::shared_ptr<VipsImage> mask(maskImage, [](VipsImage* m) { g_object_unref(m); });
    return Pair{nodeSide(boxBlurNode(10.0)), {"vips", [out, mask] {
                                                VipsImage* result = nullptr;
                                                vips_convsep(vipsImage(0), &result, mask.get(), "precision",
                                                             VIPS_PRECISION_FLOAT, nullptr);
                                                writeInto(result, *out);
                                              }}};
  });
  comparePair("AreaHalf/vsVips", "vips_shrink 2", kNoGoal, [] {
    auto out = warmBuffer(kSamples / 4);
    return Pair{areaHalfSide(), {"vips", [out] {
                                   VipsImage* result = nullptr;
                                   vips_shrink(vipsImage(0), &result, 2.0, 2.0, nullptr);
                                   writeInto(result, *out);
                                 }}};
  });
}
#endif

// ---- registration -------------------------------------------------------------------

void registerRows() {
  // These names have to match the ones the rows below pass to sampleInChild.
  bench::registerChildTask("chain-peak", chainPeakMiB);
  bench::registerChildTask("chain-load", chainLoadSeconds);

  for (std::size_t items : {4, 16, 64, 256}) {
    for (bool idle : {false, true}) {
      // The same 10 microseconds apply from 4 to 256 items: the items are so small that the time
      // is mostly the cost of starting and joining the loop.
      measureGoal("ParallelFor/" + std::to_string(items) + (idle ? "/afterIdle" : "/backToBack"), "us", 10.0,
                  [items, idle] { return bench::Measure{[items, idle] { return parallelForMicros(items, idle); }}; });
    }
  }

  // Ten times the nodes get ten times the time, so loading that grows faster than linearly shows
  // up in the larger rows.
  for (const auto& [nodes, goal] : {std::pair{10000, 1.0}, std::pair{100000, 10.0}}) {
    for (const char* order : {"document", "reverse"}) {
      measureGoal(
          "PatchLoad/" + std::to_string(nodes) + "/" + order, "s", goal,
          [nodes = nodes, goal = goal, order] {
            return bench::Measure{[nodes, goal, order] {
              return bench::sampleInChild("chain-load", {std::to_string(nodes), order}, 3.0 * goal + 5.0);
            }};
          },
          {.runs = bench::kRuns, .warmUp = false});
    }
  }

  comparePair("CApi/IdentityRoundTrip", "3 copies = memcpy of the 24 MP float image", 3.0, [] {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(hostPixels());
    // A Session holds unique pointers and cannot be copied, so the closure shares it. Loading
    // happens here in the setup, and the callable only processes.
    auto session = std::make_shared<Session>();
    session->patch.reset(loadPatch(session->ctx.get(), chainPatch(0, false)));
    auto to = warmBuffer(kSamples);
    return Pair{{"velto", [session, bytes] { process(session->patch.get(), hostImage(*bytes)); }},
                {"memcpy", [to] { bench::parallelCopy(context(), to->data(), inputs().dense[0].data(), kImageBytes); }}};
  });

  // Two and a half float images plus the host's input and output: 960,000,000 + 192,000,000 bytes,
  // about 1099 MiB. A 10-node chain that kept every intermediate image would need far more, so the
  // goal holds only if they are released along the way.
  const double chainBudgetMiB = (2.5 * static_cast<double>(kImageBytes) + 2.0 * kHostBytes) / bench::kMiB;
  measureGoal("CApi/PeakMemory/10NodeChain/minimumCache", "MiB", chainBudgetMiB, [] {
    return bench::Measure{[] { return bench::sampleInChild("chain-peak", {"minimum"}, 300.0); }};
  });
  // No goal here, because the default cache may keep intermediate images that the run itself no
  // longer needs.
  measureGoal("CApi/PeakMemory/10NodeChain/defaultCache", "MiB", bench::kNoGoal, [] {
    return bench::Measure{[] { return bench::sampleInChild("chain-peak", {"default"}, 300.0); }};
  });

  comparePair("FreshTiles/vsMemcpy", "parallel memcpy into a warm buffer", 1.5, [] {
    auto to = warmBuffer(kSamples);
    return Pair{{"velto", freshTileCopy},
                {"memcpy", [to] { bench::parallelCopy(context(), to->data(), inputs().dense[0].data(), kImageBytes); }}};
  });
  // Both sides pay for a fresh output image, so the ratio shows what the node's own arithmetic
  // adds to it.
  comparePair("Invert/vsCopyFloor", "a fresh tiled image filled by copying", 1.5,
              [] { return Pair{nodeSide(invertNode()), copyFloor()}; });
  comparePair("Levels/vsCopyFloor", "a fresh tiled image filled by copying", 1.5,
              [] { return Pair{nodeSide(levelsNode()), copyFloor()}; });
  comparePair("MixMultiply/vsCopyFloor", "a fresh tiled image filled by copying", 1.5,
              [] { return Pair{nodeSide(mixNode(kMultiply)), copyFloor()}; });

#ifdef VELTO_BENCH_OPENCV
  registerOpenCvRows();
#else
  bench::noteResult("OpenCV not built in: its comparisons are missing (scripts/bench installs it)");
#endif
#ifdef VELTO_BENCH_VIPS
  registerVipsRows();
#else
  bench::noteResult("libvips not built in: its comparisons are missing (scripts/bench installs it)");
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef VELTO_BENCH_VIPS
  // Started before any row is registered and alive until the benchmarks have returned, as the rows
  // call libvips throughout. If it did not start, the program ends with status 1 before measuring
  // anything.
  const velto::bench::VipsSession vips(argv[0]);
  if (!vips.started()) return 1;
#endif
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
