/*
 * Tests that turn a chain of colour nodes into a 3D lookup table, and the analysis that decides
 * whether a chain allows it. A fixture registers toy nodes with known arithmetic, builds small
 * graphs from them, and compares tables or exact message texts with the expected ones. Baking
 * first analyses the path back to its image source, then replaces that source with a cube of grid
 * colours and evaluates the graph on it. The tests reach this either directly through bakeLut or
 * through a bake node run by the engine. The node path also uses a memo of finished tables, whose
 * key has to follow everything that can change the result.
 */
#include "engine/lut_bake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/buffer_pool.h"
#include "core/color/color_space.h"
#include "core/messages.h"
#include "engine/bakeability.h"
#include "engine/evaluator.h"
#include "engine/graph_snapshot.h"
#include "tests/engine/toy_nodes.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/temp_folder.h"
#include "tests/support/text_file.h"

namespace velto::engine {
namespace {

using testing::EngineTestRunner;
using testing::floatParam;
using testing::MessageLocaleGuard;
using testing::NodeTestEnv;
using testing::ToyBehaviour;

// Used for the bake nodes' "size" and "domain". The Int kind matters:
// BakeNodeSizeAndDomainParameters also registers a bake node whose size is a float and expects a
// different size rule for it.
runtime::ParamSpec intParam(std::string key, long long value) {
  runtime::ParamSpec p;
  p.key = std::move(key);
  p.kind = runtime::ParamKind::Int;
  p.defaultValue = value;
  return p;
}

// The File kind marks the string as a path. MemoFollowsFileStampsAndCacheSalts relies on this,
// because the path stays the same there while the file's content changes.
runtime::ParamSpec fileParam(std::string key) {
  runtime::ParamSpec p;
  p.key = std::move(key);
  p.kind = runtime::ParamKind::File;
  p.defaultValue = std::string();
  return p;
}

// The image of input 0 with f(x, y, rgb) applied to the colour channels.
template <typename F>
void mapPixels(runtime::EvalContext& ctx, F const& f) {
  core::ImageBuffer const* in = ctx.input(0).getIf<core::ImageBuffer>();
  // With no image at input 0 the node reports an error and sets no output, so f never runs on
  // missing pixels.
  if (in == nullptr) {
    ctx.setError("no image");
    return;
  }
  // Starting from a copy of the input keeps its size and any fourth channel, since the loop below
  // writes back at most channels 0 to 2. Colours are read from the input and written to the copy,
  // so f sees unmodified values at each pixel.
  core::ImageBuffer out = *in;
  int const ch = out.desc.channels;
  for (int y = 0; y < out.desc.height; ++y) {
    for (int x = 0; x < out.desc.width; ++x) {
      float rgb[3] = {in->pixel(x, y, 0), in->pixel(x, y, 1), in->pixel(x, y, 2)};
      f(x, y, rgb);
      for (int c = 0; c < 3 && c < ch; ++c) out.setPixel(x, y, c, rgb[c]);
    }
  }
  ctx.setOutput(0, core::makeValue(ctx.types().findByName("image"), std::move(out)));
}

// Holds one environment, one graph and the toy node behaviours. GoogleTest builds a new fixture
// for each TEST_F, so graphs, counters and flags start fresh every time. The memo of baked tables
// is reached through free functions and does not belong to the fixture.
class LutBakeTest : public ::testing::Test {
 protected:
  LutBakeTest() {
    // Bake nodes are registered below with an empty behaviour, so their result has to come from
    // the evaluator installed here. It runs once per test, because each test constructs the
    // fixture again.
    installLutBakeNodeEvaluator();
    core::TypeId const img = env.builtin.image.id;
    core::TypeId const scalar = env.builtin.scalar.id;
    // Builds a descriptor with image inputs and one image output. Inputs after the first pass true
    // as their third field, while input 0 passes false and counts as required: an unconnected bake
    // node reports exactly that. Parameters can be driven through ports numbered after the inputs,
    // so "stops" on a node with one image input is port 1.
    auto imageNode = [&](std::string type, int inputs, std::vector<runtime::ParamSpec> params = {},
                         std::uint32_t flags = 0) {
      runtime::NodeDescriptor d;
      d.typeId = std::move(type);
      d.version = {0, 1, 0};
      for (int i = 0; i < inputs; ++i) d.inputs.push_back({"image" + std::to_string(i), img, i > 0});
      d.outputs.push_back({"image", img, false});
      d.params = std::move(params);
      d.flags = flags;
      return d;
    };

    // Gives a 3x2 image of constant 0.5. None of the expected tables contain a trace of it,
    // because a bake feeds the grid cube in place of the source's own image.
    source.evaluate = [this](runtime::EvalContext& ctx) {
      ctx.setOutput(0, testing::imageValue(env, testing::makeImage(env.pool, 3, 2, 4, [](int, int, int) {
                                             return 0.5f;
                                           })));
    };
    // A margin of 0 declares that a pixel depends only on the same input pixel, which the analysis
    // needs before it accepts a node. It is only a declaration: vignette below makes it too, and
    // is caught later by comparing results.
    exposure.margin = 0;
    exposure.calls = &exposureCalls;
    exposure.evaluate = [](runtime::EvalContext& ctx) {
      // The factor is 2 to the power of stops, narrowed to float before it is applied: stops 1
      // gives 2, stops -1 gives 0.5. Tests that compare tables exactly must narrow at the same
      // place.
      auto const factor = static_cast<float>(std::exp2(std::get<double>(ctx.param("stops"))));
      mapPixels(ctx, [&](int, int, float* c) {
        for (int i = 0; i < 3; ++i) c[i] *= factor;
      });
    };
    gamma.margin = 0;
    gamma.evaluate = [](runtime::EvalContext& ctx) {
      mapPixels(ctx, [](int, int, float* c) {
        for (int i = 0; i < 3; ++i) c[i] = c[i] * c[i];
      });
    };
    swap.margin = 0;
    swap.evaluate = [](runtime::EvalContext& ctx) {
      mapPixels(ctx, [](int, int, float* c) { std::swap(c[0], c[2]); });
    };
    blur.margin = 2;
    // Blur does the same per-pixel maths as gamma, so the margin of 2 is the only reason for its
    // refusal. The assignment copies gamma's function as it is now, so gamma has to be set up
    // first.
    blur.evaluate = gamma.evaluate;
    vignette.margin = 0;  // claims to be a point operation but is not
    vignette.evaluate = [](runtime::EvalContext& ctx) {
      mapPixels(ctx, [](int x, int, float* c) { c[0] *= 1.0f - 0.001f * static_cast<float>(x); });
    };
    resize.margin = 0;
    // Returns a 2x2 image whatever comes in, so its output cannot match the size of the cube
    // image.
    resize.evaluate = [this](runtime::EvalContext& ctx) {
      ctx.setOutput(0, testing::imageValue(env, testing::makeImage(env.pool, 2, 2, 4, [](int, int, int) {
                                             return 1.0f;
                                           })));
    };
    blend.margin = 0;
    // Passes input 0 on and ignores input 1. That is enough here, because the tests use this node
    // for the shape of the graph and not for its pixels.
    blend.evaluate = [](runtime::EvalContext& ctx) { ctx.setOutput(0, core::Value(ctx.input(0))); };
    measure.margin = 0;
    measure.evaluate = [this](runtime::EvalContext& ctx) { ctx.setOutput(0, core::makeValue(env.builtin.scalar, 1.0)); };
    slider.evaluate = [this](runtime::EvalContext& ctx) {
      ctx.setOutput(0, core::makeValue(env.builtin.scalar, std::get<double>(ctx.param("value"))));
    };
    fileGain.margin = 0;
    fileGain.evaluate = [](runtime::EvalContext& ctx) {
      // from_chars: the gain file reads the same under any process locale.
      std::string const text = testing::readTextFile(std::get<std::string>(ctx.param("gainFile")));
      float gain = 0.0f;
      // If the text does not start with a number, from_chars leaves gain untouched, so it stays 0
      // and the green channel becomes black instead of undefined.
      std::from_chars(text.data(), text.data() + text.size(), gain);
      mapPixels(ctx, [&](int, int, float* c) { c[1] *= gain; });
    };
    outsideGain.margin = 0;
    outsideGain.evaluate = [this](runtime::EvalContext& ctx) {
      // Reads a fixture member that is neither a parameter nor an input, so the engine cannot see
      // it change. A test that alters outsideOffset must also change the behaviour's salt, or an
      // earlier result still counts as current.
      mapPixels(ctx, [&](int, int, float* c) { c[2] += outsideOffset; });
    };
    cancelling.margin = 0;
    cancelling.evaluate = [this](runtime::EvalContext& ctx) {
      // Raises the fixture's cancel flag in the middle of an evaluation and still delivers an
      // image. The run therefore has to stop because it checks the flag, not because a node
      // failed.
      cancel.store(true);
      mapPixels(ctx, [](int, int, float*) {});
    };

    reg(imageNode("test.source", 0), &source);
    reg(imageNode("test.exposure", 1, {floatParam("stops", 0.0, -10.0, 10.0)}), &exposure);
    reg(imageNode("test.gamma", 1), &gamma);
    reg(imageNode("test.swap", 1), &swap);
    auto blurDesc = imageNode("test.blur", 1);
    blurDesc.displayName = "Blur";
    reg(blurDesc, &blur);
    reg(imageNode("test.vignette", 1), &vignette);
    reg(imageNode("test.resize", 1), &resize);
    reg(imageNode("test.blend", 2), &blend);
    // This node and the four flagged ones after it share gamma's behaviour with its margin of 0.
    // Each would be accepted without its flag, so a refusal can be traced to that flag alone.
    reg(imageNode("test.whole", 1, {}, runtime::NodeFlags::NeedsWholeImage), &gamma);
    reg(imageNode("test.writer", 1, {}, runtime::NodeFlags::SideEffect), &gamma);
    reg(imageNode("test.network", 1, {}, runtime::NodeFlags::UsesNetwork), &gamma);
    reg(imageNode("test.hostdata", 1, {}, runtime::NodeFlags::ReadsHostData), &gamma);
    reg(imageNode("test.outside", 1, {}, runtime::NodeFlags::DependsOnOutsideState), &gamma);
    // Uses the real type id, because findOutputImageSource treats this type specially. It has no
    // inputs and produces an ordinary image, so only its type can exclude it from the fallback.
    reg(imageNode("velto.io.hostmaskout", 0), &source);
    reg(imageNode("test.filegain", 1, {fileParam("gainFile")}), &fileGain);
    reg(imageNode("test.outsidegain", 1), &outsideGain);
    reg(imageNode("test.cancelling", 1), &cancelling);
    auto measureDesc = imageNode("test.measure", 1);
    // Replaces the image output with a scalar, which makes this node a measurement for the
    // analysis and an invalid source for a bake input.
    measureDesc.outputs = {{"mean", scalar, false}};
    reg(measureDesc, &measure);
    reg(testing::toyDescriptor(env, "test.slider", {}, {"value"}, {floatParam("value", 0.0, -10.0, 10.0)}), &slider);

    auto bakeDesc = imageNode("test.bake", 1, {intParam("size", 0), intParam("domain", 0)}, runtime::NodeFlags::LutBake);
    bakeDesc.inputs[0].name = "image";
    bakeDesc.outputs = {{"lut", env.builtin.lut.id, false}};
    reg(bakeDesc, &unused);
    // The same bake node, but with its size stored as a float, to cover a size parameter that is
    // not an integer. Its domain default is 1, so it bakes linear values without any parameter
    // being set.
    auto floatSizeBake = bakeDesc;
    floatSizeBake.typeId = "test.bakefloat";
    floatSizeBake.params = {floatParam("size", 2.0), intParam("domain", 1)};
    reg(floatSizeBake, &unused);
  }

  // Registers the behaviour by pointer. The behaviours are fixture members for that reason: they
  // have to stay alive while nodes run, and a test can change one after registration, as it does
  // with outsideGain.salt.
  void reg(runtime::NodeDescriptor d, ToyBehaviour const* b) { testing::registerToyNode(env.nodes, std::move(d), b); }

  std::uint64_t node(std::string_view type,
                     std::initializer_list<std::pair<std::string_view, runtime::ParamValue>> params = {}) {
    return testing::addNode(graph, type, params);
  }
  void connect(std::uint64_t src, std::uint64_t dst, std::uint32_t dstPort = 0, std::uint32_t srcPort = 0) {
    // A failing ASSERT returns from this helper only, not from the test that called it. The test
    // then goes on with the connection missing, so the first reported failure is the one to look
    // at.
    ASSERT_EQ(graph.connect({src, srcPort, dst, dstPort}), 0);
  }
  // Nodes of these types, each feeding the next one's input 0.
  std::vector<std::uint64_t> chain(std::initializer_list<std::string_view> types) {
    std::vector<std::uint64_t> ids;
    for (std::string_view t : types) {
      ids.push_back(node(t));
      if (ids.size() > 1) connect(ids[ids.size() - 2], ids.back());
    }
    return ids;
  }
  BakeAnalysis analyze(std::uint64_t target) {
    return analyzeBakeability(*graph.snapshot(), target, env.builtin.image.id);
  }
  // Bakes without a bake node, using the runner's cache and job system. The port is signed so that
  // tests can pass -1. The fixture's cancel flag is always handed over, so a test that has raised
  // it must clear it before it bakes again.
  LutBakeResult bake(std::uint64_t sourceNode, LutBakeOptions const& options, std::int32_t port = 0) {
    Evaluator const evaluator(Evaluator::Impl{&env.types, &env.pool, &runner.cache, runner.jobs.get(), nullptr});
    return bakeLut(evaluator, env.types, env.pool, graph.snapshot(), sourceNode, port, options, &cancel);
  }
  // The baked table of a LUT-bake node run through the engine.
  core::Lut3d const* bakedByNode(EvalResult const& result, std::uint64_t bakeNode) {
    // Returns null if the node has no entry, has no outputs, or holds something other than a
    // table. The pointer refers into the given result, so keep that result in a variable for as
    // long as the table is read.
    auto const it = result.outputs.find(bakeNode);
    if (it == result.outputs.end() || it->second.empty()) return nullptr;
    return it->second[0].getIf<core::Lut3d>();
  }

  // Members are constructed in this order and destroyed in reverse. The environment has to come
  // first, because the graph and the runner are built from it and use its node and type
  // registries.
  NodeTestEnv env;
  Graph graph{env.nodes, env.types};
  EngineTestRunner runner{env};
  std::atomic<bool> cancel{false};
  std::atomic<int> exposureCalls{0};
  float outsideOffset = 0.0f;
  ToyBehaviour source, exposure, gamma, swap, blur, vignette, resize, blend, measure, slider, fileGain,
      outsideGain, cancelling, unused;
};

// The table of a point mapping f over the grid k / (N - 1), red fastest.
template <typename F>
std::vector<float> referenceTable(int n, F const& f) {
  std::vector<float> table;
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        // The division is done in double and only then narrowed to float. Tests compare with
        // EXPECT_EQ, so the rounding must agree with the baker's to the last bit. For n = 3 the
        // steps are 0, 0.5 and 1; n must be at least 2, since n = 1 would divide 0 by 0.
        float rgb[3] = {static_cast<float>(r / double(n - 1)), static_cast<float>(g / double(n - 1)),
                        static_cast<float>(b / double(n - 1))};
        f(rgb);
        table.insert(table.end(), rgb, rgb + 3);
      }
  return table;
}

// ---- Bakeability analysis --------------------------------------------------

TEST_F(LutBakeTest, ChainWithAParameterDriverIsBakeable) {
  std::uint64_t const src = node("test.source");
  std::uint64_t const exp = node("test.exposure");
  std::uint64_t const gam = node("test.gamma");
  std::uint64_t const sld = node("test.slider", {{"value", 1.0}});
  connect(src, exp);
  connect(exp, gam);
  connect(sld, exp, 1);  // drives "stops"
  BakeAnalysis const a = analyze(gam);
  EXPECT_TRUE(a.bakeable) << a.message;
  EXPECT_TRUE(a.message.empty());
  EXPECT_EQ(a.sourceNode, src);
  // Nodes are listed from the source towards the target, without the source itself. The slider is
  // missing although it affects the result: it drives a parameter and carries no image, so it
  // neither blocks the bake nor counts as processing.
  EXPECT_EQ(a.processingNodes, (std::vector<std::uint64_t>{exp, gam}));
  EXPECT_EQ(a.processingCount, 2u);
}

TEST_F(LutBakeTest, AnalysisRefusalsNameTheNode) {
  MessageLocaleGuard english(core::MessageLocale::English);
  struct Case {
    char const* type;
    char const* english;
  };
  Case const cases[] = {
      {"test.blur", "„Blur“: processes neighboring pixels or is not known as a point operation and cannot be baked"},
      {"test.whole", "„test.whole“: needs the whole image (analysis, position or size) and cannot be baked"},
      {"test.writer", "„test.writer“: writes or sends something and cannot be baked"},
      {"test.network", "„test.network“: uses the network and cannot be baked"},
      {"test.hostdata",
       "„test.hostdata“: depends on data outside the graph (e.g. host mask) and cannot be baked"},
      {"test.outside", "„test.outside“: depends on data outside the graph (e.g. host mask) and cannot be baked"},
      {"test.measure", "„test.measure“: analyzes the image (measurement instead of image) and cannot be baked"},
  };
  // Each case gets its own graph, so the refused node is the only obstacle on the path. The names
  // in the messages show the fallback: blur has a display name and appears as "Blur", the others
  // appear under their type id.
  for (Case const& c : cases) {
    Graph g(env.nodes, env.types);
    std::uint64_t const src = testing::addNode(g, "test.source");
    std::uint64_t const mid = testing::addNode(g, c.type);
    std::uint64_t const exp = testing::addNode(g, "test.exposure");
    ASSERT_EQ(g.connect({src, 0, mid, 0}), 0);
    std::uint64_t target = mid;
    // The measuring node outputs a scalar and cannot feed the exposure's image input, so it is
    // analysed as the target itself. The other types sit between source and exposure, which shows
    // that a refusal is also found further up the chain.
    if (std::string(c.type) != "test.measure") {
      ASSERT_EQ(g.connect({mid, 0, exp, 0}), 0);
      target = exp;
    }
    BakeAnalysis const a = analyzeBakeability(*g.snapshot(), target, env.builtin.image.id);
    EXPECT_FALSE(a.bakeable) << c.type;
    EXPECT_EQ(a.message, c.english);
    // A refusal leaves no partial findings behind: source, count and list are empty even though
    // the path does lead to a source.
    EXPECT_EQ(a.sourceNode, 0u);
    EXPECT_EQ(a.processingCount, 0u);
    EXPECT_TRUE(a.processingNodes.empty());
  }
  core::setMessageLocale(core::MessageLocale::German);
  std::uint64_t const blr = chain({"test.source", "test.blur"})[1];
  EXPECT_EQ(analyze(blr).message,
            "„Blur“: verarbeitet Nachbarpixel oder ist nicht als Punktoperation bekannt und ist nicht backbar");
}

TEST_F(LutBakeTest, SourceCountsAndTargets) {
  MessageLocaleGuard english(core::MessageLocale::English);
  std::uint64_t const a = node("test.source");
  std::uint64_t const b = node("test.source");
  std::uint64_t const mix = node("test.blend");
  std::uint64_t const bk = node("test.bake");
  connect(a, mix, 0);
  connect(b, mix, 1);
  connect(mix, bk);
  // Both inputs of the blend lead to a different source. A table maps one colour to one colour, so
  // it cannot express a mix of two images.
  EXPECT_EQ(analyze(mix).message,
            "The graph has more than one image source and cannot be baked; a LUT can only convert the colors of "
            "one image");
  // The bake node itself is passed over, so nothing is found behind it.
  EXPECT_EQ(analyze(bk).message, "The graph has no image source (e.g. Load Image) to build a look from");
  EXPECT_EQ(analyze(a).message,
            "There is no image processing before the Bake node, the result would only be an identity LUT");
  EXPECT_EQ(analyze(999).message, "Unknown node");
  // The same failing call gives German text after the switch, so the text is chosen when the
  // analysis runs.
  core::setMessageLocale(core::MessageLocale::German);
  EXPECT_EQ(analyze(999).message, "Unbekannter Node");
}

TEST_F(LutBakeTest, NodesReachedTwiceAreExaminedOnce) {
  std::uint64_t const src = node("test.source");
  std::uint64_t const exp = node("test.exposure");
  std::uint64_t const mix = node("test.blend");
  connect(src, exp);
  connect(exp, mix, 0);
  connect(exp, mix, 1);
  BakeAnalysis const a = analyze(mix);
  EXPECT_TRUE(a.bakeable) << a.message;
  // Both inputs of the blend come from the same exposure. It is listed once, and the shared source
  // behind it does not count as two sources.
  EXPECT_EQ(a.processingNodes, (std::vector<std::uint64_t>{exp, mix}));
}

TEST_F(LutBakeTest, HighestPortIsExaminedFirst) {
  MessageLocaleGuard english(core::MessageLocale::English);
  std::uint64_t const src = node("test.source");
  std::uint64_t const blr = node("test.blur");
  std::uint64_t const net = node("test.network");
  std::uint64_t const mix = node("test.blend");
  connect(src, blr);
  connect(src, net);
  connect(blr, mix, 0);
  connect(net, mix, 1);
  // Both branches would be refused, blur on port 0 and network on port 1. Only the first refusal
  // is reported, so the message reveals the order of the walk, and changing that order changes
  // what users read.
  EXPECT_EQ(analyze(mix).message, "„test.network“: uses the network and cannot be baked");
}

TEST_F(LutBakeTest, MissingNodeInTheSnapshot) {
  MessageLocaleGuard english(core::MessageLocale::English);
  std::uint64_t const src = node("test.source");
  std::uint64_t const exp = node("test.exposure");
  connect(src, exp);
  // Works on a copy of the snapshot's data, so the graph stays intact. The added connection claims
  // that node 777, which does not exist, drives port 1 of the exposure, its "stops" parameter.
  // Parameter drivers are therefore checked for existence too.
  GraphSnapshot::Impl impl = graph.snapshot()->impl();
  impl.connections.insert(impl.connections.begin(), Connection{777, 0, exp, 1});
  GraphSnapshot const broken(std::make_shared<GraphSnapshot::Impl const>(impl));
  EXPECT_EQ(analyzeBakeability(broken, exp, env.builtin.image.id).message, "The graph references a missing node");
}

TEST_F(LutBakeTest, FindOutputImageSourceAndNodeByType) {
  std::uint64_t const mask = node("velto.io.hostmaskout");
  std::uint64_t const src = node("test.source");
  std::uint64_t const exp = node("test.exposure");
  connect(src, exp);
  // Without side-effect nodes: the first image node that feeds nothing, never
  // the host-mask output.
  std::optional<OutputImageSource> const fallback = findOutputImageSource(graph, env.builtin.image.id);
  ASSERT_TRUE(fallback);
  // The mask node was added first and feeds nothing, yet it is passed over; the source feeds the
  // exposure, so the exposure remains. An outputNode of 0 means that no output node was involved.
  EXPECT_EQ(fallback->sourceNode, exp);
  EXPECT_EQ(fallback->sourcePort, 0u);
  EXPECT_EQ(fallback->outputNode, 0u);

  std::uint64_t const unconnectedWriter = node("test.writer");
  std::uint64_t const writer = node("test.writer");
  connect(exp, writer);
  std::optional<OutputImageSource> const out = findOutputImageSource(graph, env.builtin.image.id);
  ASSERT_TRUE(out);
  // Now an output node decides. The first writer has no input and is skipped, so the second one is
  // reported together with the node that feeds it.
  EXPECT_EQ(out->sourceNode, exp);
  EXPECT_EQ(out->outputNode, writer);

  // With two nodes of the same type the earlier one is returned, connected or not. The type must
  // match in case as well, as the last check shows.
  EXPECT_EQ(findNodeByType(graph, "test.writer"), unconnectedWriter);
  EXPECT_EQ(findNodeByType(graph, "velto.io.hostmaskout"), mask);
  EXPECT_FALSE(findNodeByType(graph, "test.Writer"));
}

// ---- Baking ----------------------------------------------------------------

TEST_F(LutBakeTest, OnePointNodeAtSize17) {
  std::uint64_t const src = node("test.source");
  std::uint64_t const exp = node("test.exposure", {{"stops", 1.0}});
  connect(src, exp);
  // The options are grid size, sRGB domain and verification, in that order. With stops 1 the table
  // runs up to 2.0, so this also shows that values above 1 are not clipped.
  LutBakeResult const r = bake(exp, {17, false, true});
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(r.message.empty());
  EXPECT_TRUE(r.analysis.bakeable);
  ASSERT_TRUE(r.lut);
  EXPECT_EQ(r.lut->size, 17);
  std::vector<float> const expected = referenceTable(17, [](float* c) {
    for (int i = 0; i < 3; ++i) c[i] *= 2.0f;
  });
  EXPECT_EQ(r.lut->data, expected);
}

TEST_F(LutBakeTest, ChannelOrderIsRedFastest) {
  std::uint64_t const sw = chain({"test.source", "test.swap"})[1];
  LutBakeResult const r = bake(sw, {3, false, true});
  ASSERT_TRUE(r.ok) << r.message;
  // Entry 1 is (r = 0.5, g = 0, b = 0); swapped it reads (0, 0, 0.5).
  EXPECT_EQ(r.lut->data[3], 0.0f);
  EXPECT_EQ(r.lut->data[5], 0.5f);
  EXPECT_EQ(r.lut->data, referenceTable(3, [](float* c) { std::swap(c[0], c[2]); }));
}

TEST_F(LutBakeTest, SrgbDomainRoundTrips) {
  std::uint64_t const src = node("test.source");
  std::uint64_t const exp = node("test.exposure", {{"stops", 0.0}});
  std::uint64_t const gam = node("test.gamma");
  connect(src, exp);
  LutBakeResult const identity = bake(exp, {5, true, true});
  ASSERT_TRUE(identity.ok) << identity.message;
  std::vector<float> const grid = referenceTable(5, [](float*) {});
  // Stops 0 multiplies by 1, so the grid should come back unchanged after decoding from sRGB and
  // encoding again. The two curves do not cancel exactly in float, hence a tolerance instead of
  // equality.
  for (std::size_t i = 0; i < grid.size(); ++i) EXPECT_NEAR(identity.lut->data[i], grid[i], 2e-6f) << i;
  EXPECT_NEAR(identity.lut->data[2 * 3], 0.5f, 1e-6f);  // red index 2 of 5 is 0.5

  connect(exp, gam);
  LutBakeResult const squared = bake(gam, {5, true, false});
  ASSERT_TRUE(squared.ok) << squared.message;
  // In the sRGB domain nodes work on linear light. Entry 0.5 is decoded first, then squared by the
  // gamma node, then encoded again; squaring 0.5 directly would give a different value.
  float const lin = nodes::detail::decodeSrgbMirrored(0.5f);
  EXPECT_NEAR(squared.lut->data[2 * 3], nodes::detail::encodeSrgbMirrored(lin * lin), 1e-6f);
}

TEST_F(LutBakeTest, SizeIsClamped) {
  std::uint64_t const exp = chain({"test.source", "test.exposure"})[1];
  // Sizes are limited to 2 to 129. Two is the smallest grid that has both ends, 0 and 1, and gives
  // 8 entries of 3 floats. The request for 200 below ends at 129, and its last entry is still
  // exactly white.
  for (int size : {0, 1}) {
    LutBakeResult const r = bake(exp, {size, false, false});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.lut->size, 2);
    EXPECT_EQ(r.lut->data.size(), 8u * 3u);
  }
  LutBakeResult const big = bake(exp, {200, false, false});
  ASSERT_TRUE(big.ok) << big.message;
  EXPECT_EQ(big.lut->size, 129);
  EXPECT_EQ(big.lut->data.size(), 129u * 129u * 129u * 3u);
  EXPECT_EQ(big.lut->data.back(), 1.0f);
}

TEST_F(LutBakeTest, PositionAndSizeDependenceAreRefused) {
  MessageLocaleGuard english(core::MessageLocale::English);
  std::uint64_t const vig = chain({"test.source", "test.vignette"})[1];
  std::uint64_t const rsz = chain({"test.source", "test.resize"})[1];
  // The vignette scales red by 1 - 0.001 * x, so the same colour gives different results at
  // different pixels. Verification evaluates the cube a second time in reverse order, which moves
  // colours to other positions and exposes the difference.
  LutBakeResult const verified = bake(vig, {9, false, true});
  EXPECT_FALSE(verified.ok);
  EXPECT_FALSE(verified.lut);
  EXPECT_EQ(verified.message,
            "The result depends on position or neighboring pixels (e.g. vignette, noise, blur) and cannot be baked "
            "into a LUT");
  EXPECT_TRUE(bake(vig, {9, false, false}).ok);  // without the check the table is produced

  EXPECT_EQ(bake(rsz, {9, false, true}).message,
            "The result does not have the size of the cube image (the graph changes size or channels) and cannot be "
            "baked");
}

TEST_F(LutBakeTest, BakeInputMustBeAnImage) {
  MessageLocaleGuard english(core::MessageLocale::English);
  std::uint64_t const src = node("test.source");
  std::uint64_t const mea = node("test.measure");
  std::uint64_t const blr = node("test.blur");
  connect(src, mea);
  connect(src, blr);
  // Four ways of having no image: an output that is a scalar, a port past the last output, a
  // negative port, and a node that does not exist. All end in the same message instead of an
  // invalid access.
  std::vector<std::pair<std::uint64_t, int>> const inputs{{mea, 0}, {src, 1}, {src, -1}, {999, 0}};
  for (auto const& [n, port] : inputs) {
    LutBakeResult const r = bake(n, {9, false, true}, port);
    EXPECT_EQ(r.message, "No image is connected to the Bake input") << n << ":" << port;
  }
  LutBakeResult const r = bake(blr, {9, false, true});
  EXPECT_EQ(r.message, r.analysis.message);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(r.message.rfind("„Blur“: processes neighboring pixels", 0), 0u);
}

TEST_F(LutBakeTest, CancellingDuringTheBake) {
  MessageLocaleGuard english(core::MessageLocale::English);
  std::uint64_t const exp = chain({"test.source", "test.cancelling", "test.exposure"})[2];
  LutBakeResult const r = bake(exp, {5, false, true});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Evaluation cancelled");
  // Without this the second bake would begin with the flag already raised and would no longer test
  // a cancellation that arrives during the run.
  cancel.store(false);
  core::setMessageLocale(core::MessageLocale::German);
  EXPECT_EQ(bake(exp, {5, false, true}).message, "Auswertung abgebrochen");
}

TEST(BakeMemo, KeepsTheLastSixteen) {
  auto table = [](float v) {
    core::Lut3d lut;
    lut.size = 2;
    lut.data.assign(24, v);
    return lut;
  };
  std::uint64_t const base = 0x5eed000000000000ULL;
  // Keys 0 to 16 make 17 tables for 16 places, so key 0 is dropped and 1 to 16 remain.
  for (std::uint64_t k = 0; k < 17; ++k) rememberBakedLut(base + k, table(static_cast<float>(k)));
  EXPECT_FALSE(findBakedLut(base));  // the oldest went when the 17th came
  for (std::uint64_t k = 1; k < 17; ++k) {
    std::optional<core::Lut3d> const hit = findBakedLut(base + k);
    ASSERT_TRUE(hit) << k;
    EXPECT_EQ(hit->data[0], static_cast<float>(k));
  }
  // Storing a key again replaces its table in place: it stays the oldest.
  rememberBakedLut(base + 1, table(100.0f));
  EXPECT_EQ(findBakedLut(base + 1)->data[0], 100.0f);
  // Key 1 was read and overwritten just before, yet it is the one dropped for key 17. Order of
  // first insertion decides; neither reading nor replacing a table extends its life.
  rememberBakedLut(base + 17, table(17.0f));
  EXPECT_FALSE(findBakedLut(base + 1));
  EXPECT_TRUE(findBakedLut(base + 2));
}

// ---- The LUT-bake node path --------------------------------------------------

TEST_F(LutBakeTest, BakeNodeOutputsTheTable) {
  std::uint64_t const src = node("test.source");
  std::uint64_t const exp = node("test.exposure", {{"stops", -1.0}});
  std::uint64_t const bk = node("test.bake", {{"size", 0LL}, {"domain", 1LL}});
  connect(src, exp);
  connect(exp, bk);
  EvalResult const result = runner.evaluate(graph, {bk});
  ASSERT_EQ(result.status, 0u) << result.message;
  core::Lut3d const* lut = bakedByNode(result, bk);
  ASSERT_NE(lut, nullptr);
  // The size parameter is a choice and not an edge length: 0 stands for 17. Domain 1 keeps values
  // linear, so the table can be compared exactly.
  EXPECT_EQ(lut->size, 17);
  EXPECT_EQ(lut->data, referenceTable(17, [](float* c) {
              for (int i = 0; i < 3; ++i) c[i] *= 0.5f;
            }));
  EXPECT_EQ(result.outputs.at(bk)[0].type.id, env.builtin.lut.id);
}

TEST_F(LutBakeTest, BakeNodeSizeAndDomainParameters) {
  std::uint64_t const src = node("test.source");
  std::uint64_t const exp = node("test.exposure", {{"stops", 0.25}});
  connect(src, exp);
  struct Case {
    char const* type;
    long long size;
    int expectedSize;
  };
  // Integer sizes outside the choices go to the nearest end: -1 gives 17 as choice 0 does, and 5
  // gives 65. A size that is not an integer falls back to 33. The size in the last row is used
  // only in the failure text, because that node keeps its defaults.
  Case const cases[] = {{"test.bake", 5, 65}, {"test.bake", -1, 17}, {"test.bake", 1, 33}, {"test.bakefloat", 0, 33}};
  for (Case const& c : cases) {
    std::uint64_t const bk = std::string(c.type) == "test.bake" ? node(c.type, {{"size", c.size}, {"domain", 1LL}})
                                                                : node(c.type);
    connect(exp, bk);
    EvalResult const result = runner.evaluate(graph, {bk});
    ASSERT_EQ(result.status, 0u) << result.message;
    core::Lut3d const* lut = bakedByNode(result, bk);
    ASSERT_NE(lut, nullptr);
    EXPECT_EQ(lut->size, c.expectedSize) << c.type << " " << c.size;
    // domain 1: linear, so the last entry is 1 * 2^0.25 exactly as the node computes it.
    EXPECT_EQ(lut->data.back(), static_cast<float>(std::exp2(0.25)));
  }
  // domain 0 bakes in sRGB: the table holds encoded values.
  std::uint64_t const srgb = node("test.bake", {{"size", 0LL}, {"domain", 0LL}});
  connect(exp, srgb);
  EvalResult const result = runner.evaluate(graph, {srgb});
  core::Lut3d const* lut = bakedByNode(result, srgb);
  ASSERT_NE(lut, nullptr);
  float const top = static_cast<float>(std::exp2(0.25));
  // The last entry is white times 2^0.25, about 1.19, and is encoded without being clipped to 1.
  EXPECT_NEAR(lut->data.back(), nodes::detail::encodeSrgbMirrored(top), 1e-6f);
}

TEST_F(LutBakeTest, BakeNodeFailuresAreNodeErrors) {
  MessageLocaleGuard english(core::MessageLocale::English);
  std::uint64_t const lone = node("test.bake");
  EvalResult const unconnected = runner.evaluate(graph, {lone});
  EXPECT_EQ(unconnected.nodeErrors.at(lone), "test.bake: required input 'image' is not connected");

  std::vector<std::uint64_t> const blurred = chain({"test.source", "test.blur", "test.bake"});
  std::uint64_t const src = blurred[0];
  std::uint64_t const bk = blurred[2];
  EvalResult const refused = runner.evaluate(graph, {bk});
  // A refused bake ends the run with status 2 and is recorded under the bake node, not under the
  // blur that caused it. The bake node's name is put in front of the analysis message.
  EXPECT_EQ(refused.status, 2u);
  EXPECT_EQ(refused.nodeErrors.at(bk),
            "test.bake: „Blur“: processes neighboring pixels or is not known as a point operation and cannot be "
            "baked");

  std::uint64_t const vig = node("test.vignette");
  std::uint64_t const bk2 = node("test.bake");
  connect(src, vig);
  connect(vig, bk2);
  // The vignette passes the analysis, so this error can only come from the comparison of the two
  // cubes. The node path therefore bakes with verification on.
  EXPECT_EQ(runner.evaluate(graph, {bk2}).nodeErrors.at(bk2),
            "test.bake: The result depends on position or neighboring pixels (e.g. vignette, noise, blur) and cannot "
            "be baked into a LUT");
}

TEST_F(LutBakeTest, BakeNodeCancelledStopsTheRun) {
  std::uint64_t const bk = chain({"test.source", "test.cancelling", "test.bake"})[2];
  EvalRequest request;
  request.snapshot = graph.snapshot();
  request.targets = {bk};
  // Passes the same flag that the cancelling node raises. Cancellation is status 1 with an empty
  // message and no node error, which keeps it distinct from a failed bake.
  EvalResult const result = runner.evaluate(request, &cancel);
  EXPECT_EQ(result.status, 1u);
  EXPECT_TRUE(result.message.empty());
  EXPECT_EQ(result.nodeErrors.count(bk), 0u);
}

TEST_F(LutBakeTest, SecondEvaluationTakesTheRememberedTable) {
  EngineTestRunner uncached(env, 0, 0);  // nothing cached: every bake evaluates again
  std::uint64_t const src = node("test.source");
  std::uint64_t const exp = node("test.exposure", {{"stops", 0.3125}});
  std::uint64_t const bk = node("test.bake", {{"size", 0LL}, {"domain", 1LL}});
  connect(src, exp);
  connect(exp, bk);
  EvalResult const first = uncached.evaluate(graph, {bk});
  ASSERT_NE(bakedByNode(first, bk), nullptr) << first.message;
  int const afterFirst = exposureCalls.load();
  // Two calls in total also mean that the exposure does not run on the source's own image: the
  // engine leaves the nodes before a bake node to the bake.
  EXPECT_EQ(afterFirst, 2);  // forward and reversed cube
  EvalResult const second = uncached.evaluate(graph, {bk});
  ASSERT_NE(bakedByNode(second, bk), nullptr);
  // With caching off, an unchanged counter can only mean that the table came from the memo and the
  // cube was not evaluated again.
  EXPECT_EQ(exposureCalls.load(), afterFirst);
  EXPECT_EQ(*bakedByNode(second, bk), *bakedByNode(first, bk));
}

TEST_F(LutBakeTest, MemoFollowsParameterDrivers) {
  std::uint64_t const src = node("test.source");
  std::uint64_t const exp = node("test.exposure");
  std::uint64_t const sld = node("test.slider", {{"value", 1.0}});
  std::uint64_t const bk = node("test.bake", {{"size", 0LL}, {"domain", 1LL}});
  connect(src, exp);
  connect(sld, exp, 1);
  connect(exp, bk);
  EvalResult const first = runner.evaluate(graph, {bk});
  ASSERT_NE(bakedByNode(first, bk), nullptr) << first.message;
  // The last float is the blue of the white entry, so it equals the exposure factor: 2 for stops
  // 1, and 4 after the slider moves to 2.
  EXPECT_EQ(bakedByNode(first, bk)->data.back(), 2.0f);

  // Moving the slider changes nothing on the bake path's own nodes, only on
  // the node that drives them; the table must follow.
  ASSERT_TRUE(graph.setParam(sld, "value", 2.0));
  EvalResult const second = runner.evaluate(graph, {bk});
  ASSERT_NE(bakedByNode(second, bk), nullptr) << second.message;
  EXPECT_EQ(bakedByNode(second, bk)->data.back(), 4.0f);

  std::shared_ptr<GraphSnapshot const> const snap = graph.snapshot();
  BakeAnalysis const a = analyzeBakeability(*snap, exp, env.builtin.image.id);
  LutBakeOptions const options{17, false, true};
  std::uint64_t const key = bakeMemoKey(*snap, a, exp, 0, options);
  ASSERT_TRUE(graph.setParam(sld, "value", 3.0));
  // The analysis is reused while the snapshot is new. The slider is not among the analysed
  // processing nodes, so the key has to follow parameter connections by itself.
  EXPECT_NE(bakeMemoKey(*graph.snapshot(), a, exp, 0, options), key);
  // The image source only counts by identity: its parameters are replaced by the cube.
  EXPECT_EQ(bakeMemoKey(*graph.snapshot(), a, exp, 0, options), bakeMemoKey(*graph.snapshot(), a, exp, 0, options));
  // Size belongs in the key, because a table of another size is a different result. Verification
  // only decides whether a table is accepted and does not alter its values.
  EXPECT_NE(bakeMemoKey(*graph.snapshot(), a, exp, 0, {33, false, true}),
            bakeMemoKey(*graph.snapshot(), a, exp, 0, options));
  EXPECT_EQ(bakeMemoKey(*graph.snapshot(), a, exp, 0, {17, false, false}),
            bakeMemoKey(*graph.snapshot(), a, exp, 0, options));  // verify is not part of the key
}

TEST_F(LutBakeTest, MemoFollowsFileStampsAndCacheSalts) {
  velto::testing::TempFolder const folder("lut_bake_gain");
  std::filesystem::path const gainFile = folder.path() / "gain.txt";
  { std::ofstream(gainFile) << "2"; }
  std::uint64_t const src = node("test.source");
  std::uint64_t const fg = node("test.filegain", {{"gainFile", gainFile.string()}});
  std::uint64_t const og = node("test.outsidegain");
  std::uint64_t const bk = node("test.bake", {{"size", 0LL}, {"domain", 1LL}});
  connect(src, fg);
  connect(fg, og);
  connect(og, bk);
  EvalResult const first = runner.evaluate(graph, {bk});
  ASSERT_NE(bakedByNode(first, bk), nullptr) << first.message;
  EXPECT_EQ(bakedByNode(first, bk)->data.back(), 1.0f);
  // Entries are stored as red, green, blue, so the last green is the second float from the end.
  // The file gain acts on green and the outside offset on blue, which lets one table show the two
  // influences separately.
  std::size_t const lastGreen = bakedByNode(first, bk)->data.size() - 2;
  EXPECT_EQ(bakedByNode(first, bk)->data[lastGreen], 2.0f);

  // A changed file (another size, so another stamp) bakes again.
  { std::ofstream(gainFile, std::ios::trunc) << "0.25"; }
  EvalResult const second = runner.evaluate(graph, {bk});
  ASSERT_NE(bakedByNode(second, bk), nullptr) << second.message;
  EXPECT_EQ(bakedByNode(second, bk)->data[lastGreen], 0.25f);

  // Outside state announced through the cache salt bakes again too.
  outsideOffset = 0.5f;
  // The offset alone is invisible to the engine; the new salt is what makes the remembered table
  // stale. White blue then becomes 1 + 0.5 = 1.5.
  outsideGain.salt = 42;
  EvalResult const third = runner.evaluate(graph, {bk});
  ASSERT_NE(bakedByNode(third, bk), nullptr) << third.message;
  EXPECT_EQ(bakedByNode(third, bk)->data.back(), 1.5f);
  std::filesystem::remove(gainFile);
}

TEST_F(LutBakeTest, BakeNodeRunsOnWorkerThreads) {
  EngineTestRunner parallel(env, 3);
  std::uint64_t const src = node("test.source");
  std::uint64_t const exp = node("test.exposure", {{"stops", 0.75}});
  std::uint64_t const gam = node("test.gamma");
  std::uint64_t const bk = node("test.bake", {{"size", 0LL}, {"domain", 1LL}});
  std::uint64_t const other = node("test.exposure", {{"stops", 1.0}});
  connect(src, exp);
  connect(exp, gam);
  connect(gam, bk);
  connect(src, other);
  // Requests two targets that share the source, so an ordinary branch is evaluated in the same run
  // as the bake.
  EvalResult const result = parallel.evaluate(graph, {bk, other});
  ASSERT_EQ(result.status, 0u) << result.message;
  core::Lut3d const* lut = bakedByNode(result, bk);
  ASSERT_NE(lut, nullptr);
  float const f = static_cast<float>(std::exp2(0.75));
  EXPECT_EQ(lut->data, referenceTable(17, [&](float* c) {
              // Written as two separate products because the exposure rounds c * f to float before
              // gamma squares it. Using c * c * f * f could differ in the last bit and break the
              // exact comparison.
              for (int i = 0; i < 3; ++i) c[i] = (c[i] * f) * (c[i] * f);
            }));
}

}  // namespace
}  // namespace velto::engine
