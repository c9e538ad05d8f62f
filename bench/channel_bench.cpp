// The channel, colour-model and curve nodes on a 6000 x 4000 RGBA float image
// (24 MP), nodes end to end as the engine runs them: the point nodes against
// the copy floor (a fresh tiled image filled by copying), the Lab and CMYK
// splits, which pay a cube root or a power per sample, against libvips'
// scRGB-to-Lab conversion of the same pixels. Every row carries its goal (see
// bench/README.md).
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/curve.h"
#include "core/image_buffer.h"
#include "runtime/node_register_functions.h"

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
// Only vipsLab reads this, and that is compiled only with libvips, hence the attribute. The cast
// widens the first factor so that the product is formed in std::size_t: 6000 * 4000 * 4 =
// 96,000,000 samples.
[[maybe_unused]] constexpr std::size_t kSamples = static_cast<std::size_t>(kWidth) * kHeight * kChannels;

// Built on the first call and never deleted, so the nodes and the static input that refer to it
// stay valid up to process exit. The node types are registered before the context is handed out,
// because nodeSide looks them up by type id; a new row needs its node registered here as well.
BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerSplitNode(c->registry, c->builtin);
    nodes::detail::registerMergeNode(c->registry, c->builtin);
    nodes::detail::registerLabSplitNode(c->registry, c->builtin);
    nodes::detail::registerCmykSplitNode(c->registry, c->builtin);
    nodes::detail::registerHsvSplitNode(c->registry, c->builtin);
    nodes::detail::registerCurveApplyNode(c->registry, c->builtin);
    nodes::detail::registerRgbCurvesNode(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

struct Input {
  std::vector<float> dense;
  core::Value tiled;
  std::vector<core::Value> planes;  // four one-channel images for the merge
};

// Every row reads this one picture, with dense and tiled holding the same pixels, so our nodes and
// libvips convert identical samples. Each plane passes its own last argument, 1 to 4, where the
// RGBA picture passes 0. A plane's dense copy, 96 MB of floats, lives for one loop pass only.
const Input& input() {
  static const Input* in = [] {
    BenchContext& ctx = context();
    auto* i = new Input;
    i->dense = bench::densePixels(ctx, kWidth, kHeight, kChannels, 0);
    i->tiled = ctx.imageValue(bench::tiledImage(ctx, i->dense, kWidth, kHeight, kChannels));
    for (int c = 0; c < 4; ++c) {
      const std::vector<float> plane = bench::densePixels(ctx, kWidth, kHeight, 1, static_cast<std::uint32_t>(c + 1));
      i->planes.push_back(ctx.imageValue(bench::tiledImage(ctx, plane, kWidth, kHeight, 1)));
    }
    return i;
  }();
  return *in;
}

const core::ImageBuffer& tiled() { return *input().tiled.getIf<core::ImageBuffer>(); }

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

// The node is made and wired here, outside the returned closure, which does nothing but run it;
// the shared pointer in the closure keeps the node alive. Merge takes four one-channel images on
// inputs 0 to 3, while the other types get the RGBA picture on input 0. The id is wrapped in a
// string because comparing two char pointers would compare addresses.
bench::Side nodeSide(const char* typeId, const Params& params = {}) {
  auto n = std::make_shared<BenchNode>(context(), typeId);
  if (std::string(typeId) == "velto.channel.merge") {
    for (int c = 0; c < 4; ++c) n->setInput(c, input().planes[static_cast<std::size_t>(c)]);
  } else {
    n->setInput(0, input().tiled);
  }
  for (const auto& [key, value] : params) n->set(key, value);
  return {"velto", [n] { n->run(); }};
}

bench::Side copyFloor() {
  return {"copy floor", [] { bench::copyToFreshImage(context(), tiled()); }};
}

// The end points stay put while 0.25 drops to 0.18 and 0.75 rises to 0.84, so the curve is no
// identity.
core::Curve sCurve() { return core::Curve({{0, 0}, {0.25f, 0.18f}, {0.75f, 0.84f}, {1, 1}}); }

#ifdef VELTO_BENCH_VIPS
// Made once from the dense pixels, which live as long as the process. The first call has to come
// after main has started the libvips session.
VipsImage* vipsImage() {
  static VipsImage* image = bench::scrgbImageOf(input().dense.data(), kWidth, kHeight, kChannels);
  return image;
}

bench::Side vipsLab() {
  // Filling with 0.5 writes to the whole buffer before any run, so page faults on fresh memory
  // stay out of the libvips time.
  auto out = std::make_shared<std::vector<float>>(kSamples, 0.5f);  // Lab and alpha, warm
  return {"vips", [out] { bench::labInto(vipsImage(), out->data(), out->size() * sizeof(float)); }};
}
#endif

void registerRows() {
  const char* floor = "a fresh tiled image filled by copying";
  // The pair is built inside the lambda, so comparePair decides when the nodes and the shared
  // picture come into being.
  comparePair("ChannelSplit/vsCopyFloor", floor, 1.5, [] { return Pair{nodeSide("velto.channel.split"), copyFloor()}; });
  comparePair("ChannelMerge/vsCopyFloor", floor, 1.5, [] { return Pair{nodeSide("velto.channel.merge"), copyFloor()}; });
  comparePair("HsvSplit/vsCopyFloor", floor, 1.5, [] { return Pair{nodeSide("velto.color.hsvsplit"), copyFloor()}; });
  // Wired by hand because the curve arrives as a second input value, which nodeSide has no way to
  // pass.
  comparePair("CurveApply/vsCopyFloor", floor, 1.5, [] {
    auto n = std::make_shared<BenchNode>(context(), "velto.curve.apply");
    n->setInput(0, input().tiled).setInput(1, core::makeValue<core::Curve>(context().builtin.curve, sCurve()));
    return Pair{{"velto", [n] { n->run(); }}, copyFloor()};
  });
  // None of the four curves is an identity, so no channel can be passed through unchanged: lift
  // raises 0 to 0.05 and lowers 1 to 0.95.
  comparePair("RgbCurves/fourCurves/vsCopyFloor", floor, 1.5, [] {
    const core::Curve lift({{0, 0.05f}, {1, 0.95f}});
    return Pair{nodeSide("velto.curve.rgb", {{"master", sCurve()}, {"red", lift}, {"green", sCurve()}, {"blue", lift}}),
                copyFloor()};
  });
#ifdef VELTO_BENCH_VIPS
  comparePair("LabSplit/vsVips", "vips_colourspace scRGB to Lab", 1.0,
              [] { return Pair{nodeSide("velto.color.labsplit"), vipsLab()}; });
  // The libvips side still converts to Lab, not CMYK, so this row compares cost and not results.
  comparePair("CmykSplit/vsVips", "vips_colourspace scRGB to Lab", 1.0,
              [] { return Pair{nodeSide("velto.color.cmyksplit"), vipsLab()}; });
#else
  bench::noteResult("libvips not built in: its comparisons are missing");
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef VELTO_BENCH_VIPS
  // Declared in main so that the session outlasts runBenchmarks, whose closures call libvips.
  const velto::bench::VipsSession vips(argv[0]);
  if (!vips.started()) return 1;
#endif
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
