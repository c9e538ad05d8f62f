// Every node type the registration lists register, loaded from a patch with
// its default parameters and run once through the C API on a small picture:
// its image inputs take the picture, its other required inputs a value of
// their type, and its result reaches an image the run hands back. Each type
// must load, and must evaluate or refuse with its own message. Nothing here
// may reach the network, a camera or a model: those nodes give their neutral
// output.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capi/context.h"
#include "capi/patch.h"
#include "capi/velto.h"
#include "core/image_buffer.h"
#include "engine/evaluator.h"
#include "engine/graph_snapshot.h"
#include "nodes/io/export_recipes.h"
#include "runtime/registration_lists.h"
#include "tests/capi/capi_panel_support.h"
#include "tests/capi/capi_test_nodes.h"
#include "tests/support/env_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_image.h"
#include "tests/support/text_file.h"

namespace velto::capi {
namespace {

using runtime::NodeDescriptor;
using testing::link;
using testing::node;

constexpr int kWidth = 40;
constexpr int kHeight = 30;
constexpr int kPicture = 1;  // document id of the file input
constexpr int kProbe = 2;    // document id of the node under test

// A patch document built node by node.
class PatchWriter {
 public:
  int add(const std::string& type, const std::string& params = "") {
    const int id = next_++;
    nodes_.push_back(node(id, type, params));
    return id;
  }
  void add(int id, const std::string& type, const std::string& params = "") {
    nodes_.push_back(node(id, type, params));
  }
  void connect(int src, std::size_t srcPort, int dst, std::size_t dstPort) {
    links_.push_back(link(src, static_cast<int>(srcPort), dst, static_cast<int>(dstPort)));
  }
  std::string document() const {
    std::string nodes, links;
    for (const std::string& n : nodes_) nodes += (nodes.empty() ? "" : ",") + n;
    for (const std::string& l : links_) links += (links.empty() ? "" : ",") + l;
    return testing::patchDocument(nodes, links);
  }

 private:
  int next_ = kProbe + 1;
  std::vector<std::string> nodes_;
  std::vector<std::string> links_;
};

std::size_t indexOfParam(const NodeDescriptor& d, const std::string& key) {
  for (std::size_t i = 0; i < d.params.size(); ++i) {
    if (d.params[i].key == key) return i;
  }
  ADD_FAILURE() << d.typeId << " has no parameter " << key;
  return 0;
}

// How one node type ran: "ok", or the error code and its message.
struct Outcome {
  bool loaded = false;
  int code = 0;
  std::string message;
};

class CapiNodeTypesTest : public ::testing::Test {
 protected:
  CapiNodeTypesTest()
      : home_("node_types"),
        homeGuard_("HOME", home_.path().c_str()),
        dataGuard_("XDG_DATA_HOME", (home_.path() / "data").c_str()),
        cacheGuard_("XDG_CACHE_HOME", (home_.path() / "cache").c_str()) {
    velto_context_options options{2};
    ctx_.reset(velto_context_create(&options));
    jsonFile_ = (home_.path() / "values.json").string();
    std::ofstream(jsonFile_) << R"({"a":{"b":[1,"zwei"]},"text":"Velto"})";
    // The sub-patch file a sub-patch node names: the picture inverted.
    std::ofstream(home_.path() / "inner.velto") << testing::patchDocument(
        node(1, "velto.struct.patchinput", R"("name":{"t":"string","v":"image"})") + "," +
            node(2, "velto.filter.invert") + "," +
            node(3, "velto.struct.patchoutput", R"("name":{"t":"string","v":"result"})"),
        link(1, 0, 2, 0) + "," + link(2, 0, 3, 0));
    std::mt19937 rng(77);
    for (auto& b : bytes_) b = static_cast<std::uint8_t>(rng());
  }

  const NodeDescriptor& descriptor(const std::string& type) const {
    const NodeDescriptor* d = ctx_->nodes.find(type);
    EXPECT_NE(d, nullptr) << type;
    return *d;
  }

  // A node that makes a value of `type` (a built-in type id) without inputs
  // of its own but the picture, and the port it comes out of.
  std::pair<int, std::size_t> source(PatchWriter& patch, core::TypeId type) const {
    const core::BuiltinTypes& t = ctx_->builtins;
    if (type == t.scalar.id) return {patch.add("velto.value.scalar"), 0};
    if (type == t.integer.id) return {patch.add("velto.value.integer"), 0};
    if (type == t.boolean.id) return {patch.add("velto.value.bool"), 0};
    if (type == t.color.id) return {patch.add("velto.value.color"), 0};
    if (type == t.text.id) return {patch.add("velto.text.value"), 0};
    if (type == t.curve.id) return {patch.add("velto.curve.editor"), 0};
    if (type == t.file.id) {
      return {patch.add("velto.io.fileload", R"("file":{"t":"string","v":")" + jsonFile_ + R"("})"), 0};
    }
    if (type == t.lut.id) {
      // A bake needs some processing between the picture and itself.
      const int invert = patch.add("velto.filter.invert");
      const int bake = patch.add("velto.lut.bake", R"("size":{"t":"int","v":2})");
      patch.connect(kPicture, 0, invert, 0);
      patch.connect(invert, 0, bake, 0);
      return {bake, 0};
    }
    if (type == t.image.id) return {kPicture, 0};
    ADD_FAILURE() << "no source for type " << type;
    return {kPicture, 0};
  }

  // A node whose first output is an image and that takes output `port` of
  // `from` (of type `type`), so the run evaluates `from`.
  int imageConsumer(PatchWriter& patch, int from, std::size_t port, core::TypeId type) const {
    const core::BuiltinTypes& t = ctx_->builtins;
    if (type == t.image.id) {
      const int pass = patch.add("velto.transform.transform", R"("moveX":{"t":"float","v":1})");
      patch.connect(from, port, pass, 0);
      return pass;
    }
    // Consumers by value type: the picture goes into input 0, the value into
    // another input or into a parameter.
    struct Consumer {
      core::TypeId type;
      const char* node;
      std::size_t input;  // used when param is null
      const char* param;
    };
    const Consumer consumers[] = {
        {t.scalar.id, "velto.filter.gaussianblur", 0, "radius"},
        {t.integer.id, "velto.filter.gaussianblur", 0, "radius"},
        {t.boolean.id, "velto.filter.gaussianblur", 0, "radius"},
        {t.color.id, "velto.gen.solid", 0, "color"},
        {t.curve.id, "velto.curve.apply", 1, nullptr},
        {t.lut.id, "velto.lut.apply", 1, nullptr},
        {t.text.id, "velto.gen.textlayer", 1, nullptr},
    };
    for (const Consumer& c : consumers) {
      if (c.type != type) continue;
      const NodeDescriptor& d = descriptor(c.node);
      const int id = patch.add(c.node);
      patch.connect(kPicture, 0, id, 0);
      patch.connect(from, port, id, c.param != nullptr ? d.inputs.size() + indexOfParam(d, c.param) : c.input);
      return id;
    }
    if (type == t.file.id) {
      const int text = patch.add("velto.convert.filetotext");
      patch.connect(from, port, text, 0);
      return imageConsumer(patch, text, 0, t.text.id);
    }
    ADD_FAILURE() << "no consumer for type " << type;
    return from;
  }

  Outcome runType(const std::string& type) {
    const NodeDescriptor& d = descriptor(type);
    const core::TypeId image = ctx_->builtins.image.id;
    PatchWriter patch;
    patch.add(kPicture, "velto.io.fileinput");
    const bool subPatch = type == "velto.struct.subpatch";
    const int probe = type == "velto.io.fileinput" ? kPicture : kProbe;
    if (subPatch) {
      // A sub-patch node is replaced by the patch it names while loading.
      patch.add(kProbe, type, R"("patchFile":{"t":"string","v":"inner.velto"})");
      patch.connect(kPicture, 0, kProbe, 0);
    } else if (probe == kProbe) {
      patch.add(kProbe, type);
      for (std::size_t i = 0; i < d.inputs.size(); ++i) {
        if (d.inputs[i].type != image && d.inputs[i].optional) continue;
        const auto [from, port] = source(patch, d.inputs[i].type);
        patch.connect(from, port, kProbe, i);
      }
    }
    // What the run renders: the probe when its first output is an image,
    // else a node that takes its first image output, or its first output.
    // A writing node is asked for as an export beside the picture.
    int target = probe;
    std::size_t firstImage = d.outputs.size();
    for (std::size_t i = 0; i < d.outputs.size() && firstImage == d.outputs.size(); ++i) {
      if (d.outputs[i].type == image) firstImage = i;
    }
    const bool writer = d.outputs.empty() && !subPatch;
    const bool recipe = nodes::detail::isExportNodeType(type);
    if (subPatch) {
      target = 0;
    } else if (firstImage != 0 && firstImage < d.outputs.size()) {
      target = imageConsumer(patch, probe, firstImage, image);
    } else if (firstImage != 0 && !writer) {
      target = imageConsumer(patch, probe, 0, d.outputs[0].type);
    } else if (writer && recipe) {
      target = kPicture;
    }

    Outcome outcome;
    std::unique_ptr<velto_patch> loaded = load(patch, outcome);
    if (loaded == nullptr) return outcome;
    velto_error* err = nullptr;
    const std::uint64_t probeId = subPatch ? 0 : loaded->fileNodeIds.at(static_cast<std::uint64_t>(probe));
    if (writer && recipe) {
      EXPECT_EQ(velto_patch_request_outputs(loaded.get(), &probeId, 1, nullptr), 0) << type;
    }
    velto_image in = testing::hostImage(bytes_, kWidth, kHeight, 4, 8);
    in.target_node_id = target == 0 ? 0 : loaded->fileNodeIds.at(static_cast<std::uint64_t>(target));
    velto_image out{};
    outcome.code = velto_patch_process(loaded.get(), &in, &out, &err);
    if (outcome.code != 0) {
      EXPECT_NE(err, nullptr) << type;
      if (err != nullptr) outcome.message = err->message;
    } else {
      EXPECT_GE(out.width, 1) << type;
      EXPECT_GE(out.height, 1) << type;
      EXPECT_EQ(out.data_size, static_cast<std::size_t>(out.width) * out.height * 4) << type;
      if (writer && recipe) {
        // The writer ran: it left its bytes or its own message.
        if (auto failed = loaded->lastOutputErrors.find(probeId); failed != loaded->lastOutputErrors.end()) {
          outcome.code = -1;
          outcome.message = failed->second;
        } else {
          EXPECT_TRUE(loaded->lastExports.count(probeId) != 0) << type;
        }
      }
    }
    velto_error_free(err);
    std::free(out.data);
    if (writer && !recipe) {
      // A node without outputs that is no export recipe gives a run nothing
      // to hand back: the C API says so, and the engine runs it on the
      // loaded graph instead.
      EXPECT_EQ(outcome.code, VELTO_ERR_NO_OUTPUT) << type << ": " << outcome.message;
      runOnGraph(*loaded, probeId, outcome);
    }
    return outcome;
  }

  // Runs one node of the type straight through the engine, with `params`
  // (patch entries) and a text node holding `texts[i]` at each input i named
  // there; its other required inputs as in runType. Every node goes so, also
  // one a run hands no result of (an export, a writer) and a file input the
  // host's picture does not stand in for.
  Outcome runNode(const std::string& type, const std::string& params,
                  const std::map<std::size_t, std::string>& texts) {
    const NodeDescriptor& d = descriptor(type);
    PatchWriter patch;
    patch.add(kPicture, "velto.io.fileinput");
    patch.add(kProbe, type, params);
    for (std::size_t i = 0; i < d.inputs.size(); ++i) {
      if (const auto text = texts.find(i); text != texts.end()) {
        patch.connect(patch.add("velto.text.value", R"("text":{"t":"string","v":")" + text->second + R"("})"), 0,
                      kProbe, i);
      } else if (d.inputs[i].type == ctx_->builtins.image.id || !d.inputs[i].optional) {
        const auto [from, port] = source(patch, d.inputs[i].type);
        patch.connect(from, port, kProbe, i);
      }
    }
    Outcome outcome;
    if (std::unique_ptr<velto_patch> loaded = load(patch, outcome)) {
      runOnGraph(*loaded, loaded->fileNodeIds.at(kProbe), outcome);
    }
    return outcome;
  }

  // The patch loaded with the test's home as its folder; null, with the
  // error in `outcome`, when it does not load.
  std::unique_ptr<velto_patch> load(const PatchWriter& patch, Outcome& outcome) {
    const std::string json = patch.document();
    velto_error* err = nullptr;
    std::unique_ptr<velto_patch> loaded(
        velto_patch_load(ctx_.get(), json.data(), json.size(), home_.path().c_str(), &err));
    outcome.loaded = loaded != nullptr;
    if (loaded == nullptr) {
      outcome.code = err != nullptr ? err->code : -1;
      outcome.message = err != nullptr ? err->message : "";
    }
    velto_error_free(err);
    return loaded;
  }

  // Runs node `id` of the loaded patch through the engine, the picture
  // standing in for the file input.
  void runOnGraph(velto_patch& patch, std::uint64_t id, Outcome& outcome) {
    engine::EvalRequest request;
    request.snapshot = patch.graph->snapshot();
    request.targets = {id};
    core::ImageBuffer picture = testing::makeImage(ctx_->pool, kWidth, kHeight, 4, [](int x, int y, int c) {
      return static_cast<float>((x * 7 + y * 3 + c) % 10) / 10.0f;
    });
    request.injectedOutputs.emplace(patch.fileNodeIds.at(kPicture),
                                    core::makeValue<core::ImageBuffer>(ctx_->builtins.image, std::move(picture)));
    const engine::Evaluator::Impl evaluator{&ctx_->types, &ctx_->pool, &ctx_->cache, &ctx_->jobs, nullptr};
    const engine::EvalResult result = evaluator.evaluate(request, nullptr);
    outcome.code = result.status == 0 ? 0 : -1;
    outcome.message = result.status == 0 ? "" : result.message;
  }

  testing::TempFolder home_;
  testing::EnvGuard homeGuard_;
  testing::EnvGuard dataGuard_;
  testing::EnvGuard cacheGuard_;
  testing::ContextPtr ctx_;
  std::string jsonFile_;
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(kWidth * kHeight * 4);
};

// A context offers exactly the types both registration lists register. A type
// that drops out of a list is caught by the catalog tests, whose label rows
// then name a type nobody registers.
TEST_F(CapiNodeTypesTest, AContextOffersEveryRegisteredType) {
  testing::NodeTestEnv env;
  EXPECT_TRUE(nodes::registerBuiltinNodes(env.nodes, env.builtin));
  EXPECT_TRUE(nodes::registerIoNodes(env.nodes, env.builtin));
  EXPECT_FALSE(env.nodes.typeIds().empty());
  EXPECT_EQ(ctx_->nodes.typeIds(), env.nodes.typeIds());
}

// The types that refuse with their defaults on this small patch, and their
// message: most need a file, a path or a source that defaults leave empty.
const std::map<std::string, std::string>& refusals() {
  static const std::map<std::string, std::string> table = {
      {"velto.color.softproof", "velto.color.softproof: Kein Profilpfad gesetzt"},
      {"velto.convert.jsonfield", "velto.convert.jsonfield: Weder Datei noch Text angeschlossen"},
      {"velto.convert.jsonfields", "velto.convert.jsonfields: Weder Datei noch Text angeschlossen"},
      {"velto.io.exif",
       "velto.io.exif: Das angeschlossene Bild trägt keine Datei-Herkunft. Direkt von File Input/HotFolder "
       "anschließen oder den path-Eingang nutzen"},
      {"velto.io.fileinfo",
       "velto.io.fileinfo: Das angeschlossene Bild trägt keine Datei-Herkunft. Direkt von File Input/HotFolder "
       "anschließen oder den path-Eingang nutzen"},
      {"velto.io.sourcepath",
       "velto.io.sourcepath: Das angeschlossene Bild trägt keine Datei-Herkunft. Direkt von File Input/HotFolder "
       "anschließen oder den path-Eingang nutzen"},
      {"velto.io.fileload", "velto.io.fileload: Kein Dateipfad gesetzt"},
      {"velto.io.pdfload", "velto.io.pdfload: Kein Dateipfad gesetzt"},
      {"velto.io.rawload", "velto.io.rawload: Kein Dateipfad gesetzt"},
      {"velto.io.svgload", "velto.io.svgload: Kein Dateipfad gesetzt"},
      {"velto.lut.load", "velto.lut.load: Kein Dateipfad gesetzt"},
      {"velto.lut.save", "velto.lut.save: Kein Dateipfad gesetzt"},
      {"velto.io.hotfolder", "velto.io.hotfolder: Keine Datei in Bearbeitung. Der HotFolder wartet auf neue Dateien"},
      {"velto.io.rtmpinput", "velto.io.rtmpinput: Keine RTMP-URL bzw. Quelle gesetzt"},
      {"velto.lut.bake",
       "velto.lut.bake: Vor dem Bake-Node liegt keine Bildverarbeitung, es gäbe nur eine Identitäts-LUT"},
      {"velto.stack.halves",
       "velto.stack.halves: Hälften zusammenführen: keine Ausrichtung möglich (weder Hilfslinien noch Merkmale): "
       "Modus „Manuell“ empfehlen"},
      {"velto.struct.subpatch.error", "velto.struct.subpatch.error: Sub-Patch konnte nicht aufgelöst werden."},
  };
  return table;
}

TEST_F(CapiNodeTypesTest, EveryTypeLoadsFromAPatchAndRuns) {
  const std::vector<std::string> types = ctx_->nodes.typeIds();
  ASSERT_FALSE(types.empty());
  for (const auto& [type, message] : refusals()) EXPECT_NE(ctx_->nodes.find(type), nullptr) << type;
  for (const std::string& type : types) {
    SCOPED_TRACE(type);
    const Outcome o = runType(type);
    ASSERT_TRUE(o.loaded) << o.code << ": " << o.message;
    const auto refusal = refusals().find(type);
    if (refusal == refusals().end()) {
      EXPECT_EQ(o.code, 0) << o.message;
    } else {
      EXPECT_NE(o.code, 0);
      EXPECT_EQ(o.message, refusal->second);
    }
  }
}

// Every path a node would open, by a parameter or a text at an input, is
// refused when it holds a NUL byte, which the system would take as the end of
// a shorter name: here that of a file that is there. The message names the
// path with the byte escaped. A sub-patch that names its file so does not
// load.
TEST_F(CapiNodeTypesTest, EveryPathANodeOpensIsRefusedWhenItHoldsANulByte) {
  const std::string there = (home_.path() / "inner.velto").string();
  const std::string refusal = "Der Pfad enth\xC3\xA4lt ein NUL-Byte: " + there + "\\x00.png";
  const std::string content = testing::readTextFile(there);
  std::size_t checked = 0;
  for (const std::string& type : ctx_->nodes.typeIds()) {
    const NodeDescriptor& d = descriptor(type);
    for (const runtime::ParamSpec& spec : d.params) {
      if (!runtime::namesPath(spec)) continue;
      SCOPED_TRACE(type + " " + spec.key);
      const Outcome o = runNode(type, R"(")" + spec.key + R"(":{"t":"string","v":")" + there + R"(\u0000.png"})", {});
      EXPECT_NE(o.code, 0);
      if (type == "velto.struct.subpatch") {
        EXPECT_FALSE(o.loaded);
        EXPECT_EQ(o.message, "Sub-Patch nicht aufl\xC3\xB6sbar: " + refusal);
      } else {
        EXPECT_TRUE(o.loaded) << o.message;
        EXPECT_EQ(o.message, type + ": " + refusal);
      }
      ++checked;
    }
    for (std::size_t i = 0; i < d.inputs.size(); ++i) {
      if (!runtime::takesPath(d.inputs[i])) continue;
      SCOPED_TRACE(type + " input " + d.inputs[i].name);
      const Outcome o = runNode(type, "", {{i, there + "\\u0000.png"}});
      EXPECT_TRUE(o.loaded) << o.message;
      EXPECT_NE(o.code, 0);
      EXPECT_EQ(o.message, type + ": " + refusal);
      ++checked;
    }
  }
  // The file, LUT, export and profile nodes, the sub-patch, fonts, folders.
  EXPECT_GE(checked, 40u);
  // No writer took the shorter name.
  EXPECT_EQ(testing::readTextFile(there), content);
}

}  // namespace
}  // namespace velto::capi
