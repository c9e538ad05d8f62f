// The add-on's functions on a patch's outputs (masks, exports, host mask, LUT
// baking) and on image files (container, page), under the fake host.

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi/patch.h"
#include "tests/support/temp_folder.h"
#include "tests/uxpaddon/addon_fixture.h"

namespace velto::uxpaddon {
namespace {

// Ids 1 to 7 in order, so the graph's ids are the document's: 1 file input,
// 2 invert (the output), 3 host-mask output of the input, 4 and 7 PNG and JPEG
// exports of the inverted image, 5 a second mask output, 6 a box blur.
std::string const kOutputsPatch = patchDocument(
    node(1, "velto.io.fileinput") + "," + node(2, "velto.filter.invert") + "," + node(3, "velto.io.hostmaskout") +
        "," +
        node(4, "velto.io.fileoutput", R"("file":{"t":"string","v":"a.png"},"format":{"t":"int","v":1})") + "," +
        node(5, "velto.io.hostmaskout") + "," +
        node(6, "velto.filter.boxblur", R"("radius":{"t":"float","v":2})") + "," +
        node(7, "velto.io.fileoutput", R"("file":{"t":"string","v":"b.jpg"},"format":{"t":"int","v":2})"),
    link(1, 0, 2, 0) + "," + link(1, 0, 3, 0) + "," + link(2, 0, 4, 0) + "," + link(1, 0, 5, 0) + "," +
        link(1, 0, 6, 0) + "," + link(2, 0, 7, 0));

std::string const kInvertPatch =
    patchDocument(node(1, "velto.io.fileinput") + "," + node(2, "velto.filter.invert"), link(1, 0, 2, 0));

class OutputFunctionsTest : public AddonTest {
 protected:
  void loadOutputs() {
    load(kOutputsPatch);
    for (std::uint64_t id = 1; id <= 7; ++id) ASSERT_EQ(addonState().patch->fileNodeIds.at(id), id);
  }
  void runOnce() { ok("process", imageArgs(pixelBytes(4 * 3 * 3), 4, 3, 3, 8)); }
  std::vector<std::uint64_t> patchRequest() const { return addonState().patch->requestedOutputs; }
};

TEST_F(OutputFunctionsTest, GuardedFunctionsNeedAnIdlePatch) {
  for (char const* name : {"outputsJson", "requestOutputs", "getMask", "getExport", "canBakeLut", "bakeLut",
                           "setHostMask", "preview"}) {
    EXPECT_EQ(errorOf(name), kNoPatch) << name;
  }
  // Without a patch these do their work (or nothing) anyway.
  EXPECT_EQ(ok("clearHostMask")->kind, FakeValue::Kind::Undefined);
  EXPECT_EQ(ok("clearSource")->kind, FakeValue::Kind::Undefined);

  load(waitPatch());
  ok("processStart", imageArgs(pixelBytes(2 * 2 * 3), 2, 2, 3, 8));
  waitForNode("Warten");
  for (char const* name : {"outputsJson", "requestOutputs", "getMask", "getExport", "canBakeLut", "bakeLut",
                           "setHostMask", "clearHostMask", "preview"}) {
    EXPECT_EQ(errorOf(name), kBusy) << name;
  }
  // No guard: they need no patch.
  EXPECT_EQ(errorOf("containerRead"), "containerRead(path): missing argument");
  EXPECT_EQ(errorOf("loadImagePage"), "loadImagePage(path, page, channels?, depth?): missing argument");
  ok("processCancel");
}

TEST_F(OutputFunctionsTest, RequestOutputsTakesIntegersAndDecimalStringsOnly) {
  loadOutputs();
  // 2.0 and true would name nodes that are no outputs, and the C API would
  // refuse the whole list.
  EXPECT_EQ(ok("requestOutputs", {host_.string(R"([5,"7",2.0,true,null,[3],{"a":3}])")})->kind,
            FakeValue::Kind::Undefined);
  EXPECT_EQ(patchRequest(), (std::vector<std::uint64_t>{5, 7}));
  EXPECT_EQ(addonState().requestedOutputs, (std::vector<std::uint64_t>{5, 7}));

  struct Bad {
    FakeValue* argument;
    std::string error;
  };
  std::string const notAnArray = "requestOutputs: erwartet ein JSON-Array von Node-Ids";
  for (Bad const& c : {Bad{host_.string("5"), notAnArray}, Bad{host_.string("[5"), notAnArray},
                       Bad{host_.string(R"({"ids":[5]})"), notAnArray},
                       Bad{host_.string("[2]"), "requestOutputs: Node 2 ist weder Masken-Ausgang noch Export-Rezept"},
                       Bad{host_.string(R"(["x"])"), "stoull"}}) {
    EXPECT_EQ(errorOf("requestOutputs", {c.argument}), c.error);
    // A refused list changes neither side.
    EXPECT_EQ(patchRequest(), (std::vector<std::uint64_t>{5, 7}));
    EXPECT_EQ(addonState().requestedOutputs, (std::vector<std::uint64_t>{5, 7}));
  }

  // No argument, or one that is not a string, clears the request.
  ok("requestOutputs");
  EXPECT_TRUE(patchRequest().empty());
  ok("requestOutputs", {host_.string("[3]")});
  ok("requestOutputs", {host_.number(3)});
  EXPECT_TRUE(patchRequest().empty());
  EXPECT_TRUE(addonState().requestedOutputs.empty());
}

TEST_F(OutputFunctionsTest, OutputsJsonListsMasksAndExports) {
  loadOutputs();
  std::string const german = ok("outputsJson")->text;
  nlohmann::json const outputs = nlohmann::json::parse(german);
  EXPECT_EQ(outputs["masks"].size(), 2u);
  EXPECT_EQ(outputs["exports"].size(), 2u);
  // A language that is no string means German; "en" is passed on.
  EXPECT_EQ(ok("outputsJson", {host_.number(1)})->text, german);
  std::string const english = ok("outputsJson", {host_.string("en")})->text;
  EXPECT_EQ(nlohmann::json::parse(english)["masks"].size(), 2u);
}

TEST_F(OutputFunctionsTest, MasksAndExportsOfTheLastRun) {
  loadOutputs();
  ok("requestOutputs", {host_.string("[3,4]")});
  runOnce();

  FakeValue* mask = ok("getMask", {host_.number(3)});
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(FakeHost::get(mask, "channels")->number, 1.0);
  EXPECT_EQ(FakeHost::get(mask, "depth")->number, 8.0);
  EXPECT_EQ(FakeHost::get(mask, "data")->bytes.size(), 12u);
  // A depth that is no number is ignored; a number is taken.
  EXPECT_EQ(FakeHost::get(ok("getMask", {host_.string("3"), host_.string("16")}), "depth")->number, 8.0);
  FakeValue* deep = ok("getMask", {host_.number(3), host_.number(16)});
  EXPECT_EQ(FakeHost::get(deep, "data")->bytes.size(), 24u);
  EXPECT_EQ(errorOf("getMask", {host_.number(3), host_.number(12)}),
            "getMask: patch/out NULL oder depth nicht 8|16");
  EXPECT_EQ(errorOf("getMask", {host_.number(5)}), "getMask: Maske 5 wurde im letzten Lauf nicht berechnet");
  EXPECT_EQ(errorOf("getMask"), "getMask(nodeId, depth?): missing argument");

  FakeValue* exported = ok("getExport", {host_.number(4)});
  ASSERT_NE(exported, nullptr);
  std::vector<std::string> names;
  for (auto const& [name, value] : exported->members) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"data", "extension"}));
  std::vector<std::uint8_t> const& png = FakeHost::get(exported, "data")->bytes;
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  EXPECT_EQ(FakeHost::get(exported, "extension")->text, ".png");
  EXPECT_EQ(errorOf("getExport", {host_.number(7)}), "getExport: Export 7 wurde im letzten Lauf nicht berechnet");
  EXPECT_EQ(errorOf("getExport"), "getExport(nodeId): missing argument");

  // A failed host entry while the result object is built leaks nothing (the
  // sanitizer build checks) and reports the entry.
  host_.failEntry(79);
  EXPECT_EQ(errorOf("getExport", {host_.number(4)}), "UXP addon API call failed: uxp_addon_create_arraybuffer");
}

TEST_F(OutputFunctionsTest, CanBakeLutAnswersWithTheReasonAndBakeLutWithTheFile) {
  load(kInvertPatch);
  EXPECT_EQ(ok("canBakeLut")->text, "");
  FakeValue* lut = ok("bakeLut", {host_.number(33), host_.number(0), host_.string("")});
  ASSERT_NE(lut, nullptr);
  EXPECT_EQ(FakeHost::get(lut, "extension")->text, ".cube");
  std::vector<std::uint8_t> const& cube = FakeHost::get(lut, "data")->bytes;
  EXPECT_EQ(std::string(cube.begin(), cube.begin() + 15), "LUT_3D_SIZE 33\n");

  FakeValue* titled = ok("bakeLut", {host_.number(2), host_.number(1), host_.string("3dl"), host_.string("Negativ"),
                                     host_.string("ignored")});
  EXPECT_EQ(FakeHost::get(titled, "extension")->text, ".3dl");
  FakeValue* strip = ok("bakeLut", {host_.number(2), host_.number(1), host_.string("unity-strip"), host_.number(1)});
  EXPECT_EQ(FakeHost::get(strip, "extension")->text, ".png");

  struct Bad {
    std::vector<FakeValue*> args;
    std::string error;
  };
  for (Bad const& c : {Bad{{host_.number(33)}, "bakeLut(size, domain, format?, title?): missing argument"},
                       Bad{{host_.string("33"), host_.number(0)}, "Argument 'size' ist keine Zahl (undefined/null/String?)."},
                       Bad{{host_.number(33), host_.undefined()}, "Argument 'domain' ist keine Zahl (undefined/null/String?)."},
                       Bad{{host_.number(2), host_.number(0), host_.string("Cube")}, "bakeLut: Unbekanntes LUT-Format: Cube"}}) {
    EXPECT_EQ(errorOf("bakeLut", c.args), c.error);
  }

  // A cancel with no run going does not fail the next bake.
  ok("processCancel");
  EXPECT_EQ(FakeHost::get(ok("bakeLut", {host_.number(2), host_.number(0)}), "extension")->text, ".cube");

  load(kOutputsPatch);
  std::string const reason = ok("canBakeLut")->text;
  EXPECT_EQ(reason, "");  // the output is the inverted input; masks and exports are beside it
  load(patchDocument(node(1, "velto.io.fileinput") + "," +
                         node(2, "velto.filter.boxblur", R"("radius":{"t":"float","v":2})"),
                     link(1, 0, 2, 0)));
  EXPECT_TRUE(ok("canBakeLut")->text.starts_with("nicht backbar: "));
  EXPECT_TRUE(errorOf("bakeLut", {host_.number(2), host_.number(0)}).starts_with("bakeLut: nicht backbar: "));
  load(patchDocument(node(2, "velto.filter.invert")));
  EXPECT_EQ(ok("canBakeLut")->text, "Kein velto.io.fileinput im geladenen Patch gefunden");
}

TEST_F(OutputFunctionsTest, HostMaskIsSetAndCleared) {
  load(identityPatch());
  std::vector<FakeValue*> args = imageArgs(pixelBytes(3 * 2 * 3), 3, 2, 3, 8);
  EXPECT_EQ(ok("setHostMask", args)->kind, FakeValue::Kind::Undefined);
  ASSERT_NE(addonState().patch->hostMask, nullptr);
  EXPECT_EQ(addonState().patch->hostMask->desc.width, 3);
  EXPECT_EQ(ok("clearHostMask")->kind, FakeValue::Kind::Undefined);
  EXPECT_EQ(addonState().patch->hostMask, nullptr);

  struct Bad {
    std::vector<FakeValue*> args;
    std::string error;
  };
  std::vector<FakeValue*> badWidth = imageArgs(pixelBytes(12), 2, 2, 3, 8);
  badWidth[1] = host_.string("2");
  badWidth.push_back(host_.string("Unbekannt"));
  std::vector<FakeValue*> unknownProfile = imageArgs(pixelBytes(12), 2, 2, 3, 8);
  unknownProfile.push_back(host_.string("Unbekannt"));
  std::vector<FakeValue*> notBuffer = imageArgs(pixelBytes(12), 2, 2, 3, 8);
  notBuffer[0] = host_.string("pixels");
  for (Bad const& c :
       {Bad{{host_.arrayBuffer({1}), host_.number(1), host_.number(1), host_.number(3)},
            "setHostMask(buffer, width, height, channels, depth, profileName?): missing argument"},
        Bad{notBuffer, "setHostMask: first argument must be an ArrayBuffer"},
        // The width is read before the profile name.
        Bad{badWidth, "Argument 'width' ist keine Zahl (undefined/null/String?)."},
        Bad{unknownProfile, "unsupported profile: Unbekannt"},
        Bad{imageArgs(pixelBytes(11), 2, 2, 3, 8),
            "setHostMask: mask->data_size passt nicht zu width*height*channels*(depth/8) (erwartet 12, erhalten 11)"}}) {
    EXPECT_EQ(errorOf("setHostMask", c.args), c.error);
  }
  EXPECT_EQ(addonState().patch->hostMask, nullptr);
}

TEST_F(OutputFunctionsTest, ContainerReadNeedsNoPatch) {
  velto::testing::TempFolder const folder("addon_container");
  std::string const missing = (folder.path() / "none.png").string();
  EXPECT_EQ(ok("containerRead", {host_.string(missing)})->text,
            R"({"isContainer":false,"originalHash":"0","originalPage":null,"originalScale":1.0,"patchJson":null,)"
            R"("sourceNodeId":"0","version":""})");
  EXPECT_EQ(errorOf("containerRead", {host_.number(1)}),
            "UXP addon API call failed: uxp_addon_get_value_string_utf8 (length probe)");
}

TEST_F(OutputFunctionsTest, LoadImagePageDecodesWithItsDefaults) {
  velto::testing::TempFolder const folder("addon_page");
  std::string const path = (folder.path() / "page.png").string();
  std::vector<std::uint8_t> const rgb = pixelBytes(3 * 2 * 3);
  ASSERT_NE(stbi_write_png(path.c_str(), 3, 2, 3, rgb.data(), 3 * 3), 0);

  FakeValue* image = ok("loadImagePage", {host_.string(path), host_.number(1)});
  ASSERT_NE(image, nullptr);
  std::vector<std::string> names;
  for (auto const& [name, value] : image->members) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"width", "height", "channels", "depth", "data"}));
  EXPECT_EQ(FakeHost::get(image, "channels")->number, 4.0);
  EXPECT_EQ(FakeHost::get(image, "depth")->number, 16.0);
  EXPECT_EQ(FakeHost::get(image, "data")->bytes.size(), 3u * 2 * 4 * 2);

  // Eight bits come back as written.
  FakeValue* eight = ok("loadImagePage", {host_.string(path), host_.number(1), host_.number(3), host_.number(8)});
  EXPECT_EQ(FakeHost::get(eight, "data")->bytes, rgb);

  struct Bad {
    std::vector<FakeValue*> args;
    std::string error;
  };
  for (Bad const& c :
       {Bad{{host_.string(path)}, "loadImagePage(path, page, channels?, depth?): missing argument"},
        Bad{{host_.string(path), host_.number(0)},
            "loadImagePage: path/out darf nicht NULL sein, page muss >= 1 sein"},
        Bad{{host_.string(path), host_.number(1), host_.number(2)},
            "loadImagePage: req_channels muss 3|4, req_depth muss 8|16 sein"},
        Bad{{host_.string(path), host_.number(1), host_.undefined()},
            "Argument 'channels' ist keine Zahl (undefined/null/String?)."},
        Bad{{host_.string(path), host_.string("1")}, "Argument 'page' ist keine Zahl (undefined/null/String?)."}}) {
    EXPECT_EQ(errorOf("loadImagePage", c.args), c.error);
  }
  std::string const missing = errorOf("loadImagePage", {host_.string(path + ".none"), host_.number(1)});
  EXPECT_TRUE(missing.starts_with("loadImagePage: ")) << missing;
  EXPECT_GT(missing.size(), std::string("loadImagePage: ").size());
}

}  // namespace
}  // namespace velto::uxpaddon
