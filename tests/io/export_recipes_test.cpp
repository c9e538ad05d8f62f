#include "nodes/io/export_recipes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/input_file.h"
#include "nodes/io/decoded_image.h"
#include "runtime/node_register_functions.h"
#include "tests/core/scratch_folder.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using runtime::ParamKind;
using runtime::ParamValue;
using velto::testing::addNode;

// A source of a fixed small grey image, and a source of its "text" parameter.
class ImageSourceNode final : public runtime::INode {
 public:
  using INode::INode;
  // The output type is looked up through the node's own descriptor, so the value carries the type
  // that was registered for port 0 and can feed the image input of a file output.
  void evaluate(runtime::EvalContext& ctx) override {
    core::ImageBuffer image = velto::testing::makeImage(ctx.bufferPool(), 12, 8, 3, [](int, int, int) { return 0.5f; });
    ctx.setOutput(0, core::makeValue(ctx.types().findById(descriptor().outputs[0].type), std::move(image)));
  }
};

class TextSourceNode final : public runtime::INode {
 public:
  using INode::INode;
  // std::get throws if "text" holds another kind, so the parameter has to stay registered with a
  // std::string default.
  void evaluate(runtime::EvalContext& ctx) override {
    ctx.setOutput(0, core::makeValue(ctx.types().findById(descriptor().outputs[0].type),
                                     std::get<std::string>(ctx.param("text"))));
  }
};

// googletest builds a new fixture for each test, so node ids start afresh. Tests rely on this
// where the expected JSON spells out an id, such as "nodeId":1 for the first node added.
class ExportRecipesTest : public core::ScratchFolderTest {
 protected:
  // The registrations use ASSERT_TRUE because a graph without these types would make later checks
  // meaningless. A fatal failure here makes googletest skip the test body.
  void SetUp() override {
    ScratchFolderTest::SetUp();
    auto& nodes = env.nodes;
    const auto& types = env.builtin;
    ASSERT_TRUE(registerFileOutputNode(nodes, types));
    ASSERT_TRUE(registerPsdOutputNode(nodes, types));

    // Stand-ins for the node types of other families that the list describes.
    runtime::NodeDescriptor save;
    save.typeId = std::string(kFileSaveTypeId);
    save.flags = runtime::NodeFlags::SideEffect;
    save.inputs = {{"file", types.file.id, false}, {"path", types.text.id, true}};
    save.params = {{.key = "file", .label = "Datei", .kind = ParamKind::File, .defaultValue = std::string{}}};
    // The parameter list above has no "recipeOrder", yet OrderNamesAndLanguages sets it on this
    // type, so it has to come from this call. The same test expects this node to have no "enable"
    // parameter and still count as enabled.
    appendOutputRecipeParams(save.params, false);
    velto::testing::registerStubNode(nodes, save);

    runtime::NodeDescriptor mask;
    mask.typeId = std::string(kHostMaskOutTypeId);
    mask.inputs = {{"mask", types.image.id, false}};
    // The labels of "target" are placeholders, but there must be enough of them: MaskOutputs sets
    // index 7, the last of eight. The expected target names, such as "layerMask", therefore come
    // from the index and not from these labels.
    mask.params = {{.key = "name", .label = "Name", .kind = ParamKind::String, .defaultValue = std::string{}},
                   {.key = "nameEn", .label = "Name (EN)", .kind = ParamKind::String, .defaultValue = std::string{}},
                   {.key = "target", .label = "Ziel", .kind = ParamKind::Enum, .defaultValue = 0LL,
                    .enumLabels = {"a", "b", "c", "d", "e", "f", "g", "h"}},
                   {.key = "invert", .label = "Umkehren", .kind = ParamKind::Bool, .defaultValue = false}};
    velto::testing::registerStubNode(nodes, mask);

    runtime::NodeDescriptor input;
    // Has a "file" parameter like the outputs but must not be listed or redirected, which makes it
    // the negative case in the tests below.
    input.typeId = "velto.io.fileinput";
    input.outputs = {{"image", types.image.id, false}};
    input.params = {{.key = "file", .label = "Datei", .kind = ParamKind::File, .defaultValue = std::string{}}};
    velto::testing::registerStubNode(nodes, input);

    runtime::NodeDescriptor image;
    image.typeId = "velto.test.image";
    image.outputs = {{"image", types.image.id, false}};
    // The two sources get real factories instead of stubs because
    // RedirectedRunWritesTheRedirectedFile evaluates them.
    ASSERT_TRUE(nodes.registerNode(image, runtime::makeNodeFactory<ImageSourceNode>(image)));
    runtime::NodeDescriptor text;
    text.typeId = "velto.test.text";
    text.outputs = {{"text", types.text.id, false}};
    text.params = {{.key = "text", .label = "Text", .kind = ParamKind::String, .defaultValue = std::string{}}};
    ASSERT_TRUE(nodes.registerNode(text, runtime::makeNodeFactory<TextSourceNode>(text)));

    graph = std::make_unique<engine::Graph>(env.nodes, env.types);
  }

  void TearDown() override {
    // The graph was built on env's registries, so it goes first. The member order below gives the
    // same sequence on destruction: graph is declared after env and is destroyed before it.
    graph.reset();
    ScratchFolderTest::TearDown();
  }

  velto::testing::NodeTestEnv env;
  std::unique_ptr<engine::Graph> graph;
};

TEST_F(ExportRecipesTest, EmptyGraphGivesEmptyLists) {
  addNode(*graph, "velto.io.fileinput");
  EXPECT_EQ(buildOutputsJson(*graph, "de"), R"({"exports":[],"masks":[]})");
  EXPECT_TRUE(collectExportRecipes(*graph).empty());
}

TEST_F(ExportRecipesTest, OneFileOutputByteForByte) {
  addNode(*graph, "velto.io.fileoutput", {{"file", std::string("/home/ann/out/Result.JPG")}});
  // The keys stand in alphabetical order because nlohmann::json sorts object keys by default. The
  // name is the file's stem with its case kept, while the extension is lowercased: "Result.JPG"
  // gives "Result" and ".jpg".
  const std::string expected =
      R"({"exports":[{"connected":false,"enabled":true,"extension":".jpg","format":"","longEdge":0,)"
      R"("name":"Result","nameDe":"","nameEn":"","nodeId":1,"order":0,"pattern":"{document}","quality":90,)"
      R"("typeId":"velto.io.fileoutput"}],"masks":[]})";
  EXPECT_EQ(buildOutputsJson(*graph, "de"), expected);
  // With both recipe names empty the name comes from the file, so the language makes no
  // difference.
  EXPECT_EQ(buildOutputsJson(*graph, "en"), expected);
}

TEST_F(ExportRecipesTest, ExtensionsAndFormatLabels) {
  struct Case {
    const char* type;
    // An index into the node's "format" parameter; a negative value means the parameter is not
    // set, as for the types other than the file output.
    long long format;
    const char* file;
    const char* extension;
    const char* label;
    long long quality;
  };
  // At format 0 the file output follows the path: ".JPG" becomes ".jpg" and ".jpeg" stays, while
  // ".psd" or an empty path gives ".png". Another format wins over the path, so 10 with "a.png"
  // gives ".webp". The file save node keeps its path's own extension in lower case and uses ".bin"
  // when there is none. Quality is 90 for file outputs, even TIFF ones, and 0 for the other types.
  const Case cases[] = {
      {"velto.io.fileoutput", 0, "/x/Result.JPG", ".jpg", "", 90},
      {"velto.io.fileoutput", 0, "/x/photo.jpeg", ".jpeg", "", 90},
      {"velto.io.fileoutput", 0, "/x/result.psd", ".png", "", 90},
      {"velto.io.fileoutput", 0, "", ".png", "", 90},
      {"velto.io.fileoutput", 10, "/x/a.png", ".webp", "WebP", 90},
      {"velto.io.fileoutput", 8, "", ".tif", "TIFF CMYK (ICC)", 90},
      {"velto.io.fileoutput", 7, "", ".tif", "TIFF (16 Bit)", 90},
      {"velto.io.psdoutput", -1, "/x/layers.psd", ".psd", "PSD", 0},
      {"velto.io.filesave", -1, "/x/noext", ".bin", "", 0},
      {"velto.io.filesave", -1, "/x/a.Json", ".json", "", 0},
  };
  for (const Case& c : cases) {
    // Each row needs its own graph, or the recipes of earlier rows would be collected too and the
    // size would not be 1.
    engine::Graph g(env.nodes, env.types);
    const std::uint64_t id = addNode(g, c.type, {{"file", std::string(c.file)}});
    if (c.format >= 0) {
      ASSERT_TRUE(g.setParam(id, "format", ParamValue{c.format}));
    }
    const std::vector<ExportRecipe> recipes = collectExportRecipes(g);
    ASSERT_EQ(recipes.size(), 1u);
    EXPECT_EQ(recipes[0].extension, c.extension) << c.type << " " << c.file;
    EXPECT_EQ(recipes[0].formatLabel, c.label) << c.type << " " << c.format;
    EXPECT_EQ(recipes[0].quality, c.quality);
    EXPECT_EQ(recipes[0].longEdge, 0);
    EXPECT_EQ(recipes[0].file, c.file);
  }
}

TEST_F(ExportRecipesTest, OrderNamesAndLanguages) {
  // Two nodes share order 5 to test the tie: they keep the order in which they were added. The
  // orders 5, 5, 1 and 7 of a, b, c and d thus sort to c, a, b, d.
  const auto a = addNode(*graph, "velto.io.fileoutput", {{"recipeOrder", 5LL}, {"recipeName", std::string("Web")}});
  const auto b = addNode(*graph, "velto.io.psdoutput", {{"recipeOrder", 5LL}, {"file", std::string("/x/poster.tif")}});
  const auto c = addNode(*graph, "velto.io.fileoutput", {{"recipeOrder", 1LL}, {"recipeNameEn", std::string("Print")}});
  const auto d = addNode(*graph, "velto.io.filesave", {{"recipeOrder", 7LL}});
  graph->setParam(a, "longEdge", ParamValue{1200LL});
  graph->setParam(a, "enable", ParamValue{false});

  const std::vector<ExportRecipe> recipes = collectExportRecipes(*graph);
  ASSERT_EQ(recipes.size(), 4u);
  EXPECT_EQ(recipes[0].nodeId, c);
  EXPECT_EQ(recipes[1].nodeId, a);
  EXPECT_EQ(recipes[2].nodeId, b);
  EXPECT_EQ(recipes[3].nodeId, d);
  EXPECT_FALSE(recipes[1].enabled);
  EXPECT_EQ(recipes[1].longEdge, 1200);
  EXPECT_TRUE(recipes[3].enabled);  // no "enable" parameter at all

  const auto names = [&](std::string_view language) {
    const nlohmann::json list = nlohmann::json::parse(buildOutputsJson(*graph, language));
    std::vector<std::string> out;
    for (const auto& e : list["exports"]) out.push_back(e["name"]);
    return out;
  };
  // "Print" is set only as the English name but serves German too, and "Web" serves English the
  // same way. The PSD output has no name and takes its file's stem, "poster". The last node has
  // neither name nor file and gets a numbered fallback; 4 is its place in the sorted list.
  EXPECT_EQ(names("de"), (std::vector<std::string>{"Print", "Web", "poster", "Export 4"}));
  EXPECT_EQ(names("en"), (std::vector<std::string>{"Print", "Web", "poster", "Export 4"}));
  // Once both names are filled in, each language gets its own.
  graph->setParam(a, "recipeNameEn", ParamValue{std::string("Web EN")});
  EXPECT_EQ(names("en")[1], "Web EN");
  EXPECT_EQ(names("de")[1], "Web");
}

TEST_F(ExportRecipesTest, MaskOutputs) {
  const auto src = addNode(*graph, "velto.test.image");
  // "Maske" reads as "Mask" in English, and a mask without a name gets the same word in either
  // language. A name such as "Himmel" is passed through untranslated.
  const auto m1 = addNode(*graph, "velto.io.hostmaskout", {{"name", std::string("Maske")}, {"target", 7LL}});
  addNode(*graph, "velto.io.hostmaskout", {{"target", 3LL}, {"invert", true}});
  addNode(*graph, "velto.io.hostmaskout", {{"name", std::string("Himmel")}, {"target", 1LL}});
  // The braces hold source node, source port, target node and target port; connect returns 0 on
  // success. Only this mask is wired, so only its "connected" is checked to be true.
  ASSERT_EQ(graph->connect({src, 0, m1, 0}), 0);

  const auto masks = [&](std::string_view language) {
    return nlohmann::json::parse(buildOutputsJson(*graph, language))["masks"];
  };
  const nlohmann::json en = masks("en");
  ASSERT_EQ(en.size(), 3u);
  EXPECT_EQ(en[0]["name"], "Mask");
  EXPECT_EQ(en[0]["target"], "layerMask");
  EXPECT_EQ(en[0]["targetIndex"], 7);
  EXPECT_EQ(en[0]["connected"], true);
  EXPECT_EQ(en[1]["name"], "Mask");
  EXPECT_EQ(en[1]["target"], "selection");
  EXPECT_EQ(en[1]["invert"], true);
  EXPECT_EQ(en[2]["name"], "Himmel");
  EXPECT_EQ(en[2]["target"], "adjustmentLayer");
  const nlohmann::json de = masks("de");
  EXPECT_EQ(de[0]["name"], "Maske");
  EXPECT_EQ(de[1]["name"], "Maske");
  // Compares the raw text, since parsing would hide key order and spacing. The id is 2 because the
  // image source took 1, and "nameDe" carries the "name" parameter as it was set.
  EXPECT_NE(buildOutputsJson(*graph, "de")
                .find(R"("masks":[{"connected":true,"invert":false,"name":"Maske","nameDe":"Maske","nameEn":"",)"
                      R"("nodeId":2,"target":"layerMask","targetIndex":7},)"),
            std::string::npos);
}

TEST_F(ExportRecipesTest, InvalidUtf8IsReplacedNotThrown) {
  // 0xC3 opens a two-byte sequence, but "(" cannot continue it, and 0xFF never occurs in UTF-8.
  // Each bad byte becomes one U+FFFD (EF BF BD) and the "(" survives. nlohmann's dump throws on
  // such bytes unless told to replace them.
  addNode(*graph, "velto.io.fileoutput",
          {{"recipeName", std::string("Bild\xC3(\xFF")}, {"file", std::string("/x/\xE9t\xE9.png")}});
  addNode(*graph, "velto.io.hostmaskout", {{"name", std::string("M\x80")}});
  std::string text;
  ASSERT_NO_THROW(text = buildOutputsJson(*graph, "de"));
  const nlohmann::json list = nlohmann::json::parse(text);  // valid UTF-8 again
  EXPECT_EQ(list["exports"][0]["name"], "Bild\xEF\xBF\xBD(\xEF\xBF\xBD");
  EXPECT_EQ(list["masks"][0]["name"], "M\xEF\xBF\xBD");
  EXPECT_EQ(list["exports"][0]["extension"], ".png");
}

TEST_F(ExportRecipesTest, RedirectAndRestore) {
  const auto image = addNode(*graph, "velto.test.image");
  const auto text = addNode(*graph, "velto.test.text", {{"text", std::string("/elsewhere/user.png")}});
  const auto meta = addNode(*graph, "velto.test.text", {{"text", std::string("title=T")}});
  // Input 1 takes the path from a wire and input 2 takes the metadata text. A redirect has to cut
  // the first, or the wired path could still decide where the file goes, and must leave the second
  // alone.
  const auto out = addNode(*graph, "velto.io.fileoutput",
                           {{"file", std::string("/home/ann/final.png")}, {"quality", 70LL}, {"longEdge", 9LL}});
  const auto input = addNode(*graph, "velto.io.fileinput", {{"file", std::string("/in.png")}});
  ASSERT_EQ(graph->connect({image, 0, out, 0}), 0);
  ASSERT_EQ(graph->connect({text, 0, out, 1}), 0);
  ASSERT_EQ(graph->connect({meta, 0, out, 2}), 0);
  const std::vector<engine::Connection> before = graph->connections();

  {
    // The inner scope matters: the destructor of the redirect puts the graph back, and the checks
    // after the closing brace depend on it.
    ExportRedirect redirect(*graph);
    // An input node and an unknown id are both refused, and a refusal must leave wires and
    // parameters untouched.
    EXPECT_FALSE(redirect.redirect(*graph, input, "/tmp/x.png"));
    EXPECT_FALSE(redirect.redirect(*graph, 999, "/tmp/x.png"));
    EXPECT_EQ(graph->connections(), before);
    EXPECT_EQ(std::get<std::string>(*graph->param(input, "file")), "/in.png");

    EXPECT_TRUE(redirect.redirect(*graph, out, "/tmp/first.png"));
    // Redirecting the same node twice must not make "/tmp/first.png" the value to restore; after
    // the scope the file is "/home/ann/final.png" again. The second call finds no path wire left,
    // so just one removed connection is recorded.
    EXPECT_TRUE(redirect.redirect(*graph, out, "/tmp/second.png"));
    EXPECT_EQ(std::get<std::string>(*graph->param(out, "file")), "/tmp/second.png");
    const std::vector<engine::Connection> during = graph->connections();
    EXPECT_EQ(during.size(), 2u);
    EXPECT_EQ(std::count(during.begin(), during.end(), engine::Connection{text, 0, out, 1}), 0);
    EXPECT_EQ(std::count(during.begin(), during.end(), engine::Connection{meta, 0, out, 2}), 1);
    EXPECT_EQ(std::count(during.begin(), during.end(), engine::Connection{image, 0, out, 0}), 1);
    EXPECT_EQ(std::get<long long>(*graph->param(out, "quality")), 70);
    EXPECT_EQ(std::get<long long>(*graph->param(out, "longEdge")), 9);
    EXPECT_EQ(redirect.removedConnections().size(), 1u);
    EXPECT_EQ(redirect.savedParams().size(), 2u);
  }

  EXPECT_EQ(std::get<std::string>(*graph->param(out, "file")), "/home/ann/final.png");
  EXPECT_EQ(std::get<long long>(*graph->param(out, "quality")), 70);
  std::vector<engine::Connection> after = graph->connections();
  std::vector<engine::Connection> expected = before;
  // A restored wire may come back at another position in the list, so both lists are sorted before
  // comparing. Target node and port are a unique key here because each input used has one wire.
  const auto order = [](const engine::Connection& x, const engine::Connection& y) {
    return std::tie(x.dstNode, x.dstPort) < std::tie(y.dstNode, y.dstPort);
  };
  std::sort(after.begin(), after.end(), order);
  std::sort(expected.begin(), expected.end(), order);
  EXPECT_EQ(after, expected);
  EXPECT_EQ(*graph->nodeDescriptor(out), *env.nodes.find("velto.io.fileoutput"));
}

// The way a processing run uses the redirect: redirect, snapshot, restore at
// once, then evaluate the snapshot. The file lands at the redirected path and
// nowhere else, and the live graph is as before.
TEST_F(ExportRecipesTest, RedirectedRunWritesTheRedirectedFile) {
  const auto image = addNode(*graph, "velto.test.image");
  // The wired path and the "file" parameter below name two different files, so the closing checks
  // can tell which of them a faulty redirect would have written.
  const auto text = addNode(*graph, "velto.test.text", {{"text", at("user/photo.png")}});
  const auto out = addNode(*graph, "velto.io.fileoutput", {{"file", at("param.png")}});
  ASSERT_EQ(graph->connect({image, 0, out, 0}), 0);
  ASSERT_EQ(graph->connect({text, 0, out, 1}), 0);

  std::shared_ptr<const engine::GraphSnapshot> snapshot;
  {
    ExportRedirect redirect(*graph);
    // Collected before the redirect, while "file" is still "param.png", so the extension ".png"
    // comes from the user's own setting.
    const std::vector<ExportRecipe> recipes = collectExportRecipes(*graph);
    ASSERT_EQ(recipes.size(), 1u);
    redirect.redirect(*graph, out, at("export_" + std::to_string(out) + recipes[0].extension));
    // Has to be taken before the closing brace, where the old path and wire return. The evaluation
    // below then shows that the snapshot keeps the redirected state after the live graph has
    // changed back.
    snapshot = graph->snapshot();
  }
  EXPECT_EQ(graph->connections().size(), 2u);
  EXPECT_EQ(std::get<std::string>(*graph->param(out, "file")), at("param.png"));

  velto::testing::EngineTestRunner runner(env);
  engine::EvalRequest request;
  request.snapshot = snapshot;
  request.targets = {out};
  const engine::EvalResult result = runner.evaluate(request);
  EXPECT_EQ(result.status, 0u) << result.message;
  const auto bytes = core::readInputFile(at("export_" + std::to_string(out) + ".png"), kMaxImageFileBytes);
  ASSERT_TRUE(bytes);
  // A PNG file starts with the byte 0x89 followed by the letters "PNG", hence the range from 1 to
  // 4.
  EXPECT_EQ(std::string(bytes->begin() + 1, bytes->begin() + 4), "PNG");
  EXPECT_FALSE(std::filesystem::exists(at("user/photo.png")));
  EXPECT_FALSE(std::filesystem::exists(at("param.png")));
}

TEST_F(ExportRecipesTest, DownscaleToLongEdge) {
  velto::testing::TestEvalContext ctx(env, *env.nodes.find("velto.io.fileoutput"));
  struct Case {
    int w, h;
    long long edge;
    int ew, eh;  // 0: nothing
  };
  // The longer side becomes the edge and the other follows in proportion: 400 x 300 at 100 gives
  // 300 * 100 / 400 = 75. For 5 x 400 the width would be 1.25 and becomes 1. Nothing is returned
  // when the image already fits (100 at 100, 400 at 500) or when the edge is 0, so images are
  // never enlarged.
  const Case cases[] = {{400, 300, 100, 100, 75}, {300, 400, 100, 75, 100}, {100, 100, 100, 0, 0},
                        {5, 400, 100, 1, 100},    {400, 300, 0, 0, 0},      {400, 300, 500, 0, 0}};
  for (const Case& c : cases) {
    core::ImageBuffer src = velto::testing::makeImage(env.pool, c.w, c.h, 2, [](int, int, int ch) {
      return ch == 0 ? 0.25f : 1.0f;
    });
    // Set to show that the result keeps the source's description and not just its pixels.
    src.desc.originPath = "/photos/a.tif";
    const std::optional<core::ImageBuffer> out = downscaleToLongEdge(ctx, src, c.edge);
    if (c.ew == 0) {
      EXPECT_FALSE(out) << c.w << "x" << c.h << " " << c.edge;
      continue;
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(out->desc.width, c.ew);
    EXPECT_EQ(out->desc.height, c.eh);
    EXPECT_EQ(out->desc.channels, 2);
    EXPECT_EQ(out->desc.originPath, "/photos/a.tif");
    // The far corner is where a filter that reads past the border without normalising its weights
    // would change the value.
    EXPECT_FLOAT_EQ(out->pixel(c.ew - 1, c.eh - 1, 0), 0.25f);  // a flat image stays flat
  }
}

}  // namespace
}  // namespace velto::nodes::detail
