// The transform family on a 6000 x 4000 RGBA float image (24 MP), nodes end
// to end as the engine runs them: resize against cv::resize and libvips'
// resize and shrink, rotate and transform against cv::warpAffine and libvips'
// rotate and affine, the warps against cv::remap and vips_mapim with the same
// mapping filled into the peer's maps inside its timed run, crop, flip and
// move against the copy floor (cv::flip and vips_flip as yardsticks), the
// dense copy alone, the letterbox with a blurred border (informative), the
// perspective node against cv::warpPerspective and vips_mapim, the auto-align
// output against cv::warpAffine with its analysis stages and the frame
// search's worst case timed apart (informative), the peak memory of a warp,
// the perspective and the auto-align node, and the depth and light nodes: depth
// fog and relight against the copy floor, depth parallax against cv::remap and
// vips_mapim with the same backward search filled into the peer's maps, the
// normal map against grey + two Sobels + the encoding, the quadtree against an
// integral image and a fill (both informative), with their peak memory. Every
// row carries its goal (see bench/README.md).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/dense_image.h"
#include "core/image_buffer.h"
#include "nodes/transform/autoalign/analysis.h"
#include "nodes/transform/autoalign/frame_geometry.h"
#include "nodes/transform/autoalign/frame_search.h"
#include "nodes/transform/autoalign/output_image.h"
#include "nodes/transform/geometry.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"
#include "tests/support/reference_values.h"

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

// One image is 96,000,000 samples or about 366 MiB, the unit in which the peak memory goals below
// are given. The hand-written mappings, scenes and peer sizes assume 6000 x 4000, so a new size
// means going through them as well.
constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;
constexpr std::size_t kSamples = static_cast<std::size_t>(kWidth) * kHeight * kChannels;
constexpr double kImageMiB = static_cast<double>(kSamples) * sizeof(float) / bench::kMiB;
constexpr double kPi = 3.14159265358979323846;

BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    using namespace nodes::detail;
    // A type id used by node(), autoAlignNode() or depthLightNode() needs its register function in
    // this list. The braces deduce one element type, so all of the functions must share a
    // signature.
    for (auto reg : {registerCropNode, registerResizeNode, registerLetterboxNode, registerFlipNode, registerMoveNode,
                     registerRotateNode, registerTransformNode, registerDistortNode, registerDisplaceNode,
                     registerDrosteNode, registerGridWarpNode, registerPerspectiveNode, registerAutoAlignNode,
                     registerQuadtreeNode, registerDepthFogNode, registerDepthParallaxNode, registerNormalMapNode,
                     registerRelightNode}) {
      reg(c->registry, c->builtin);
    }
    return c;
  }();
  return *ctx;
}

// The same samples in two layouts: peers read the dense vector, nodes read the tiled value.
struct Input {
  std::vector<float> dense;
  core::Value tiled;
  core::Value map;  // a smooth two-channel displacement map of the same size
};

const Input& input() {
  static const Input* in = [] {
    BenchContext& ctx = context();
    auto* i = new Input;
    i->dense = bench::densePixels(ctx, kWidth, kHeight, kChannels, 0);
    i->tiled = ctx.imageValue(bench::tiledImage(ctx, i->dense, kWidth, kHeight, kChannels));
    std::vector<float> map(static_cast<std::size_t>(kWidth) * kHeight * 2);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::size_t p = (static_cast<std::size_t>(y) * kWidth + x) * 2;
        // 0.5 stands for no shift, and the samples stay within 0 to 1. displaceMap repeats these
        // two waves as formulas, so the factors 0.01 and 0.013 have to agree in both places.
        map[p] = 0.5f + 0.5f * static_cast<float>(std::sin(x * 0.01));
        map[p + 1] = 0.5f + 0.5f * static_cast<float>(std::cos(y * 0.013));
      }
    }
    i->map = ctx.imageValue(bench::tiledImage(ctx, map, kWidth, kHeight, 2));
    return i;
  }();
  return *in;
}

// The pointer is dereferenced without a test, which relies on input() having stored an image in
// this value. The reference stays valid because the input is a static that isn't deleted.
const core::ImageBuffer& tiled() { return *input().tiled.getIf<core::ImageBuffer>(); }

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
std::shared_ptr<BenchNode> node(const char* typeId, const Params& params = {}) {
  auto n = std::make_shared<BenchNode>(context(), typeId);
  n->setInput(0, input().tiled);
  // The comparison goes through std::string so that it looks at the characters and not at the
  // pointer. Only the displace node reads a second image here; depthLightNode() connects its maps
  // itself.
  if (std::string(typeId) == "velto.transform.displace") n->setInput(1, input().map);
  for (const auto& [key, value] : params) n->set(key, value);
  return n;
}

// The callable holds the node by shared pointer, so the node outlives the setup that made it and
// the same instance runs again on each call.
bench::Side nodeSide(std::shared_ptr<BenchNode> n) {
  return {"velto", [n] { n->run(); }};
}

// ---- The warps' mappings, as a peer's user writes them into remap maps ----------

// Where output pixel (x, y) samples, in source pixel-index units.
using Mapping = std::function<void(int x, int y, float& sx, float& sy)>;

// The values here appear again as constants in distortMap. If one side changes alone, node and
// peer compute different pictures and their ratio says nothing; the same holds for the three pairs
// that follow.
const Params kDistort = {{"strength", 0.6}, {"radius", 1500.0}};
void distortMap(int x, int y, float& sx, float& sy) {
  const double cx = kWidth * 0.5, cy = kHeight * 0.5, R = 1500.0, e = std::exp2(0.6);
  double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
  const double r = std::sqrt(dx * dx + dy * dy);
  // Inside the radius the distance r becomes R * (r / R)^e with e = 2^0.6, about 1.516. A pixel at
  // r = 750 thus samples at about 525. At r = R the factor is 1, so the picture joins the
  // untouched outside without a step, and the lower bound keeps r = 0 out of the division.
  if (r > 1e-9 && r < R) {
    const double k = R * std::pow(r / R, e) / r;
    dx *= k;
    dy *= k;
  }
  sx = static_cast<float>(cx + dx - 0.5);
  sy = static_cast<float>(cy + dy - 0.5);
}

const Params kDisplace = {{"strengthX", 40.0}, {"strengthY", 40.0}};
void displaceMap(int x, int y, float& sx, float& sy) {
  // The bracket is the map's sample less 0.5, written as a formula so that the peer needn't read
  // the map image. It swings between -0.5 and 0.5, so at strength 40 a pixel moves by 20 at most
  // on each axis.
  sx = static_cast<float>(x - (0.5 * std::sin(x * 0.01)) * 40.0);
  sy = static_cast<float>(y - (0.5 * std::cos(y * 0.013)) * 40.0);
}

const Params kDroste = {{"innerRadius", 300.0}, {"outerRadius", 1200.0}, {"mode", 1LL}};
void drosteMap(int x, int y, float& sx, float& sy) {
  const double cx = kWidth * 0.5, cy = kHeight * 0.5, lo = 300.0, L = std::log(1200.0 / 300.0);
  const double u = x + 0.5 - cx, v = y + 0.5 - cy;
  const double theta = std::atan2(v, u);
  const double rho = std::log(std::max(std::sqrt(u * u + v * v), 1e-9) / lo);
  // k counts rings, each four times as wide as the one inside it, and taking k * L off brings
  // every radius back to 300 to 1200. For radius 2400, rho / L is ln 8 / ln 4 = 1.5, so k = 1 and
  // the sample lies at 2400 / 4 = 600.
  const double k = std::floor(rho / L);
  // Rings -3 to 3 are drawn. Radii below 300 / 64, about 4.7 pixels, fall outside them and get a
  // position far off the source, where the peer's border fill applies. The negated form would also
  // catch a NaN.
  if (!(k > -4 && k < 4)) {
    sx = sy = -1e6f;
    return;
  }
  const double r = lo * std::exp(rho - k * L);
  sx = static_cast<float>(cx + r * std::cos(theta) - 0.5);
  sy = static_cast<float>(cy + r * std::sin(theta) - 0.5);
}

const Params kGridWarp = {{"points", std::string("0,0;0.02,0.01;-0.01,0;0,0;"
                                                 "0.01,-0.02;0.03,0.02;-0.02,0.01;0,0.01;"
                                                 "0,0;0.02,-0.01;0.01,0.03;-0.01,0;"
                                                 "0,0;0.01,0;0,-0.02;0,0")}};
void gridWarpMap(int x, int y, float& sx, float& sy) {
  // The same sixteen offsets as the points string above, row by row, as fractions of the width and
  // the height.
  static const float grid[16][2] = {{0, 0},         {0.02f, 0.01f},  {-0.01f, 0},     {0, 0},
                                    {0.01f, -0.02f}, {0.03f, 0.02f},  {-0.02f, 0.01f}, {0, 0.01f},
                                    {0, 0},         {0.02f, -0.01f}, {0.01f, 0.03f},  {-0.01f, 0},
                                    {0, 0},         {0.01f, 0},      {0, -0.02f},     {0, 0}};
  const double gx = (x + 0.5) / kWidth * 3, gy = (y + 0.5) / kHeight * 3;
  // Four points per axis make three cells, so the cell index stops at 2 and the reads at i0 + 1
  // and j0 + 1 stay inside the grid.
  const int i0 = std::min(static_cast<int>(gx), 2), j0 = std::min(static_cast<int>(gy), 2);
  const double tx = gx - i0, ty = gy - j0;
  float o[2];
  for (int a = 0; a < 2; ++a) {
    // The offset is interpolated along x on the cell's upper and lower edge and then along y. Near
    // the top edge at x = 1000, tx is about 0.5 between 0 and 0.02, so the offset is 0.01 of the
    // width and the sample lies about 60 pixels to the left.
    const double top = grid[j0 * 4 + i0 + 1][a] * tx + grid[j0 * 4 + i0][a] * (1 - tx);
    const double bottom = grid[(j0 + 1) * 4 + i0 + 1][a] * tx + grid[(j0 + 1) * 4 + i0][a] * (1 - tx);
    o[a] = static_cast<float>(bottom * ty + top * (1 - ty));
  }
  sx = static_cast<float>(x - kWidth * o[0]);
  sy = static_cast<float>(y - kHeight * o[1]);
}

// Ties a node's parameters to the function that fills the peer's maps with the same warp. The
// OpenCV and the libvips rows both run over this one table, so a warp added to it appears in each.
struct WarpRow {
  const char* name;
  const char* typeId;
  const Params* params;
  void (*map)(int, int, float&, float&);
};
const std::vector<WarpRow>& warpRows() {
  static const std::vector<WarpRow> rows = {{"Distort/pinch", "velto.transform.distort", &kDistort, distortMap},
                                            {"Displace", "velto.transform.displace", &kDisplace, displaceMap},
                                            {"Droste/rings", "velto.transform.droste", &kDroste, drosteMap},
                                            {"GridWarp/4x4", "velto.transform.gridwarp", &kGridWarp, gridWarpMap}};
  return rows;
}

// The affine of the rotate and transform rows: output (x, y) samples
// (a x + b y + c, d x + e y + f), about the centres.
struct Affine {
  double a, b, c, d, e, f;
  int outW, outH;
};
Affine rotation(double degrees, double scale, bool fit) {
  // Dividing by the scale turns the forward scale into the step through the source: at 0.9 one
  // output pixel advances 1.11 source pixels.
  const double t = degrees * kPi / 180.0, co = std::cos(t) / scale, si = std::sin(t) / scale;
  // The fitted canvas is the bounding box of the turned image. At 7 degrees the width is 6000 *
  // 0.9925 + 4000 * 0.1219 = 6443 and the height comes to 4701. The scale isn't part of it, so fit
  // is to be used with scale 1, as the callers here do.
  const int outW = fit ? static_cast<int>(std::lround(kWidth * std::fabs(std::cos(t)) + kHeight * std::fabs(std::sin(t))))
                       : kWidth;
  const int outH = fit ? static_cast<int>(std::lround(kWidth * std::fabs(std::sin(t)) + kHeight * std::fabs(std::cos(t))))
                       : kHeight;
  // sx = w/2 + (x + 0.5 − W/2) co − (y + 0.5 − H/2) si − 0.5, likewise sy.
  const double ox = 0.5 - outW / 2.0, oy = 0.5 - outH / 2.0;
  return {co, -si, kWidth / 2.0 + ox * co - oy * si - 0.5, si, co, kHeight / 2.0 + ox * si + oy * co - 0.5, outW, outH};
}

// ---- Perspective and auto-align -----------------------------------------------

// The perspective rows' corners (fractions of the image), a gentle keystone.
const Params kPerspective = {{"x1", 0.05}, {"y1", 0.03}, {"x2", 0.96}, {"y2", 0.0},
                             {"x3", 1.0},  {"y3", 0.97}, {"x4", 0.02}, {"y4", 1.0}};

// Output pixel (x, y) of the perspective rows samples source pixel-index
// position Hinv(x + 0.5, y + 0.5) − 0.5; as a matrix on pixel indices.
nodes::detail::Homography perspectiveInverse() {
  nodes::detail::Quad corners{};
  for (std::size_t i = 0; i < 8; ++i) {
    // Even entries are x and odd ones y, so the order of kPerspective matters: the first corner
    // becomes (0.05 * 6000, 0.03 * 4000) = (300, 120). std::get throws if an entry isn't a double,
    // so the list has to say 0.0 and not 0.
    corners[i] = std::get<double>(kPerspective[i].second) * (i % 2 == 0 ? kWidth : kHeight);
  }
  const nodes::detail::Homography hinv = nodes::detail::invertHomography(
      nodes::detail::quadToQuadHomography(corners, nodes::detail::rectangleQuad(kWidth, kHeight)));
  // T(−0.5) · Hinv · T(+0.5): the half-pixel shifts folded in.
  nodes::detail::Homography m = hinv;
  // The shift on the right adds half of the first two columns to the third. It reads them from
  // hinv, so it has to run before the next loop, which changes those columns in m.
  for (int r = 0; r < 3; ++r) m[r * 3 + 2] += 0.5 * (hinv[r * 3] + hinv[r * 3 + 1]);
  for (int c = 0; c < 3; ++c) {
    // The shift on the left takes half of the bottom row from the upper two. The bottom row is
    // only read here, so both lines see the same values, including the third column updated above.
    m[c] -= 0.5 * m[6 + c];
    m[3 + c] -= 0.5 * m[6 + c];
  }
  return m;
}

[[maybe_unused]] void perspectiveMap(int x, int y, float& sx, float& sy) {
  // Computed once, on the first call. Initialising a local static is thread-safe, which matters
  // because mapimSide calls this from parallel rows.
  static const nodes::detail::Homography m = perspectiveInverse();
  // The divisor changes from pixel to pixel, which is what separates this mapping from the affine
  // rows.
  const double w = m[6] * x + m[7] * y + m[8];
  sx = static_cast<float>((m[0] * x + m[1] * y + m[2]) / w);
  sy = static_cast<float>((m[3] * x + m[4] * y + m[5]) / w);
}

// A light box with a dark frame of 5000 × 3000 turned by 3° and a little
// noise, for the auto-align rows.
constexpr double kSceneDegrees = 3.0;
const core::Value& scene() {
  static const core::Value* value = [] {
    BenchContext& ctx = context();
    std::vector<float> dense(kSamples);
    const double c = std::cos(kSceneDegrees * kPi / 180.0), s = std::sin(kSceneDegrees * kPi / 180.0);
    // Each task writes only the rows of its own range, so the shared buffer needs no lock.
    ctx.parallelFor(kHeight, [&](std::size_t begin, std::size_t end) {
      for (std::size_t y = begin; y < end; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          const double dx = x + 0.5 - kWidth / 2.0, dy = static_cast<double>(y) + 0.5 - kHeight / 2.0;
          // The pixel's offset from the centre is turned into the frame's own axes, where the
          // frame is an upright box of 2500 by 1500 half extents.
          const double u = dx * c - dy * s, v = dx * s + dy * c;
          const double d = std::max(std::fabs(u) - 2500.0, std::fabs(v) - 1500.0);
          // d is negative inside the box and positive outside, so the clamp gives an edge one
          // pixel wide. At d = -0.25 the cover is 0.75 and the base brightness 0.85 - 0.77 * 0.75,
          // about 0.27, between 0.08 inside and 0.85 outside.
          const float cover = static_cast<float>(std::clamp(0.5 - d, 0.0, 1.0));
          const float noise = 0.01f * (testing::hashedUnit(x, static_cast<int>(y), 0, 5) - 0.5f);
          float* p = dense.data() + (y * kWidth + x) * kChannels;
          p[0] = p[1] = p[2] = 0.85f - 0.77f * cover + noise;
          p[3] = 1.0f;
        }
      }
    });
    return new core::Value(ctx.imageValue(bench::tiledImage(ctx, dense, kWidth, kHeight, kChannels)));
  }();
  return *value;
}

// The first call also builds the scene. Callers make the node outside their timed or measured part
// for that reason.
std::shared_ptr<BenchNode> autoAlignNode(const Params& params) {
  auto n = std::make_shared<BenchNode>(context(), "velto.transform.autoalign");
  n->setInput(0, scene());
  for (const auto& [key, value] : params) n->set(key, value);
  return n;
}

// The output stage alone: mode 0 at the scene's turn, the frame cut with a
// 20-pixel margin, bicubic, from a dense copy made beforehand.
struct AlignedOutputCase {
  nodes::detail::DenseImage dense;
  nodes::detail::WorkingFrame frame;
  nodes::detail::FrameFindings findings;
  nodes::detail::StraightenedWindow window;
  double margin = 20.0;
};
// Fills the fields in the order they depend on each other: the frame needs the plane's size, the
// findings need the frame, and the window needs both. It's kept for the whole process, so the
// dense copy is made once and shared by the output row and the stage rows.
const AlignedOutputCase& alignedOutputCase() {
  static const AlignedOutputCase* c = [] {
    auto* out = new AlignedOutputCase;
    out->dense = nodes::detail::DenseImage(context(), *scene().getIf<core::ImageBuffer>());
    nodes::detail::AnalysisPlane plane;
    // Only the plane's geometry is set, 1000 x 666 at factor 6, and no pixels are analysed. The
    // angle is the scene's turn negated.
    plane.width = kWidth / 6;
    plane.height = kHeight / 6;
    plane.factor = 6;
    out->frame = nodes::detail::makeWorkingFrame(plane, kWidth, kHeight, -kSceneDegrees * kPi / 180.0);
    // The findings are written from the known 5000 x 3000 box about the middle of the working
    // frame, so this case doesn't depend on the frame search and its timing stays apart from it.
    out->findings.found = true;
    out->findings.minX = out->frame.FW / 2.0 - 2500.0;
    out->findings.maxX = out->frame.FW / 2.0 + 2500.0;
    out->findings.minY = out->frame.FH / 2.0 - 1500.0;
    out->findings.maxY = out->frame.FH / 2.0 + 1500.0;
    out->window = nodes::detail::straightenedWindow(0, out->findings, out->frame, out->margin);
    return out;
  }();
  return *c;
}

void runAlignedOutput() {
  // The OpenCV row fetches the same case in its setup, so by the time this runs as a timed side
  // the dense copy already exists and only the output stage is measured.
  const AlignedOutputCase& c = alignedOutputCase();
  const runtime::NodeDescriptor* d = context().registry.find("velto.transform.autoalign");
  std::optional<core::ImageBuffer> out =
      nodes::detail::alignedImage(context(), *d, *scene().getIf<core::ImageBuffer>(), c.dense, 0, c.findings, c.frame,
                                  {}, c.margin, 1);
  benchmark::DoNotOptimize(out);
}

// Milliseconds of one call.
template <class Fn>
double millis(const Fn& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The frame search's worst case: 40 lines per side in a 1024 × 683 working
// frame, so every side holds 32 candidates, with aspect completion on.
nodes::detail::FrameSearchInputs worstCaseSearch() {
  nodes::detail::FrameSearchInputs in;
  in.size = {1024, 683};
  in.sizeRange = {0.02, 1.0};
  in.aspect = {true, 1.5, 0.5, true};
  in.completeSides = true;
  in.maxCandidates = 32;
  for (int i = 0; i < 40; ++i) {
    for (int side = 0; side < 4; ++side) {
      // Sides 0 and 2 are vertical lines, 1 and 3 horizontal ones. The first two start 10 pixels
      // from the left and top edges and move inward by 12 per line, the other two mirror them from
      // the right and bottom.
      const bool vertical = side % 2 == 0;
      const float sign = side < 2 ? -1.0f : 1.0f;
      const int extent = vertical ? 1024 : 683;
      const float pos = side < 2 ? 10.0f + 12.0f * i : static_cast<float>(extent) - 11.0f - 12.0f * i;
      // One point per pixel along the full line. That makes 40 * (2 * 683 + 2 * 1024) = 136,560
      // points in all, and 40 lines per side are more than the limit of 32 candidates.
      for (int t = 0; t < (vertical ? 683 : 1024); ++t) {
        in.points.push_back(vertical ? nodes::detail::FrameEdgePoint{pos, float(t), sign, 0.0f, 1.0f}
                                     : nodes::detail::FrameEdgePoint{float(t), pos, 0.0f, sign, 1.0f});
      }
    }
  }
  return in;
}

// ---- Depth and light -------------------------------------------------------

// A smooth depth map and a normal map of the benchmark's size, made once.
struct DepthLightMaps {
  // Kept beside the tiled image because parallaxDepth() starts from it.
  std::vector<float> depth;  // one channel, dense
  core::Value depthImage;
  core::Value normals;  // three channels
};
const DepthLightMaps& depthLightMaps() {
  static const DepthLightMaps* maps = [] {
    BenchContext& ctx = context();
    auto* m = new DepthLightMaps;
    m->depth.resize(static_cast<std::size_t>(kWidth) * kHeight);
    std::vector<float> normals(static_cast<std::size_t>(kWidth) * kHeight * 3);
    ctx.parallelFor(kHeight, [&](std::size_t begin, std::size_t end) {
      for (std::size_t y = begin; y < end; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          const std::size_t i = y * kWidth + static_cast<std::size_t>(x);
          m->depth[i] = static_cast<float>(0.5 + 0.5 * std::sin(x * 0.002) * std::cos(static_cast<double>(y) * 0.003));
          // Both components stay within 0.3, so the root below is taken of at least 1 - 0.09 -
          // 0.09 = 0.82 and the vector has length 1. It's stored as 0.5 + 0.5 * n, so 0.3 becomes
          // 0.65.
          const double nx = 0.3 * std::cos(x * 0.01), ny = 0.3 * std::sin(static_cast<double>(y) * 0.01);
          const double nz = std::sqrt(1.0 - nx * nx - ny * ny);
          normals[i * 3] = static_cast<float>(0.5 + 0.5 * nx);
          normals[i * 3 + 1] = static_cast<float>(0.5 + 0.5 * ny);
          normals[i * 3 + 2] = static_cast<float>(0.5 + 0.5 * nz);
        }
      }
    });
    m->depthImage = ctx.imageValue(bench::tiledImage(ctx, m->depth, kWidth, kHeight, 1));
    m->normals = ctx.imageValue(bench::tiledImage(ctx, normals, kWidth, kHeight, 3));
    return m;
  }();
  return *maps;
}

// A depth or light node on the input, its maps connected.
std::shared_ptr<BenchNode> depthLightNode(const char* typeId, const Params& params, bool normals, bool depth) {
  std::shared_ptr<BenchNode> n = node(typeId, params);
  const DepthLightMaps& maps = depthLightMaps();
  if (normals) n->setInput(1, maps.normals);
  // The depth map sits in slot 2 when normals are connected and in slot 1 when they aren't. Slot 0
  // was filled by node().
  if (depth) n->setInput(normals ? 2 : 1, maps.depthImage);
  return n;
}

// The parallax rows: shift 0.5 of the width at strength 0.05 (150 pixels),
// quality 8, the depth smoothed by the node's default (σ 2).
const Params kParallax = {{"shiftX", 0.5}, {"shiftY", 0.2}};

// The depth the parallax search reads: the map smoothed as the node smooths
// it, made once (the peers' users would keep it).
const std::vector<float>& parallaxDepth() {
  static const std::vector<float>* plane = [] {
    // Works on a copy, because the node is given the unsmoothed map and the blur is done in place.
    // Rows that use parallaxMap call this function in their setup; otherwise the first timed run
    // of the peer would include the blur.
    auto* p = new std::vector<float>(depthLightMaps().depth);
    nodes::detail::blurDenseInPlace(context(), *p, kWidth, kHeight, 1, nodes::detail::gaussianSupport(4.0, 1.0f));
    return p;
  }();
  return *plane;
}

// The node's backward search: eight steps over the smoothed depth.
void parallaxMap(int x, int y, float& sx, float& sy) {
  const float* d = parallaxDepth().data();
  // Both amplitudes are fractions of the width, the vertical one too: 150 and 60 pixels. With
  // depth between 0 and 1 the factor k stays within 0.5 either way, so the largest shifts are 75
  // and 30 pixels.
  const double dxAmp = 0.5 * 0.05 * kWidth, dyAmp = 0.2 * 0.05 * kWidth;
  double px = x, py = y;
  // Each step reads the depth where the previous step landed and measures the new shift from the
  // output pixel again, so the steps refine one position and don't add up.
  for (int i = 0; i < 8; ++i) {
    // Only the position used for reading the depth is clamped, which keeps the four neighbours
    // inside the plane. px and py may end outside the source, where the peer's border rule
    // decides.
    const double cx = std::clamp(px, 0.0, kWidth - 1.0), cy = std::clamp(py, 0.0, kHeight - 1.0);
    const int x0 = static_cast<int>(cx), y0 = static_cast<int>(cy);
    const int x1 = std::min(x0 + 1, kWidth - 1), y1 = std::min(y0 + 1, kHeight - 1);
    const double fx = cx - x0, fy = cy - y0;
    const float* r0 = d + static_cast<std::size_t>(y0) * kWidth;
    const float* r1 = d + static_cast<std::size_t>(y1) * kWidth;
    const double depth = (1 - fy) * ((1 - fx) * r0[x0] + fx * r0[x1]) + fy * ((1 - fx) * r1[x0] + fx * r1[x1]);
    const double k = static_cast<float>(depth) - 0.5;
    px = x - k * dxAmp;
    py = y - k * dyAmp;
  }
  sx = static_cast<float>(px);
  sy = static_cast<float>(py);
}

#ifdef VELTO_BENCH_OPENCV
// A header over the shared input without a copy, made anew on each call at almost no cost. Callers
// may only read through it, since it points into data the other rows use as well.
cv::Mat cvImage() { return cv::Mat(kHeight, kWidth, CV_32FC4, const_cast<float*>(input().dense.data())); }

void registerOpenCvRows() {
  struct ResizeRow {
    long long interpolation;
    int flag;
    const char* flagName;
  };
  // Pairs the resize node's interpolation number with the OpenCV filter of the same kind. The
  // numbers belong to this node: in the rotate, transform and perspective rows 0 stands for
  // bilinear and 1 for bicubic.
  for (const ResizeRow& r : {ResizeRow{0, cv::INTER_AREA, "INTER_AREA"}, ResizeRow{4, cv::INTER_LANCZOS4, "INTER_LANCZOS4"},
                             ResizeRow{3, cv::INTER_CUBIC, "INTER_CUBIC"}}) {
    // w and h are the peer's size and have to be what the parameters give. For a long edge of 2048
    // the height is 4000 * 2048 / 6000 = 1365.3, so 1365.
    for (const auto& [label, params, w, h] :
         {std::tuple{std::string("3000x2000"), Params{{"width", 3000LL}, {"height", 2000LL}}, 3000, 2000},
          std::tuple{std::string("long2048"), Params{{"mode", 1LL}, {"edgeLength", 2048LL}}, 2048, 1365}}) {
      Params p = params;
      p.emplace_back("interpolation", r.interpolation);
      comparePair("Resize/" + label + "/" + std::to_string(r.interpolation) + "/vsOpenCV",
                  std::string("cv::resize ") + r.flagName, 1.0, [p, w = w, h = h, flag = r.flag] {
                    auto out = std::make_shared<cv::Mat>(h, w, CV_32FC4);
                    return Pair{nodeSide(node("velto.transform.resize", p)),
                                {"opencv", [out, w, h, flag] { cv::resize(cvImage(), *out, cv::Size(w, h), 0, 0, flag); }}};
                  });
    }
  }
  struct AffineRow {
    std::string name;
    const char* typeId;
    Params params;
    Affine affine;
  };
  for (long long interpolation : {0LL, 1LL}) {
    const int flag = interpolation == 0 ? cv::INTER_LINEAR : cv::INTER_CUBIC;
    const std::string suffix = interpolation == 0 ? "bilinear" : "bicubic";
    // The affine repeats the angle, scale and canvas from the parameters next to it. An edit to
    // one has to be made in the other, or the two sides sample different places.
    for (const AffineRow& row :
         {AffineRow{"Rotate/7/keep", "velto.transform.rotate", {{"angle", 7.0}}, rotation(7, 1, false)},
          AffineRow{"Rotate/7/fit", "velto.transform.rotate", {{"angle", 7.0}, {"canvas", 1LL}}, rotation(7, 1, true)},
          AffineRow{"Transform/0.9+7", "velto.transform.transform", {{"rotation", 7.0}, {"scale", 0.9}},
                    rotation(7, 0.9, false)}}) {
      Params p = row.params;
      p.emplace_back("interpolation", interpolation);
      const Affine m = row.affine;
      comparePair(row.name + "/" + suffix + "/vsOpenCV",
                  std::string("cv::warpAffine WARP_INVERSE_MAP ") + (interpolation == 0 ? "INTER_LINEAR" : "INTER_CUBIC") +
                      " BORDER_CONSTANT",
                  1.0, [p, m, flag, typeId = row.typeId] {
                    auto out = std::make_shared<cv::Mat>(m.outH, m.outW, CV_32FC4);
                    // The matrix already maps output to source, so the flag WARP_INVERSE_MAP below
                    // is required; without it OpenCV would invert the matrix once more.
                    const cv::Mat M = (cv::Mat_<double>(2, 3) << m.a, m.b, m.c, m.d, m.e, m.f);
                    return Pair{nodeSide(node(typeId, p)), {"opencv", [out, M, flag, m] {
                                                              cv::warpAffine(cvImage(), *out, M, cv::Size(m.outW, m.outH),
                                                                             flag | cv::WARP_INVERSE_MAP,
                                                                             cv::BORDER_CONSTANT);
                                                            }}};
                  });
    }
  }
  for (const WarpRow& row : warpRows()) {
    comparePair(std::string(row.name) + "/vsOpenCV", "maps filled (cv::parallel_for_) + cv::remap INTER_LINEAR BORDER_CONSTANT",
                1.0, [row] {
                  auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
                  // The map buffers are allocated once here, while filling them belongs to the
                  // peer's run, since the node computes its positions within its own run too.
                  auto mapX = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
                  auto mapY = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
                  return Pair{nodeSide(node(row.typeId, *row.params)), {"opencv", [out, mapX, mapY, map = row.map] {
                                // Rows are filled in parallel. The mapping functions write only
                                // through the two references they are given, so the ranges don't
                                // touch each other.
                                cv::parallel_for_(cv::Range(0, kHeight), [&](const cv::Range& range) {
                                  for (int y = range.start; y < range.end; ++y) {
                                    float* px = mapX->ptr<float>(y);
                                    float* py = mapY->ptr<float>(y);
                                    for (int x = 0; x < kWidth; ++x) map(x, y, px[x], py[x]);
                                  }
                                });
                                cv::remap(cvImage(), *out, *mapX, *mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
                              }}};
                });
  }
  for (long long interpolation : {0LL, 1LL}) {
    const int flag = interpolation == 0 ? cv::INTER_LINEAR : cv::INTER_CUBIC;
    Params p = kPerspective;
    p.emplace_back("interpolation", interpolation);
    comparePair(std::string("Perspective/corners/") + (interpolation == 0 ? "bilinear" : "bicubic") + "/vsOpenCV",
                std::string("cv::warpPerspective WARP_INVERSE_MAP ") + (interpolation == 0 ? "INTER_LINEAR" : "INTER_CUBIC") +
                    " BORDER_CONSTANT",
                1.0, [p, flag] {
                  auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
                  // The matrix comes from the same corner list the node receives, and it's
                  // computed in the setup. It maps output to source, hence the inverse flag again.
                  const nodes::detail::Homography m = perspectiveInverse();
                  const cv::Mat M = (cv::Mat_<double>(3, 3) << m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
                  return Pair{nodeSide(node("velto.transform.perspective", p)), {"opencv", [out, M, flag] {
                                cv::warpPerspective(cvImage(), *out, M, cv::Size(kWidth, kHeight),
                                                    flag | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
                              }}};
                });
  }
  comparePair("AutoAlign/output/mode0/3deg/bicubic/vsOpenCV",
              "cv::warpAffine WARP_INVERSE_MAP INTER_CUBIC BORDER_CONSTANT from the same dense copy", 1.0, [] {
                const AlignedOutputCase& c = alignedOutputCase();
                const auto& f = c.frame;
                // The window's first pixel centre, measured from the middle of the working frame.
                // The matrix turns this offset, adds the source's centre and takes off half a
                // pixel to return to pixel indices.
                const double X0 = c.window.ox + 0.5 - f.FW / 2.0, Y0 = c.window.oy + 0.5 - f.FH / 2.0;
                const cv::Mat M = (cv::Mat_<double>(2, 3) << f.cos, -f.sin, f.W / 2.0 + f.cos * X0 - f.sin * Y0 - 0.5,
                                   f.sin, f.cos, f.H / 2.0 + f.sin * X0 + f.cos * Y0 - 0.5);
                const cv::Size size(static_cast<int>(c.window.width), static_cast<int>(c.window.height));
                auto out = std::make_shared<cv::Mat>(size, CV_32FC4);
                // The header points into the static case's dense copy, which outlives the captured
                // cv::Mat.
                const cv::Mat src(kHeight, kWidth, CV_32FC4, const_cast<float*>(c.dense.pixels.data()));
                return Pair{{"velto", runAlignedOutput}, {"opencv", [out, M, size, src] {
                              cv::warpAffine(src, *out, M, size, cv::INTER_CUBIC | cv::WARP_INVERSE_MAP,
                                             cv::BORDER_CONSTANT);
                            }}};
              });
  comparePair("DepthParallax/q8/vsOpenCV", "backward search filled into maps (cv::parallel_for_) + cv::remap INTER_LINEAR BORDER_CONSTANT",
              1.0, [] {
                auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
                auto mapX = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
                auto mapY = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
                // Called for its side effect: it makes the smoothed depth now, so that the first
                // timed run of the peer doesn't.
                parallaxDepth();
                return Pair{nodeSide(depthLightNode("velto.transform.depthparallax", kParallax, false, true)),
                            {"opencv", [out, mapX, mapY] {
                               cv::parallel_for_(cv::Range(0, kHeight), [&](const cv::Range& range) {
                                 for (int y = range.start; y < range.end; ++y) {
                                   float* px = mapX->ptr<float>(y);
                                   float* py = mapY->ptr<float>(y);
                                   for (int x = 0; x < kWidth; ++x) parallaxMap(x, y, px[x], py[x]);
                                 }
                               });
                               cv::remap(cvImage(), *out, *mapX, *mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
                             }}};
              });
  for (double smooth : {0.0, 10.0}) {
    comparePair("NormalMap/sobel/smooth" + std::to_string(static_cast<int>(smooth)) + "/vsOpenCV",
                "cv::cvtColor RGBA2GRAY + 2 cv::Sobel 3x3 BORDER_REPLICATE + the encoding (informative)", kNoGoal,
                [smooth] {
                  // The peer does the same work for both values of smooth, which only the node
                  // receives. The two rows therefore differ in the node's smoothing alone.
                  auto grey = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
                  auto gx = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
                  auto gy = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
                  auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
                  return Pair{nodeSide(node("velto.filter.normalmap", {{"smooth", smooth}})),
                              {"opencv", [grey, gx, gy, out] {
                                 cv::cvtColor(cvImage(), *grey, cv::COLOR_RGBA2GRAY);
                                 // The 3x3 Sobel weights add up to 4 on each side, so the scale
                                 // 0.25 leaves a plain difference between the right and the left
                                 // neighbour, averaged over three rows.
                                 cv::Sobel(*grey, *gx, CV_32F, 1, 0, 3, 0.25, 0, cv::BORDER_REPLICATE);
                                 cv::Sobel(*grey, *gy, CV_32F, 0, 1, 3, 0.25, 0, cv::BORDER_REPLICATE);
                                 const double s = 10.0 * kWidth / 1000.0;
                                 cv::parallel_for_(cv::Range(0, kHeight), [&](const cv::Range& range) {
                                   for (int y = range.start; y < range.end; ++y) {
                                     const float* px = gx->ptr<float>(y);
                                     const float* py = gy->ptr<float>(y);
                                     float* o = out->ptr<float>(y);
                                     for (int x = 0; x < kWidth; ++x) {
                                       // With s = 60 at this width, a horizontal difference of
                                       // 0.01 gives nx = -0.6, a length of 1.166 and a first
                                       // channel of about 0.243. A flat area gives (0.5, 0.5, 1).
                                       const double nx = -s * px[x], ny = s * py[x];
                                       const double len = std::sqrt(nx * nx + ny * ny + 1.0);
                                       o[4 * x] = static_cast<float>(0.5 + 0.5 * nx / len);
                                       o[4 * x + 1] = static_cast<float>(0.5 + 0.5 * ny / len);
                                       o[4 * x + 2] = static_cast<float>(0.5 + 0.5 / len);
                                       o[4 * x + 3] = 1.0f;
                                     }
                                   }
                                 });
                               }}};
                });
  }
  for (long long depth : {6LL, 10LL}) {
    comparePair("Quadtree/depth" + std::to_string(depth) + "/vsOpenCV",
                "cv::integral (sum, squares, CV_64F) of the grey image + a fill (informative)", kNoGoal, [depth] {
                  auto grey = std::make_shared<cv::Mat>();
                  // The grey image is made in the setup and isn't part of the peer's time, unlike
                  // in the normal map rows.
                  cv::cvtColor(cvImage(), *grey, cv::COLOR_RGBA2GRAY);
                  // cv::integral writes one row and one column more than its input. The sums are
                  // doubles, which leaves room for 24 million squared samples without the rounding
                  // that float would bring.
                  auto sum = std::make_shared<cv::Mat>(kHeight + 1, kWidth + 1, CV_64FC1);
                  auto sqsum = std::make_shared<cv::Mat>(kHeight + 1, kWidth + 1, CV_64FC1);
                  auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
                  return Pair{nodeSide(node("velto.filter.quadtree", {{"maxDepth", depth}})),
                              {"opencv", [grey, sum, sqsum, out] {
                                 cv::integral(*grey, *sum, *sqsum, CV_64F, CV_64F);
                                 out->setTo(cv::Scalar(0.25, 0.5, 0.75, 1.0));
                               }}};
                });
  }
  comparePair("Flip/horizontal/vsOpenCV", "cv::flip (yardstick)", kNoGoal, [] {
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
    return Pair{nodeSide(node("velto.transform.flip")), {"opencv", [out] { cv::flip(cvImage(), *out, 1); }}};
  });
}
#endif

#ifdef VELTO_BENCH_VIPS
VipsImage* vipsImage() {
  // One image serves all libvips rows and is kept for the whole process, so callers must not unref
  // it. It's first made once the session in main has been started.
  static VipsImage* image = bench::scrgbImageOf(input().dense.data(), kWidth, kHeight, kChannels);
  return image;
}

using bench::vipsSide;

std::shared_ptr<std::vector<float>> warmBuffer(int w, int h) {
  // Writing 0.5 into every element touches the memory beforehand, so a timed run doesn't pay for
  // first use of the pages.
  return std::make_shared<std::vector<float>>(static_cast<std::size_t>(w) * h * kChannels, 0.5f);
}

// libvips' side of a warp: the index image filled with the mapping on our
// job system inside the timed run, then vips_mapim into a warm buffer.
bench::Side mapimSide(void (*map)(int, int, float&, float&)) {
  auto index = std::make_shared<std::vector<float>>(static_cast<std::size_t>(kWidth) * kHeight * 2);
  return {"vips", [index, map, out = warmBuffer(kWidth, kHeight)] {
            // The filling runs on the same job system as the nodes. Each row has 2 * kWidth
            // floats, x and y side by side, which is the two-band layout vips_mapim expects.
            context().parallelFor(kHeight, [&](std::size_t begin, std::size_t end) {
              for (std::size_t y = begin; y < end; ++y) {
                float* p = index->data() + y * kWidth * 2;
                for (int x = 0; x < kWidth; ++x) map(x, static_cast<int>(y), p[2 * x], p[2 * x + 1]);
              }
            });
            // The image wraps the index vector without copying it. libvips evaluates lazily, so
            // the positions are read only when writeInto asks for pixels, and vector and image
            // have to last until then.
            VipsImage* ix = vips_image_new_from_memory(index->data(), index->size() * sizeof(float), kWidth, kHeight,
                                                       2, VIPS_FORMAT_FLOAT);
            VipsImage* result = nullptr;
            if (vips_mapim(vipsImage(), &result, ix, nullptr) != 0) result = nullptr;
            bench::writeInto(result, out->data(), out->size() * sizeof(float));
            g_object_unref(ix);
          }};
}

void registerVipsRows() {
  comparePair("Resize/3000x2000/0/vsVips", "vips_shrink 2 2", 1.0, [] {
    return Pair{nodeSide(node("velto.transform.resize", {{"width", 3000LL}, {"height", 2000LL}})),
                vipsSide(warmBuffer(3000, 2000),
                         [](VipsImage** out) { return vips_shrink(vipsImage(), out, 2.0, 2.0, nullptr); })};
  });
  comparePair("Resize/3000x2000/4/vsVips", "vips_resize 0.5 kernel lanczos3", 1.0, [] {
    return Pair{nodeSide(node("velto.transform.resize", {{"width", 3000LL}, {"height", 2000LL}, {"interpolation", 4LL}})),
                vipsSide(warmBuffer(3000, 2000), [](VipsImage** out) {
                  return vips_resize(vipsImage(), out, 0.5, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
                })};
  });
  // Used only to size the first buffer, 6445 x 4703 with two spare pixels per axis. The canvas
  // that counts is the one libvips reports.
  const Affine fit = rotation(7, 1, true);
  comparePair("Rotate/7/fit/bilinear/vsVips", "vips_rotate 7", 1.0, [fit] {
    return Pair{nodeSide(node("velto.transform.rotate", {{"angle", 7.0}, {"canvas", 1LL}})),
                {"vips", [fit, out = warmBuffer(fit.outW + 2, fit.outH + 2)] {
                   VipsImage* result = nullptr;
                   if (vips_rotate(vipsImage(), &result, 7.0, nullptr) != 0) throw std::runtime_error(vips_error_buffer());
                   // libvips sizes the canvas its own way; its pixels are computed all the same.
                   const std::size_t bytes = VIPS_IMAGE_SIZEOF_IMAGE(result);
                   // Growing may move the storage, so it has to happen before the pointer is
                   // wrapped in the target image. As the buffer is shared between runs, it grows
                   // at most once.
                   if (bytes > out->size() * sizeof(float)) out->resize(bytes / sizeof(float) + 1);
                   VipsImage* target = vips_image_new_from_memory(out->data(), bytes, result->Xsize, result->Ysize,
                                                                  result->Bands, result->BandFmt);
                   // The rotation is carried out here: vips_rotate only set up the operation, and
                   // writing to the target pulls the pixels through it.
                   vips_image_write(result, target);
                   g_object_unref(target);
                   g_object_unref(result);
                 }}};
  });
  const Affine m = rotation(7, 0.9, false);
  comparePair("Transform/0.9+7/bilinear/vsVips", "vips_affine (forward matrix, oarea of the input)", 1.0, [m] {
    // The forward matrix of scale 0.9 and a 7° turn about the centre.
    const double t = 7.0 * kPi / 180.0, a = 0.9 * std::cos(t), b = -0.9 * std::sin(t);
    const double c = 0.9 * std::sin(t), d = 0.9 * std::cos(t);
    return Pair{nodeSide(node("velto.transform.transform", {{"rotation", 7.0}, {"scale", 0.9}})),
                vipsSide(warmBuffer(kWidth, kHeight), [a, b, c, d](VipsImage** out) {
                  const double cx = kWidth / 2.0, cy = kHeight / 2.0;
                  // These offsets keep the centre in place: odx is 3000 - (0.8933 * 3000 - 0.1097
                  // * 2000), about 539.5. The output area below then cuts the result to the
                  // input's size, as the node's canvas is.
                  const double odx = cx - (a * cx + b * cy), ody = cy - (c * cx + d * cy);
                  VipsArrayInt* area = vips_array_int_newv(4, 0, 0, kWidth, kHeight);
                  const int status =
                      vips_affine(vipsImage(), out, a, b, c, d, "odx", odx, "ody", ody, "oarea", area, nullptr);
                  // The area is ours to release. The status is held in a variable so that the
                  // release happens on success and on failure alike.
                  vips_area_unref(VIPS_AREA(area));
                  return status;
                })};
  });
  for (const WarpRow& row : warpRows()) {
    comparePair(std::string(row.name) + "/vsVips", "index image filled (parallel) + vips_mapim", 1.0, [row] {
      return Pair{nodeSide(node(row.typeId, *row.params)), mapimSide(row.map)};
    });
  }
  comparePair("DepthParallax/q8/vsVips", "index image of the backward search filled (parallel) + vips_mapim", 1.0, [] {
    // Prepares the smoothed depth outside the timed run, as in the OpenCV row.
    parallaxDepth();
    return Pair{nodeSide(depthLightNode("velto.transform.depthparallax", kParallax, false, true)), mapimSide(parallaxMap)};
  });
  comparePair("Perspective/corners/bilinear/vsVips", "index image filled (parallel) + vips_mapim", 1.0, [] {
    return Pair{nodeSide(node("velto.transform.perspective", kPerspective)), mapimSide(perspectiveMap)};
  });
  comparePair("Flip/horizontal/vsVips", "vips_flip horizontal (yardstick)", kNoGoal, [] {
    return Pair{nodeSide(node("velto.transform.flip")), vipsSide(warmBuffer(kWidth, kHeight), [](VipsImage** out) {
                  return vips_flip(vipsImage(), out, VIPS_DIRECTION_HORIZONTAL, nullptr);
                })};
  });
}
#endif

// Child task: the peak resident growth in MiB of one rotate (keep, bilinear),
// input made before the mark is reset.
double warpPeakMiB(const std::vector<std::string>&) {
  std::shared_ptr<BenchNode> n = node("velto.transform.rotate", {{"angle", 7.0}});
  input();
  // Dense and tiled input are in memory by now, and their pages lie below the mark. Were they made
  // after it, the input alone would add more than one image of 366 MiB to the result.
  bench::resetPeakMemory();
  n->run();
  return bench::peakGrowthMiB();
}

// Child task: the peak resident growth in MiB of one perspective node.
double perspectivePeakMiB(const std::vector<std::string>&) {
  std::shared_ptr<BenchNode> n = node("velto.transform.perspective", kPerspective);
  input();
  bench::resetPeakMemory();
  n->run();
  return bench::peakGrowthMiB();
}

// Child task: the same for the auto-align node in mode 0 (args: "diagnose").
double autoAlignPeakMiB(const std::vector<std::string>& args) {
  // Only a first argument of exactly "diagnose" switches the parameter on. The parent passes the
  // variant's name through unchanged.
  std::shared_ptr<BenchNode> n = autoAlignNode({{"diagnose", !args.empty() && args[0] == "diagnose"}});
  scene();
  bench::resetPeakMemory();
  n->run();
  return bench::peakGrowthMiB();
}

// Child task: the peak resident growth in MiB of one depth or light node
// (args: its type id), maps and input made before the mark is reset.
double depthLightPeakMiB(const std::vector<std::string>& args) {
  const std::string type = args.empty() ? "" : args[0];
  // Selects parameters and maps by type id. Quadtree and normal map take the input alone, relight
  // gets both maps with its second light type, and fog gets depth. Any other id is treated like
  // the parallax node, so a new type needs its own branch here.
  std::shared_ptr<BenchNode> n =
      type == "velto.filter.quadtree" ? node(type.c_str(), {{"maxDepth", 10LL}})
      : type == "velto.filter.normalmap" ? node(type.c_str(), {{"smooth", 10.0}})
      : type == "velto.filter.relight"   ? depthLightNode(type.c_str(), {{"lightType", 1LL}}, true, true)
      : type == "velto.filter.depthfog"  ? depthLightNode(type.c_str(), {}, false, true)
                                         : depthLightNode(type.c_str(), kParallax, false, true);
  bench::resetPeakMemory();
  n->run();
  return bench::peakGrowthMiB();
}

void registerDepthLightRows() {
  // Returns a new Side per row. Each of its runs fills a fresh tiled image, so it includes the
  // cost of taking the output's tiles, as a node's run does.
  const auto copyFloor = [] { return bench::Side{"copy floor", [] { bench::copyToFreshImage(context(), tiled()); }}; };
  struct Row {
    const char* name;
    const char* typeId;
    Params params;
    bool normals, depth;
  };
  for (const Row& row :
       {Row{"DepthFog", "velto.filter.depthfog", {}, false, true},
        Row{"DepthFog/heightFog", "velto.filter.depthfog", {{"heightFogStrength", 0.5}}, false, true},
        Row{"Relight/directional", "velto.filter.relight", {}, true, false},
        Row{"Relight/point+depth", "velto.filter.relight", {{"lightType", 1LL}}, true, true},
        Row{"Relight/directional/specular", "velto.filter.relight", {{"specularStrength", 0.5}}, true, false}}) {
    comparePair(std::string(row.name) + "/vsCopyFloor", "a fresh tiled image filled by copying", 1.5, [row, copyFloor] {
      // Makes the maps in the setup. The two flags of the row decide which slots are filled, so
      // they have to fit the node: only the two rows with both flags differing or set for relight
      // reach slot 1 with normals.
      depthLightMaps();
      return Pair{nodeSide(depthLightNode(row.typeId, row.params, row.normals, row.depth)), copyFloor()};
    });
  }
  // Beyond the input and the maps: the output and the node's working copies
  // and planes, three images at most.
  for (const char* type : {"velto.filter.depthfog", "velto.transform.depthparallax", "velto.filter.normalmap",
                           "velto.filter.relight", "velto.filter.quadtree"}) {
    // The goal is 3 * 366.2, about 1099 MiB. The type is captured as a pointer, which is fine
    // because it points to a string literal.
    measureGoal(
        std::string("PeakMemory/") + type, "MiB", 3.0 * kImageMiB,
        [type] { return bench::Measure{[type] { return bench::sampleInChild("depth-light-peak", {type}, 300.0); }}; },
        {.runs = bench::kRuns, .warmUp = false});
  }
}

void registerAutoAlignRows() {
  for (const auto& [name, params] :
       {std::pair{"AutoAlign/node/mode0", Params{}}, std::pair{"AutoAlign/node/mode0/diagnose", Params{{"diagnose", true}}},
        std::pair{"AutoAlign/node/mode3", Params{{"mode", 3LL}}},
        std::pair{"AutoAlign/node/mode3/diagnose", Params{{"mode", 3LL}, {"diagnose", true}}}}) {
    measureGoal(name, "ms", kNoGoal, [params = params] {
      auto n = autoAlignNode(params);
      return bench::Measure{[n] { return millis([&] { n->run(); }); }};
    });
  }
  // The stages of mode 0 on their own, in the node's order.
  measureGoal("AutoAlign/stage/denseCopy", "ms", kNoGoal, [] {
    return bench::Measure{[] {
      // The temporary copy is destroyed before millis reads the clock again, so the figure
      // includes freeing its memory.
      return millis([] { benchmark::DoNotOptimize(nodes::detail::DenseImage(context(), *scene().getIf<core::ImageBuffer>())); });
    }};
  });
  measureGoal("AutoAlign/stage/plane+edgePoints+skew", "ms", kNoGoal, [] {
    return bench::Measure{[] {
      // Fetched before millis starts, so building the shared case on first use isn't counted.
      const nodes::detail::DenseImage& dense = alignedOutputCase().dense;
      return millis([&] {
        // Each step feeds the next: the reduced plane gives the edge points, and the points with
        // the plane's size give the angle. All three lie within one reading.
        const nodes::detail::AnalysisPlane plane = nodes::detail::buildAnalysisPlane(context(), dense);
        const auto points = nodes::detail::collectEdgePoints(plane, 0.9);
        benchmark::DoNotOptimize(nodes::detail::estimateSkewAngle(points, plane.width, plane.height, 5.0));
      });
    }};
  });
  measureGoal("AutoAlign/stage/frameSearch+refine", "ms", kNoGoal, [] {
    const nodes::detail::DenseImage& dense = alignedOutputCase().dense;
    auto plane = std::make_shared<nodes::detail::AnalysisPlane>(nodes::detail::buildAnalysisPlane(context(), dense));
    auto points = std::make_shared<std::vector<nodes::detail::FrameEdgePoint>>(nodes::detail::collectEdgePoints(*plane, 0.9));
    return bench::Measure{[plane, points] {
      const nodes::detail::DenseImage& dense = alignedOutputCase().dense;
      // The frame uses the scene's known turn and not an estimated one, so this stage is measured
      // on the same geometry whatever the skew stage returns. Plane and points come from the
      // setup, and only findFrame is timed.
      const nodes::detail::WorkingFrame frame =
          nodes::detail::makeWorkingFrame(*plane, kWidth, kHeight, -kSceneDegrees * kPi / 180.0);
      return millis([&] { benchmark::DoNotOptimize(nodes::detail::findFrame({}, *plane, *points, frame, dense)); });
    }};
  });
  measureGoal("AutoAlign/frameSearch/worstCase/32candidates", "ms", kNoGoal, [] {
    auto in = std::make_shared<nodes::detail::FrameSearchInputs>(worstCaseSearch());
    return bench::Measure{[in] {
      return millis([&] {
        // Result and candidates are new in every run, so no run starts from what an earlier one
        // found.
        nodes::detail::FrameSearchResult result;
        nodes::detail::FrameSideCandidates sides;
        nodes::detail::findFrameRectangle(result, *in, true, sides);
        benchmark::DoNotOptimize(result);
      });
    }};
  });
  // Beyond the input: the dense copy and the output (about two images).
  measureGoal(
      "PeakMemory/Perspective/corners", "MiB", 2.1 * kImageMiB,
      [] { return bench::Measure{[] { return bench::sampleInChild("perspective-peak", {}, 120.0); }}; },
      {.runs = bench::kRuns, .warmUp = false});
  // The dense copy, output 0 and the overlay (and the diagnose image).
  for (const char* variant : {"", "diagnose"}) {
    measureGoal(
        std::string("PeakMemory/AutoAlign/mode0") + (*variant ? "/diagnose" : ""), "MiB", kNoGoal,
        [variant] {
          return bench::Measure{[variant] { return bench::sampleInChild("autoalign-peak", {variant}, 300.0); }};
        },
        {.runs = bench::kRuns, .warmUp = false});
  }
}

void registerRows() {
  // These four names are looked up by the sampleInChild calls in the rows, so both spellings have
  // to agree. The tasks are registered ahead of the rows and regardless of which peers are built
  // in.
  bench::registerChildTask("warp-peak", warpPeakMiB);
  bench::registerChildTask("perspective-peak", perspectivePeakMiB);
  bench::registerChildTask("autoalign-peak", autoAlignPeakMiB);
  bench::registerChildTask("depth-light-peak", depthLightPeakMiB);
  registerAutoAlignRows();
  registerDepthLightRows();
#ifdef VELTO_BENCH_OPENCV
  registerOpenCvRows();
#else
  bench::noteResult("OpenCV not built in: its comparisons are missing");
#endif
#ifdef VELTO_BENCH_VIPS
  registerVipsRows();
#else
  bench::noteResult("libvips not built in: its comparisons are missing");
#endif
  const auto copyFloor = [] { return bench::Side{"copy floor", [] { bench::copyToFreshImage(context(), tiled()); }}; };
  for (const auto& [name, typeId, params] :
       {std::tuple{"Crop/inset8", "velto.transform.crop", Params{{"x", 8LL}, {"y", 8LL}}},
        std::tuple{"Flip/horizontal", "velto.transform.flip", Params{}},
        std::tuple{"Flip/vertical", "velto.transform.flip", Params{{"direction", 1LL}}},
        std::tuple{"Move/37,-11/tile", "velto.transform.move", Params{{"x", 37.0}, {"y", -11.0}, {"edge", 3LL}}}}) {
    comparePair(std::string(name) + "/vsCopyFloor", "a fresh tiled image filled by copying", 1.5,
                [typeId = typeId, params = params, copyFloor] { return Pair{nodeSide(node(typeId, params)), copyFloor()}; });
  }
  comparePair("DenseCopy/vsParallelCopy", "a parallel memcpy of the samples into a warm buffer", kNoGoal, [] {
    // The buffer is already written once, while the velto side allocates its dense image anew in
    // each run. The ratio therefore contains that allocation besides the copying.
    auto warm = std::make_shared<std::vector<float>>(kSamples, 0.5f);
    return Pair{{"velto",
                 [] {
                   const nodes::detail::DenseImage dense(context(), tiled());
                   benchmark::DoNotOptimize(dense.pixels.data());
                 }},
                {"parallel copy", [warm] {
                   bench::parallelCopy(context(), warm->data(), input().dense.data(), kSamples * sizeof(float));
                 }}};
  });
  // The radius reaches only the node. The copy floor still copies the full 6000 x 4000 input
  // although the letterbox output is 3840 x 2160, which is one reason to read these rows as
  // information and not against a goal.
  for (double radius : {30.0, 2000.0}) {
    comparePair("Letterbox/3840x2160/blurred/r" + std::to_string(static_cast<int>(radius)) + "/vsCopyFloor",
                "a fresh tiled image filled by copying (informative)", kNoGoal, [radius, copyFloor] {
                  return Pair{nodeSide(node("velto.transform.letterbox", {{"width", 3840LL}, {"height", 2160LL},
                                                                          {"background", 2LL}, {"blurRadius", radius}})),
                              copyFloor()};
                });
  }
  // A warp holds the input, its dense copy and the output: two images beyond
  // the input, and a little.
  measureGoal(
      "PeakMemory/Rotate/7/keep", "MiB", 2.1 * kImageMiB,
      [] { return bench::Measure{[] { return bench::sampleInChild("warp-peak", {}, 120.0); }}; },
      {.runs = bench::kRuns, .warmUp = false});
}

}  // namespace

int main(int argc, char** argv) {
#ifdef VELTO_BENCH_VIPS
  // The session is a local of main, so it stays open until runBenchmarks has returned. It has to
  // start before any row touches a VipsImage, and the program ends with 1 if it didn't start.
  const velto::bench::VipsSession vips(argv[0]);
  if (!vips.started()) return 1;
#endif
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
