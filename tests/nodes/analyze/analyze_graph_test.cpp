// The analyze family in patch documents run by the evaluator: every node type
// gives the same results, to the bit, with one and with eight workers, and
// defined results for pixels holding NaN or an infinity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/color.h"
#include "core/curve.h"
#include "engine/patch_loader.h"
#include "runtime/registration_lists.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"

namespace velto::nodes::detail {
namespace {

// One analyze node in the document: its type, its parameters as patch JSON,
// and whether every number it puts out must be finite even when pixels are not.
struct Probe {
  std::string typeId;
  // The inside of the node's params object without its braces, which document() puts around it.
  // Several parameters are joined by commas within this text.
  std::string params;
  // Read only by the test with non-finite pixels. A false still demands that each output holds a
  // value; it merely allows that value to be NaN or infinite.
  bool finite;
};

// A probe's index ties everything together: probe i is node 10 + i in the document, entry i of the
// targets and row i of the results. A type may appear several times with other parameters, and a
// new line here is enough to have it run by both tests.
const std::vector<Probe> kProbes = {
    {"velto.analyze.channelstats", R"("channel":{"t":"int","v":0})", false},
    {"velto.analyze.channelstats", R"("channel":{"t":"int","v":4})", false},
    {"velto.analyze.histogram", R"("channel":{"t":"int","v":0})", true},
    {"velto.analyze.histogram", R"("channel":{"t":"int","v":3})", true},
    {"velto.analyze.percentile", R"("percentile":{"t":"float","v":37.5})", true},
    {"velto.analyze.percentile", R"("channel":{"t":"int","v":1},"percentile":{"t":"float","v":99})", true},
    {"velto.analyze.clipping", R"("blackPoint":{"t":"float","v":0.1},"whitePoint":{"t":"float","v":0.8})", true},
    {"velto.analyze.dimensions", "", true},
    {"velto.analyze.averagecolor", "", false},
    {"velto.analyze.dominantcolors", R"("count":{"t":"int","v":5})", true},
    {"velto.analyze.dominantcolors",
     R"("count":{"t":"int","v":4},"tolerance":{"t":"float","v":0.3},"saturationWeight":{"t":"float","v":0.5},)"
     R"("minHueDistance":{"t":"float","v":40},"blackCutoff":{"t":"float","v":0.05})",
     true},
    {"velto.analyze.sharpness", "", false},
    {"velto.analyze.regionsample", R"("x":{"t":"float","v":0.1},"w":{"t":"float","v":0.85})", false},
    {"velto.analyze.noiseestimate", "", true},
    {"velto.analyze.dynamicrange", "", true},
    // An infinite weight makes the centroid inf / inf.
    {"velto.analyze.brightnesscenter", "", false},
    {"velto.analyze.luminanceprofile", "", true},
    {"velto.analyze.luminanceprofile", R"("axis":{"t":"int","v":1})", true},
    {"velto.analyze.contrast", "", true},
    {"velto.analyze.contrast", R"("metric":{"t":"int","v":1})", false},
    {"velto.analyze.guidelines", "", true},
    {"velto.analyze.guidelines", R"("mode":{"t":"int","v":1},"orientation":{"t":"int","v":1})", true},
    {"velto.analyze.bounds", "", true},
    {"velto.analyze.bounds", R"("search":{"t":"int","v":1},"relative":{"t":"bool","v":true},"content":{"t":"int","v":1})", true},
    {"velto.analyze.scopes", R"("resolution":{"t":"int","v":128})", true},
    {"velto.analyze.scopes", R"("mode":{"t":"int","v":1},"resolution":{"t":"int","v":128})", true},
    {"velto.analyze.scopes", R"("mode":{"t":"int","v":2},"resolution":{"t":"int","v":128})", true},
    {"velto.analyze.scopes", R"("mode":{"t":"int","v":3},"resolution":{"t":"int","v":130})", true},
    {"velto.analyze.scopes", R"("mode":{"t":"int","v":4},"resolution":{"t":"int","v":128})", true},
    {"velto.analyze.scopes", R"("mode":{"t":"int","v":5},"resolution":{"t":"int","v":128})", true},
    {"velto.analyze.scopes", R"("mode":{"t":"int","v":6},"resolution":{"t":"int","v":128})", true},
    {"velto.analyze.scopes", R"("mode":{"t":"int","v":7},"gamut":{"t":"int","v":2},"resolution":{"t":"int","v":128})", true},
    {"velto.analyze.scopes", R"("mode":{"t":"int","v":8},"gamut":{"t":"int","v":1},"resolution":{"t":"int","v":128})", true},
    {"velto.analyze.falsecolor", R"("legend":{"t":"bool","v":true})", true},
    {"velto.analyze.falsecolor", R"("mode":{"t":"int","v":1},"opacity":{"t":"float","v":0.5})", true},
    {"velto.analyze.falsecolor", R"("mode":{"t":"int","v":4},"legend":{"t":"bool","v":true})", true},
    {"velto.analyze.gamut3d", R"("profile":{"t":"int","v":3},"rotation":{"t":"float","v":200},"resolution":{"t":"int","v":256})", true},
    // A NaN in the centre makes the figure's mean, and so its distance to the ground, NaN.
    {"velto.analyze.harmony", R"("count":{"t":"int","v":8},"suggestions":{"t":"int","v":4},"resolution":{"t":"int","v":128})", false},
    // Only the reference-input mode gives the same result on every run.
    {"velto.analyze.similar", "", true},
    {"velto.analyze.similar", R"("method":{"t":"int","v":2},"ignoreColor":{"t":"bool","v":false})", true},
};

// The patch id of the solid node, whose output evaluate() replaces with the test image. document()
// spells the same 1 in the node list and in each connection, so the three have to change together.
constexpr std::uint64_t kSource = 1;

// Builds one patch in which the source feeds all probes at once. Probe 0 becomes node 10 with
// "channel" set to 0, and its connection reads {"src":[1,0],"dst":[10,0]}, from output 0 of the
// source to input 0 of the probe. The second input of velto.analyze.similar is optional and stays
// unconnected.
std::string document() {
  // Probes repeat types, while the dependency list names each type once; the set removes the
  // repeats.
  std::set<std::string> types;
  for (const Probe& p : kProbes) types.insert(p.typeId);
  std::string deps = R"({"typeId":"velto.gen.solid","version":"0.2.0"})";
  for (const std::string& t : types) {
    // Only bounds is written as 0.2.0. A probe for another type that is not at 0.1.0 needs its own
    // case here.
    const char* version = t == "velto.analyze.bounds" ? "0.2.0" : "0.1.0";
    deps += R"(,{"typeId":")" + t + R"(","version":")" + version + R"("})";
  }
  std::string nodes = R"({"id":1,"type":"velto.gen.solid"})";
  std::string connections;
  for (std::size_t i = 0; i < kProbes.size(); ++i) {
    // Numbering from 10 keeps the probes clear of the source's id 1. evaluate() looks the nodes up
    // by the same 10 + i.
    const std::string id = std::to_string(10 + i);
    nodes += R"(,{"id":)" + id + R"(,"type":")" + kProbes[i].typeId + R"(","params":{)" + kProbes[i].params + "}}";
    // The connection list starts out empty, so the first entry takes no comma; deps and nodes
    // already begin with the source's entry and can put one before each addition.
    connections += std::string(i ? "," : "") + R"({"src":[1,0],"dst":[)" + id + ",0]}";
  }
  return R"({"format":"velto-patch","formatVersion":1,"dependencies":[)" + deps + R"(],"graph":{"nodes":[)" + nodes +
         R"(],"connections":[)" + connections + "]}}";
}

// A value written out to the bit, so that equal texts mean equal results.
std::string bits(const core::Value& v) {
  // Writes the bytes in memory order, high half first, so a double 1.0 gives 000000000000f03f on a
  // little-endian machine. Comparing bytes tells 0.0 from -0.0 and lets a NaN match a NaN with the
  // same bits, neither of which == would do.
  auto hex = [](const void* p, std::size_t n) {
    std::string s;
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) s += "0123456789abcdef"[b[i] >> 4], s += "0123456789abcdef"[b[i] & 15];
    return s + " ";
  };
  // The leading letter keeps kinds apart, so a double and an integer cannot give the same text. It
  // also turns a text output "none" into "snone", distinct from the marker for a missing value.
  if (const double* d = v.getIf<double>()) return "d" + hex(d, sizeof *d);
  if (const long long* i = v.getIf<long long>()) return "i" + std::to_string(*i);
  if (const bool* b = v.getIf<bool>()) return *b ? "true" : "false";
  if (const std::string* s = v.getIf<std::string>()) return "s" + *s;
  if (const core::ImageBuffer* image = testing::valueImage(v)) {
    // Images are represented by their hash, which keeps failure messages short at the price of not
    // showing which pixel differs.
    const std::uint64_t hash = image->contentHash();
    return "m" + hex(&hash, sizeof hash);
  }
  if (const core::Color* c = v.getIf<core::Color>()) return "c" + hex(c, sizeof *c);
  if (const core::Curve* c = v.getIf<core::Curve>()) {
    std::string s = "k";
    for (const core::CurvePoint& p : c->points) s += hex(&p, sizeof p);
    return s;
  }
  // Covers both a value that holds nothing and one of a type not handled above. Both tests reject
  // this text, so an output of a new type needs its own branch here.
  return "none";
}

// Looks into doubles, colours and curves. Anything else counts as finite, including images, whose
// pixels are not read.
bool finiteValue(const core::Value& v) {
  if (const double* d = v.getIf<double>()) return std::isfinite(*d);
  if (const core::Color* c = v.getIf<core::Color>()) {
    return std::isfinite(c->r) && std::isfinite(c->g) && std::isfinite(c->b) && std::isfinite(c->a);
  }
  if (const core::Curve* c = v.getIf<core::Curve>()) {
    for (const core::CurvePoint& p : c->points) {
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    }
  }
  return true;
}

class AnalyzeGraph : public ::testing::Test {
 protected:
  // A constructor cannot use ASSERT, which returns from the function, so a failed parse is only
  // recorded here. The tests therefore begin with ASSERT_TRUE(patch.ok) before evaluate()
  // dereferences the graph.
  AnalyzeGraph() {
    EXPECT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
    patch = engine::parsePatch(document(), env.nodes, env.types, {});
    EXPECT_TRUE(patch.ok) << patch.error;
  }

  // Every probe's outputs as bit texts, evaluated with `workers` workers on `image`.
  std::vector<std::vector<std::string>> evaluate(unsigned workers, const core::ImageBuffer& image,
                                                 std::vector<std::vector<core::Value>>* values = nullptr) {
    testing::EngineTestRunner runner(env, workers);
    std::vector<std::uint64_t> targets;
    // The loader gives nodes ids of its own, and nodeIdMap leads from the document's ids to them.
    // Both targets and injected values have to use the mapped ids.
    for (std::size_t i = 0; i < kProbes.size(); ++i) targets.push_back(patch.nodeIdMap.at(10 + i));
    std::unordered_map<std::uint64_t, core::Value> injected;
    injected[patch.nodeIdMap.at(kSource)] = testing::imageValue(env, image);
    const engine::EvalResult result = runner.evaluate(*patch.graph, targets, std::move(injected));
    EXPECT_EQ(result.status, 0u) << result.message;
    std::vector<std::vector<std::string>> texts;
    for (std::size_t i = 0; i < kProbes.size(); ++i) {
      const auto found = result.outputs.find(targets[i]);
      std::vector<std::string> row;
      // A probe without outputs still adds an empty row to the texts, so their indices keep
      // matching kProbes. Nothing is added to values, which is why the caller checks their count
      // before indexing.
      if (found == result.outputs.end()) {
        ADD_FAILURE() << kProbes[i].typeId << ": no outputs";
      } else {
        for (const core::Value& v : found->second) row.push_back(bits(v));
        if (values) values->push_back(found->second);
      }
      texts.push_back(std::move(row));
    }
    return texts;
  }

  testing::NodeTestEnv env;
  engine::ParsedPatch patch;
};

// A hash value between 0 and 1 maps to -0.05 to 1.15, so the image holds some negative samples and
// some above white. It depends on the coordinates alone, which makes the image the same on each
// run.
float pattern(int x, int y, int c) { return -0.05f + 1.2f * testing::hashedUnit(x, y, c, 5); }

TEST_F(AnalyzeGraph, OneAndEightWorkersAgreeToTheBit) {
  ASSERT_TRUE(patch.ok);
  // Nine tiles, the last column and row partial.
  const core::ImageBuffer image = testing::makeImage(env.pool, 700, 530, 4, pattern);
  // With tiles of 256 pixels the columns are 256, 256 and 188 wide and the rows 256, 256 and 18
  // high. Both runs read the same image, so only the number of workers differs.
  const auto one = evaluate(1, image);
  const auto eight = evaluate(8, image);
  for (std::size_t i = 0; i < kProbes.size(); ++i) {
    EXPECT_EQ(one[i], eight[i]) << kProbes[i].typeId << " " << kProbes[i].params;
    for (const std::string& text : one[i]) EXPECT_NE(text, "none") << kProbes[i].typeId;
  }
}

TEST_F(AnalyzeGraph, NonFinitePixelsGiveDefinedResults) {
  ASSERT_TRUE(patch.ok);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
  for (const float special : specials) {
    for (int channel = 0; channel < 4; ++channel) {
      SCOPED_TRACE(::testing::Message() << special << " in channel " << channel);
      // The image spans four tiles. The special value goes into one channel of four pixels: one
      // inside the first tile, the very last pixel, one in the first column of the second tile,
      // and the centre at (150, 130). The other channels keep their ordinary values.
      const core::ImageBuffer image = testing::makeImage(env.pool, 300, 260, 4, [&](int x, int y, int c) {
        const bool hit = c == channel && ((x == 5 && y == 5) || (x == 299 && y == 259) || (x == 256 && y == 7) ||
                                          (x == 150 && y == 130));
        return hit ? special : pattern(x, y, c);
      });
      std::vector<std::vector<core::Value>> values;
      evaluate(8, image, &values);
      ASSERT_EQ(values.size(), kProbes.size());
      for (std::size_t i = 0; i < kProbes.size(); ++i) {
        for (const core::Value& v : values[i]) {
          EXPECT_NE(bits(v), "none") << kProbes[i].typeId;
          if (kProbes[i].finite) {
            EXPECT_TRUE(finiteValue(v)) << kProbes[i].typeId << " " << bits(v);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
