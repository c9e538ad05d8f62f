// Which models the loaded patch's AI nodes lack: the required-models table,
// the presence checks against a temporary store, the titles and the
// availability counter, and missingModelsJson under the fake host.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "capi/context.h"
#include "models/model_list.h"
#include "models/model_lookup.h"
#include "runtime/node.h"
#include "runtime/node_registry.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_folder.h"
#include "tests/uxpaddon/addon_fixture.h"
#include "uxpaddon/missing_models.h"

namespace velto::uxpaddon {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

Names const kHairModels = {"SelfieMulticlass256",          "SAM2_1TinyImageEncoderFLOAT16",
                           "SAM2_1TinyPromptEncoderFLOAT16", "SAM2_1TinyMaskDecoderFLOAT16",
                           "BiRefNetLiteF16",              "ViTMatteS1024F16"};

models::ModelEntry entry(std::string id, std::string titleDe, std::string titleEn, std::string package,
                         Names nodes = {}) {
  models::ModelEntry e;
  e.id = std::move(id);
  e.titleDe = std::move(titleDe);
  e.titleEn = std::move(titleEn);
  e.package = std::move(package);
  e.nodes = std::move(nodes);
  return e;
}

TEST(RequiredModelsTest, TableRowsThenListEntriesWithoutRepeats) {
  models::ModelList list;
  list.models = {entry("Extra", "", "", "Extra.mlmodelc", {"velto.ai.depth", "velto.ai.custom"}),
                 entry("DepthAnythingV2SmallF16", "", "", "DepthAnythingV2SmallF16.mlmodelc", {"velto.ai.depth"}),
                 entry("", "", "", "x.mlmodelc", {"velto.ai.depth"}),
                 entry("Near", "", "", "Near.mlmodelc", {"velto.ai.dept", "Velto.ai.depth"})};
  struct Case {
    char const* typeId;
    bool withList;
    Names expected;
  };
  Case const cases[] = {
      {"velto.ai.depth", false, {"DepthAnythingV2SmallF16"}},
      {"velto.ai.depth", true, {"DepthAnythingV2SmallF16", "Extra"}},
      {"velto.ai.custom", true, {"Extra"}},
      {"velto.ai.custom", false, {}},
      {"velto.ai.hairmask", false, kHairModels},
      {"velto.ai.styletransfer",
       false,
       {"StyleTessaroWave512", "StylePellarinStarryNight512", "StyleOstrumScream512", "StyleRivaldeComposition7512"}},
      {"velto.ai.imagetext", false, {"CLIPImageB32F16", "CLIPTextB32F16"}},
      {"velto.ai.upscale", false, {"RealESRGANGeneralX4v3", "RealESRGANMidX4v3", "RealESRGANWDNX4v3"}},
      {"velto.filter.invert", true, {}},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(requiredModelsFor(c.typeId, c.withList ? &list : nullptr), c.expected) << c.typeId;
  }
}

// A store folder and a search folder of their own, with no other place
// searched.
class MissingModelsTest : public ::testing::Test {
 protected:
  fs::path store() const { return folder_.path() / "store"; }
  fs::path searched() const { return folder_.path() / "searched"; }
  void makeFolder(fs::path const& path) { fs::create_directories(path); }
  void makeFile(fs::path const& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "model";
  }

  velto::testing::TempFolder folder_{"missing_models"};
  velto::testing::EnvGuard storeEnv_{"VELTO_MODEL_STORE", store().c_str()};
  velto::testing::EnvGuard dirEnv_{"VELTO_MODEL_DIR", searched().c_str()};
  velto::testing::EnvGuard onlyEnv_{"VELTO_MODEL_DIR_ONLY", "1"};
};

TEST_F(MissingModelsTest, HairThenSkinListsEachModelOnce) {
  Names expected = kHairModels;
  expected.push_back("FaceParsingBiSeNet512F16");
  EXPECT_EQ(missingModelsIn({}, store().string(), {"velto.ai.hairmask", "velto.ai.skinmask"}), expected);
  EXPECT_TRUE(missingModelsIn({}, store().string(), {}).empty());
  EXPECT_TRUE(missingModelsIn({}, store().string(), {"velto.io.fileinput"}).empty());
}

TEST_F(MissingModelsTest, PresenceByFolderFileOrSearch) {
  models::ModelList list;
  list.models = {entry("BiRefNetLiteF16", "", "", "birefnet.bin"),
                 entry("ViTMatteS1024F16", "", "", "vitmatte.bin"),
                 entry("Listed", "", "", "Listed.mlmodelc", {"velto.ai.hairmask"})};
  // A compiled package is a folder in the store...
  makeFolder(store() / "SelfieMulticlass256.mlmodelc");
  // ...or a package the search finds elsewhere.
  makeFolder(searched() / "SAM2_1TinyImageEncoderFLOAT16.mlpackage");
  // A file where a folder belongs does not count.
  makeFile(store() / "SAM2_1TinyPromptEncoderFLOAT16.mlmodelc");
  // Another package name is a regular file in the store; a folder of that
  // name does not count.
  makeFile(store() / "birefnet.bin");
  makeFolder(store() / "vitmatte.bin");

  EXPECT_EQ(missingModelsIn(list, store().string(), {"velto.ai.hairmask"}),
            (Names{"SAM2_1TinyPromptEncoderFLOAT16", "SAM2_1TinyMaskDecoderFLOAT16", "ViTMatteS1024F16", "Listed"}));
  // Without a store folder only the search counts (it looks into the store
  // folder of the environment too); a plain file is then never found.
  EXPECT_EQ(missingModelsIn(list, "", {"velto.ai.hairmask"}),
            (Names{"SAM2_1TinyPromptEncoderFLOAT16", "SAM2_1TinyMaskDecoderFLOAT16", "BiRefNetLiteF16",
                   "ViTMatteS1024F16", "Listed"}));
}

TEST(ModelTitleTest, LanguageWithFallbacks) {
  models::ModelList list;
  list.models = {entry("both", "Tiefe", "Depth", "both.mlmodelc"), entry("en", "", "Matte", "en.mlmodelc"),
                 entry("de", "Haare", "", "de.mlmodelc")};
  struct Case {
    char const* id;
    bool english;
    char const* title;
  };
  for (Case const& c : {Case{"both", false, "Tiefe"}, Case{"both", true, "Depth"}, Case{"en", false, "Matte"},
                        Case{"en", true, "Matte"}, Case{"de", false, "Haare"}, Case{"de", true, "Haare"},
                        Case{"unlisted", false, "unlisted"}, Case{"unlisted", true, "unlisted"}}) {
    EXPECT_EQ(modelTitle(list, c.id, c.english), c.title) << c.id << " " << c.english;
  }
}

// An AI node type with no ports, registered where the context lacks the real
// one, so that a patch may declare it.
class NoOpNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext&) override {}
};
void registerStandIn(velto_context* ctx, std::string const& typeId) {
  if (ctx->nodes.find(typeId) != nullptr) return;
  runtime::NodeDescriptor d;
  d.typeId = typeId;
  ctx->nodes.registerNode(d, runtime::makeNodeFactory<NoOpNode>(d));
}

class MissingModelsJsonTest : public AddonTest {
 protected:
  nlohmann::json query(std::vector<FakeValue*> args = {}) {
    FakeValue* answer = ok("missingModelsJson", std::move(args));
    return answer != nullptr ? nlohmann::json::parse(answer->text) : nlohmann::json();
  }
  static Names ids(nlohmann::json const& answer) {
    Names out;
    for (nlohmann::json const& m : answer["missing"]) out.push_back(m["id"].get<std::string>());
    return out;
  }
  static std::uint64_t generation() { return vision::modelAvailabilityGeneration.load(); }

  velto::testing::TempFolder folder_{"missing_models_json"};
  fs::path const store_ = folder_.path() / "store";
  velto::testing::EnvGuard storeEnv_{"VELTO_MODEL_STORE", store_.c_str()};
  velto::testing::EnvGuard dirEnv_{"VELTO_MODEL_DIR", (folder_.path() / "searched").c_str()};
  velto::testing::EnvGuard onlyEnv_{"VELTO_MODEL_DIR_ONLY", "1"};
};

TEST_F(MissingModelsJsonTest, NoPatchGivesAnEmptyListAndTheStore) {
  addonState().dependencyTypeIds.clear();
  addonState().lastMissingCount = 0;
  std::uint64_t const before = generation();
  EXPECT_EQ(ok("missingModelsJson")->text, R"({"missing":[],"store":")" + store_.string() + R"("})");
  EXPECT_EQ(generation(), before);
  EXPECT_EQ(errorOf("missingModelsJson", {host_.number(5)}),
            "UXP addon API call failed: uxp_addon_get_value_string_utf8 (length probe)");
}

TEST_F(MissingModelsJsonTest, TheCounterRisesOnlyWhenFewerAreMissing) {
  addonState().dependencyTypeIds = {"velto.ai.imagetext", "velto.ai.depth"};
  addonState().lastMissingCount = 0;
  std::uint64_t const start = generation();
  nlohmann::json answer = query({host_.string("en")});
  EXPECT_EQ(ids(answer), (Names{"CLIPImageB32F16", "CLIPTextB32F16", "DepthAnythingV2SmallF16"}));
  // Without a list the title is the id.
  EXPECT_EQ(answer["missing"][0]["title"], "CLIPImageB32F16");
  EXPECT_EQ(generation(), start);  // more than before: no rise

  fs::create_directories(store_ / "CLIPTextB32F16.mlmodelc");
  EXPECT_EQ(ids(query()), (Names{"CLIPImageB32F16", "DepthAnythingV2SmallF16"}));
  EXPECT_EQ(generation(), start + 1);
  EXPECT_EQ(ids(query()), (Names{"CLIPImageB32F16", "DepthAnythingV2SmallF16"}));
  EXPECT_EQ(generation(), start + 1);

  // A patch that needs fewer models advances it too.
  addonState().dependencyTypeIds = {"velto.ai.depth"};
  EXPECT_EQ(ids(query()), Names{"DepthAnythingV2SmallF16"});
  EXPECT_EQ(generation(), start + 2);
  EXPECT_EQ(addonState().lastMissingCount, 1u);
}

TEST_F(MissingModelsJsonTest, DeclaredDependenciesOfALoadedPatch) {
  velto_context* const ctx = addonState().context;
  registerStandIn(ctx, "velto.ai.hairmask");
  registerStandIn(ctx, "velto.ai.skinmask");
  std::string patch = identityPatch();
  patch.replace(patch.find("\"dependencies\":[]"), 17,
                R"("dependencies":[{"typeId":"velto.ai.hairmask","version":"1.0.0"},)"
                R"({"typeId":"velto.ai.skinmask","version":"1.0.0"}])");
  load(patch);
  Names expected = kHairModels;
  expected.push_back("FaceParsingBiSeNet512F16");
  EXPECT_EQ(ids(query()), expected);

  // A failed load leaves the query answering for the loaded patch.
  EXPECT_FALSE(call("loadPatch", {host_.string("{}")}).value);
  EXPECT_EQ(ids(query()), expected);
}

}  // namespace
}  // namespace velto::uxpaddon
