#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "core/image_buffer.h"
#include "engine/bakeability.h"
#include "engine/evaluator.h"
#include "engine/graph_snapshot.h"
#include "tests/engine/toy_nodes.h"
#include "tests/support/engine_test_support.h"

namespace velto::engine {
namespace {

using core::IntRect;
using testing::ToyBehaviour;

// A 1000 x 700 gradient source and a doubling node that works tile by tile on
// whatever part of the image it receives.
class RegionEvalTest : public ::testing::Test {
 protected:
  RegionEvalTest() {
    gradient.calls = &gradientCalls;
    gradient.margin = 0;
    gradient.evaluate = [this](runtime::EvalContext& ctx) {
      ctx.setOutput(0, testing::imageValue(env, testing::makeImage(env.pool, 1000, 700, 1,
                                                                   [](int x, int y, int) { return float(x + y); })));
    };
    doubling.margin = 0;
    doubling.calls = &doublingCalls;
    doubling.evaluate = [this](runtime::EvalContext& ctx) {
      auto const* in = ctx.input(0).getIf<core::ImageBuffer>();
      core::ImageBuffer out(in->desc, ctx.bufferPool());
      for (int ty = 0; ty < in->tilesDown(); ++ty) {
        for (int tx = 0; tx < in->tilesAcross(); ++tx) {
          ++tilesDone;
          float const* src = in->tile(tx, ty)->data;
          float* dst = out.mutableTile(tx, ty)->mutableData();
          for (std::size_t i = 0; i < core::kTilePixels; ++i) dst[i] = 2.0f * src[i];
        }
      }
      ctx.setOutput(0, core::makeValue(env.builtin.image, std::move(out)));
    };
    runtime::NodeDescriptor g;
    g.typeId = "test.gradient";
    g.outputs.push_back({"out", env.builtin.image.id, false});
    testing::registerToyNode(env.nodes, g, &gradient);
    runtime::NodeDescriptor d;
    d.typeId = "test.double";
    d.inputs.push_back({"in", env.builtin.image.id, false});
    d.outputs.push_back({"out", env.builtin.image.id, false});
    testing::registerToyNode(env.nodes, d, &doubling);
    runtime::NodeDescriptor w = d;
    w.typeId = "test.double.whole";
    testing::registerToyNode(env.nodes, w, &doublingWhole);
    doublingWhole.evaluate = doubling.evaluate;  // no margin: needs its whole input

    source = testing::addNode(graph, "test.gradient");
    doubled = testing::addNode(graph, "test.double");
    EXPECT_EQ(graph.connect({source, 0, doubled, 0}), 0);
  }

  EvalResult evaluateRegion(std::uint64_t target, std::optional<IntRect> region) {
    EvalRequest r;
    r.snapshot = graph.snapshot();
    r.targets = {target};
    r.region = region;
    return runner.evaluate(r);
  }

  testing::NodeTestEnv env;
  std::atomic<int> gradientCalls{0}, doublingCalls{0}, tilesDone{0};
  ToyBehaviour gradient, doubling, doublingWhole;
  Graph graph{env.nodes, env.types};
  testing::EngineTestRunner runner{env};
  std::uint64_t source = 0, doubled = 0;
};

TEST_F(RegionEvalTest, RegionRequestEvaluatesOnlyTheNeededTiles) {
  const EvalResult result = evaluateRegion(doubled, IntRect{300, 10, 20, 20});
  ASSERT_EQ(result.status, 0u) << result.message;
  EXPECT_EQ(tilesDone.load(), 1);  // of 4 x 3 tiles
  EXPECT_EQ(result.regions.at(doubled), (IntRect{256, 0, 256, 256}));
  auto const* image = result.outputs.at(doubled)[0].getIf<core::ImageBuffer>();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->desc.width, 256);
  EXPECT_EQ(image->desc.placement, 256u);  // x in the low word, y 0
  EXPECT_EQ(image->pixel(50, 20, 0), 2.0f * float(306 + 20));
}

TEST_F(RegionEvalTest, WithoutRegionNothingIsCroppedOrRecorded) {
  const EvalResult result = evaluateRegion(doubled, std::nullopt);
  EXPECT_EQ(tilesDone.load(), 12);
  EXPECT_TRUE(result.regions.empty());
  EXPECT_EQ(result.outputs.at(doubled)[0].getIf<core::ImageBuffer>()->desc.placement, 0u);
}

TEST_F(RegionEvalTest, NodeWithoutMarginIsComputedWhole) {
  const auto whole = testing::addNode(graph, "test.double.whole");
  ASSERT_EQ(graph.connect({doubled, 0, whole, 0}), 0);
  const EvalResult result = evaluateRegion(whole, IntRect{0, 0, 100, 50});
  ASSERT_EQ(result.status, 0u) << result.message;
  EXPECT_EQ(tilesDone.load(), 24);  // both nodes on every tile
  // Without a plan entry the whole image is delivered.
  EXPECT_EQ(result.regions.at(whole), (IntRect{0, 0, 1000, 700}));
  EXPECT_EQ(result.outputs.at(whole)[0].getIf<core::ImageBuffer>()->desc.width, 1000);
}

TEST_F(RegionEvalTest, CachedWholeResultServesARegion) {
  evaluateRegion(doubled, std::nullopt);
  ASSERT_EQ(doublingCalls.load(), 1);
  const EvalResult result = evaluateRegion(doubled, IntRect{0, 300, 10, 10});
  ASSERT_EQ(result.status, 0u) << result.message;
  EXPECT_EQ(doublingCalls.load(), 1);
  EXPECT_EQ(result.regions.at(doubled), (IntRect{0, 256, 256, 256}));
  auto const* image = result.outputs.at(doubled)[0].getIf<core::ImageBuffer>();
  EXPECT_EQ(image->pixel(5, 50, 0), 2.0f * float(5 + 306));
  EXPECT_EQ(image->desc.placement, 256ull << 32);
}

TEST_F(RegionEvalTest, PlanGrowsByMarginsMergesConsumersAndBlocksWholeImageReaders) {
  ToyBehaviour blurring;
  blurring.margin = 10;
  blurring.evaluate = doubling.evaluate;
  runtime::NodeDescriptor b;
  b.typeId = "test.blur";
  b.inputs.push_back({"in", env.builtin.image.id, false});
  b.outputs.push_back({"out", env.builtin.image.id, false});
  testing::registerToyNode(env.nodes, b, &blurring);
  runtime::NodeDescriptor w;
  w.typeId = "test.whole";
  w.flags = runtime::NodeFlags::NeedsWholeImage;
  w.inputs = b.inputs;
  w.outputs = b.outputs;
  ToyBehaviour whole;
  whole.margin = 0;
  testing::registerToyNode(env.nodes, w, &whole);

  // source -> doubled (margin 0) and source -> blur (margin 10), both targets.
  const auto blur = testing::addNode(graph, "test.blur");
  ASSERT_EQ(graph.connect({source, 0, blur, 0}), 0);
  const IntRect scaled{0, 0, 256, 256};
  auto snapshot = graph.snapshot();
  auto plan = planRegions(*snapshot, {doubled, blur}, scaled, 1.0f, env.builtin.image.id);
  EXPECT_EQ(plan.at(doubled), scaled);
  EXPECT_EQ(plan.at(blur), (IntRect{-10, -10, 276, 276}));
  EXPECT_EQ(plan.at(source), (IntRect{-10, -10, 276, 276}));  // the bounding box of both needs

  // A reader of the whole image blocks its source, whatever else asks for it.
  const auto all = testing::addNode(graph, "test.whole");
  ASSERT_EQ(graph.connect({source, 0, all, 0}), 0);
  snapshot = graph.snapshot();
  plan = planRegions(*snapshot, {doubled, all}, scaled, 1.0f, env.builtin.image.id);
  EXPECT_EQ(plan.count(all), 0u);
  EXPECT_EQ(plan.count(source), 0u);
  EXPECT_EQ(plan.at(doubled), scaled);
}

TEST_F(RegionEvalTest, MarginAndBakeAnalysisSeeTheClampedStoredValues) {
  // A margin formula as nodes write it: the radius at the scale, as an int.
  // A stored 1e300 would overflow that conversion; NaN would make it undefined.
  std::vector<double> seen;
  ToyBehaviour blurring;
  blurring.evaluate = doubling.evaluate;
  blurring.marginOf = [&seen](runtime::ParamView const& view) -> std::optional<int> {
    const double radius = std::get<double>(view.values->at(0));
    seen.push_back(radius);
    return static_cast<int>(std::ceil(radius * view.scale));
  };
  runtime::NodeDescriptor b;
  b.typeId = "test.radiusblur";
  b.inputs.push_back({"in", env.builtin.image.id, false});
  b.outputs.push_back({"out", env.builtin.image.id, false});
  b.params.push_back(testing::floatParam("radius", 5.0, 0.0, 500.0));
  testing::registerToyNode(env.nodes, b, &blurring);
  const auto blur = testing::addNode(graph, "test.radiusblur");
  ASSERT_EQ(graph.connect({source, 0, blur, 0}), 0);

  struct Row {
    double stored;
    double seen;
  };
  for (const Row row : {Row{1e300, 500.0}, Row{-1e300, 0.0}, Row{std::nan(""), 5.0}, Row{12.0, 12.0}}) {
    SCOPED_TRACE(row.stored);
    ASSERT_TRUE(graph.setParam(blur, "radius", row.stored));
    seen.clear();
    const auto snapshot = graph.snapshot();
    const auto plan = planRegions(*snapshot, {blur}, {0, 0, 256, 256}, 0.5f, env.builtin.image.id);
    ASSERT_EQ(seen, std::vector<double>{row.seen});
    const int m = static_cast<int>(std::ceil(row.seen * 0.5));
    EXPECT_EQ(plan.at(blur), (IntRect{-m, -m, 256 + 2 * m, 256 + 2 * m}));

    seen.clear();
    EXPECT_EQ(analyzeBakeability(*snapshot, blur, env.builtin.image.id).bakeable, row.seen == 0.0);
    EXPECT_EQ(seen, std::vector<double>{row.seen});

    const EvalResult r = evaluateRegion(blur, IntRect{0, 0, 100, 100});
    EXPECT_EQ(r.status, 0u) << r.message;
  }
}

}  // namespace
}  // namespace velto::engine
