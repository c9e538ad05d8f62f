// The add-on binding driven from a fake host: entry points, the host table,
// the body frame's error paths, argument conversion and the background job.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi/patch.h"
#include "capi/processing.h"
#include "tests/capi/capi_test_nodes.h"
#include "tests/support/address_space.h"
#include "tests/support/fifo.h"
#include "tests/support/temp_folder.h"
#include "tests/uxpaddon/addon_fixture.h"
#include "tests/uxpaddon/fake_host.h"
#include "uxpaddon/addon_entry.h"
#include "uxpaddon/addon_state.h"
#include "uxpaddon/convert.h"

namespace velto::uxpaddon {
namespace {

// Positions of the entries the binding calls, as the host lays out its table.
TEST(HostApiTest, UsedEntriesSitAtTheirPositions) {
  // 97 pointers of 8 bytes on a 64-bit platform. An entry added to or dropped from the struct
  // changes this even if it lies behind the ones listed below.
  EXPECT_EQ(sizeof(uxp_addon_host_api), 776u);
  // position is the zero-based index of the entry in a table made of pointers only.
  struct Entry {
    std::size_t offset;
    std::size_t position;
  };
  // An entry at the wrong place would make the binding call a different host function. For
  // example, get_element at position 47 has to sit at byte 376. The same positions are what
  // failEntry takes in the tests below: 30 is the string read, 5 the property write.
  Entry const entries[] = {
      {offsetof(uxp_addon_host_api, create_int32), 0},
      {offsetof(uxp_addon_host_api, get_cb_info), 1},
      {offsetof(uxp_addon_host_api, throw_error), 2},
      {offsetof(uxp_addon_host_api, create_function), 4},
      {offsetof(uxp_addon_host_api, set_named_property), 5},
      {offsetof(uxp_addon_host_api, get_undefined), 7},
      {offsetof(uxp_addon_host_api, create_object), 11},
      {offsetof(uxp_addon_host_api, create_string_utf8), 18},
      {offsetof(uxp_addon_host_api, type_of), 24},
      {offsetof(uxp_addon_host_api, get_value_double), 25},
      {offsetof(uxp_addon_host_api, get_value_bool), 28},
      {offsetof(uxp_addon_host_api, get_value_string_utf8), 30},
      {offsetof(uxp_addon_host_api, get_property_names), 37},
      {offsetof(uxp_addon_host_api, get_named_property), 44},
      {offsetof(uxp_addon_host_api, get_element), 47},
      {offsetof(uxp_addon_host_api, is_array), 50},
      {offsetof(uxp_addon_host_api, get_array_length), 51},
      {offsetof(uxp_addon_host_api, is_arraybuffer), 78},
      {offsetof(uxp_addon_host_api, create_arraybuffer), 79},
      {offsetof(uxp_addon_host_api, get_arraybuffer_info), 81},
  };
  for (Entry const& e : entries) EXPECT_EQ(e.offset, e.position * sizeof(void*)) << e.position;
}

TEST_F(AddonTest, InitRegistersTheFunctionsInOrderAndVersionNeedsNoPatch) {
  std::vector<std::string> names;
  // The members keep the order in which they were set, so the comparison below checks the
  // registration order and not just the set of names.
  for (auto const& [name, value] : exports_->members) {
    names.push_back(name);
    EXPECT_EQ(value->kind, FakeValue::Kind::Function);
    // The fake function carries the name it was created with, which must equal the property name
    // it is stored under.
    EXPECT_EQ(value->text, name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "version",     "loadPatch",      "loadPatchFile", "uiJson",         "setParam",
                       "paramsJson",  "process",        "processWithIcc", "processCancel", "processStart",
                       "processTake", "status",         "missingModelsJson", "pipetteJson", "nodeStatusJson",
                       "outputsJson", "requestOutputs", "getMask",       "getExport",      "canBakeLut",
                       "bakeLut",     "setHostMask",    "clearHostMask", "setSource",      "preview",
                       "clearSource", "containerRead",  "loadImagePage"}));
  // Init runs outside a function call, so its errors are gathered separately by the fake host.
  EXPECT_TRUE(host_.raisedOutsideCalls().empty());
  // Asked twice with no patch loaded: the answer depends on neither a patch nor an earlier call.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ok("version")->text, "velto-core 1.0.0");
}

TEST_F(AddonTest, TheTableIsCopiedAtEveryInit) {
  // A change to the host's table after init does not reach the binding...
  auto const original = host_.api().create_string_utf8;
  // Only the host's table is emptied here; the binding still works from the copy made at the last
  // init.
  host_.api().create_string_utf8 = nullptr;
  EXPECT_EQ(ok("version")->text, "velto-core 1.0.0");
  // ...until the next init copies it again; the context stays.
  velto_context* const context = addonState().context;
  // Each init fills a new exports object, so the fixture's pointer has to follow.
  exports_ = host_.init();
  EXPECT_EQ(addonState().context, context);
  // An empty entry is reported as a failed call under its name instead of being jumped to.
  EXPECT_EQ(errorOf("version"), "UXP addon API call failed: uxp_addon_create_string_utf8");
  // Restoring the host's table is not enough; it takes another init to bring the entry back into
  // the binding's copy.
  host_.api().create_string_utf8 = original;
  exports_ = host_.init();
  EXPECT_EQ(ok("version")->text, "velto-core 1.0.0");
}

TEST_F(AddonTest, RegistrationFailuresAreRaisedAndInitGoesOn) {
  FakeHost other;
  // The arguments are the table position, the successful calls to let through first, and the
  // number of failures after that. Position 4 creates functions, so version is made and loadPatch
  // is not.
  other.failEntry(4, 1, 1);  // the second function cannot be made
  FakeValue* exports = other.init();
  ASSERT_NE(exports, nullptr);
  // Exactly one error: the failure of one function must not stop or disturb the registration of
  // the others.
  EXPECT_EQ(other.raisedOutsideCalls(), std::vector<std::string>{"Unable to wrap native function"});
  EXPECT_EQ(FakeHost::get(exports, "loadPatch"), nullptr);
  EXPECT_NE(FakeHost::get(exports, "status"), nullptr);

  FakeHost third;
  // Without further arguments the entry keeps failing. Here the functions can be created but not
  // one can be attached to the exports.
  third.failEntry(5);
  exports = third.init();
  ASSERT_NE(exports, nullptr);
  EXPECT_TRUE(exports->members.empty());
  // One error for each registered function. The number 28 has to follow the list of names in the
  // registration test.
  EXPECT_EQ(third.raisedOutsideCalls(), std::vector<std::string>(28, "Unable to populate exports"));
  // The binding now holds the table copied from the third host, which is destroyed at the end of
  // this test. Another init from the fixture's host lets later calls and the teardown reach a
  // living one.
  exports_ = host_.init();
}

TEST_F(AddonTest, HostEntryFailuresNameTheEntry) {
  // A number is not converted to a string; the host's refusal of the first string read becomes the
  // error.
  EXPECT_EQ(errorOf("loadPatch", {host_.number(42)}),
            "UXP addon API call failed: uxp_addon_get_value_string_utf8 (length probe)");
  // An explicit undefined counts as a given argument and so fails in the string read, unlike the
  // call without arguments below.
  EXPECT_EQ(errorOf("loadPatch", {host_.undefined()}),
            "UXP addon API call failed: uxp_addon_get_value_string_utf8 (length probe)");
  EXPECT_EQ(errorOf("loadPatch"), "loadPatch(patchJson): missing argument");

  // Strings are read in two calls of the same entry, first for the length and then for the bytes.
  // Letting one call pass reaches the second.
  host_.failEntry(30, 1);  // the length probe works, the copy fails
  EXPECT_EQ(errorOf("loadPatch", {host_.string(identityPatch())}),
            "UXP addon API call failed: uxp_addon_get_value_string_utf8 (copy)");
  // Failures stay armed until cleared, so they are reset before the next entry is chosen;
  // otherwise two entries would fail at once.
  host_.clearFailures();
  host_.failEntry(1);
  EXPECT_EQ(errorOf("loadPatch", {host_.string(identityPatch())}), "UXP addon API call failed: uxp_addon_get_cb_info");
  host_.clearFailures();
  // processCancel hands back undefined, so even a function without arguments or a result can fail
  // on the host's side.
  host_.failEntry(7);
  EXPECT_EQ(errorOf("processCancel"), "UXP addon API call failed: uxp_addon_get_undefined");
}

TEST_F(AddonTest, GuardsAndTheIdleStatusWithoutAPatch) {
  EXPECT_EQ(errorOf("process", imageArgs(pixelBytes(12), 2, 2, 3, 8)), kNoPatch);
  // Called without arguments, yet the error is about the patch: that guard runs before the
  // arguments are counted.
  EXPECT_EQ(errorOf("processWithIcc"), kNoPatch);
  EXPECT_EQ(errorOf("processStart"), kNoPatch);
  // Taking a result depends on a job and not on a patch, hence the other message.
  EXPECT_EQ(errorOf("processTake"), kNoJob);
  for (char const* guarded : {"uiJson", "setParam", "paramsJson", "pipetteJson", "nodeStatusJson"}) {
    EXPECT_EQ(errorOf(guarded), kNoPatch) << guarded;
  }
  // Cancelling with nothing to cancel is no error, so a panel may call it at any time.
  EXPECT_EQ(ok("processCancel")->kind, FakeValue::Kind::Undefined);
  // Without a patch the status is still a complete object with idle values, so a poller needs no
  // special case. The keys come in alphabetical order.
  EXPECT_EQ(statusText(), R"({"cancellable":false,"nodeId":0,"nodeName":"","phase":"idle","progress":0.0,"runId":0})");
}

TEST_F(AddonTest, ArgInt32KeepsToInt32AndTruncates) {
  uxp_addon_env const env = host_.env();
  struct Case {
    double value;
    std::int32_t expected;
  };
  // Both ends of the int32 range are still accepted. Fractions are cut toward zero, so -3.9
  // becomes -3 and not -4.
  for (Case const c : {Case{-2147483648.0, std::numeric_limits<std::int32_t>::min()},
                       Case{2147483647.0, std::numeric_limits<std::int32_t>::max()}, Case{3.9, 3},
                       Case{-3.9, -3}, Case{0.0, 0}}) {
    EXPECT_EQ(argInt32(env, FakeHost::handle(host_.number(c.value)), "width"), c.expected) << c.value;
  }
  // The literal is split because the e that follows would otherwise be read as one more hex digit
  // of the escape.
  std::string const outside = "Argument 'width' liegt au\xC3\x9F" "erhalb int32.";
  // The first two lie one step beyond each end. The range has to be checked on the double, since
  // converting such a value, NaN or infinity to an int is undefined in C++.
  for (double const bad : {2147483648.0, -2147483649.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(thrownText([&] { argInt32(env, FakeHost::handle(host_.number(bad)), "width"); }), outside) << bad;
  }
  // Nothing is coerced the way JavaScript would do it: "3" is refused and null does not become 0.
  for (FakeValue* notNumber : {host_.string("3"), host_.undefined(), host_.null()}) {
    EXPECT_EQ(thrownText([&] { argInt32(env, FakeHost::handle(notNumber), "depth"); }),
              "Argument 'depth' ist keine Zahl (undefined/null/String?).");
  }
}

TEST_F(AddonTest, ArgNodeIdReadsNumbersAndDecimalStrings) {
  uxp_addon_env const env = host_.env();
  struct Good {
    FakeValue* value;
    std::uint64_t expected;
  };
  // Numbers are cut to whole ones and negative ones become 0, while leading zeros in a string are
  // fine. 18446744073709549568 is 2^64 - 2048, the largest double below 2^64, so the highest id,
  // 2^64 - 1, can only be passed as a string.
  for (Good const c : {Good{host_.number(12.9), 12}, Good{host_.number(-5), 0}, Good{host_.string("007"), 7},
                       Good{host_.number(18446744073709549568.0), 18446744073709549568ull},
                       Good{host_.string("18446744073709551615"), 18446744073709551615ull}}) {
    EXPECT_EQ(argNodeId(env, FakeHost::handle(c.value)), c.expected);
  }
  struct Bad {
    FakeValue* value;
    char const* message;
  };
  double const inf = std::numeric_limits<double>::infinity();
  // A string must consist of digits only, so blanks, signs and trailing letters are refused and
  // the text is quoted back. Numbers that are not finite, or are 2^64 and more, get the same
  // message. A boolean is neither kind and has its own.
  for (Bad const c : {Bad{host_.string(""), "nodeId '' ist keine Ganzzahl."},
                      Bad{host_.string("12a"), "nodeId '12a' ist keine Ganzzahl."},
                      Bad{host_.string(" 12"), "nodeId ' 12' ist keine Ganzzahl."},
                      Bad{host_.string("-3"), "nodeId '-3' ist keine Ganzzahl."},
                      Bad{host_.number(std::nan("")), "nodeId 'nan' ist keine Ganzzahl."},
                      Bad{host_.number(inf), "nodeId 'inf' ist keine Ganzzahl."},
                      Bad{host_.number(-inf), "nodeId '-inf' ist keine Ganzzahl."},
                      Bad{host_.number(18446744073709551616.0), "nodeId '18446744073709551616' ist keine Ganzzahl."},
                      Bad{host_.boolean(true), "nodeId ist weder Zahl noch numerischer String."}}) {
    EXPECT_EQ(thrownText([&] { argNodeId(env, FakeHost::handle(c.value)); }), c.message);
  }
  // 2^64 as a string passes the digit check and fails only in the conversion, so it surfaces as
  // std::out_of_range and not with the message used above.
  EXPECT_THROW(argNodeId(env, FakeHost::handle(host_.string("18446744073709551616"))), std::out_of_range);
}

TEST(ProfileNameTest, NamesAreExactAndCaseSensitive) {
  // The kinds are compared as plain numbers, so renumbering the constants would be noticed here.
  EXPECT_EQ(profileKindFromName("sRGB IEC61966-2.1"), 0);
  EXPECT_EQ(profileKindFromName("Adobe RGB (1998)"), 1);
  EXPECT_EQ(profileKindFromName("Display P3"), 2);
  EXPECT_EQ(profileKindFromName("ProPhoto RGB"), 3);
  // One letter in another case is enough to be refused; there is no fallback to a default profile.
  EXPECT_EQ(thrownText([] { profileKindFromName("srgb IEC61966-2.1"); }), "unsupported profile: srgb IEC61966-2.1");
}

TEST_F(AddonTest, JsToJsonWritesNumbersAsFloatsAndSortsMembers) {
  FakeValue* object = host_.object();
  // The members are set in the order b, a, c, while the result has them sorted by name.
  host_.set(object, "b",
            host_.array({host_.number(1), host_.boolean(true), host_.null(), host_.string("s\xC3\xBC")}));
  host_.set(object, "a", host_.undefined());
  host_.set(object, "c", host_.symbol());
  // The host knows only doubles, so 1 is written as 1.0. undefined and a symbol both turn into
  // null instead of vanishing. The last dump argument keeps the umlaut as UTF-8 instead of
  // escaping it.
  EXPECT_EQ(jsToJson(host_.env(), FakeHost::handle(object)).dump(-1, ' ', false),
            "{\"a\":null,\"b\":[1.0,true,null,\"s\xC3\xBC\"],\"c\":null}");
}

TEST_F(AddonTest, JsToJsonStopsAtItsDepthLimit) {
  // Wraps a number in the given number of one-element arrays, so that levels counts containers and
  // the innermost value is not counted.
  auto nested = [&](int levels) {
    FakeValue* value = host_.number(1);
    for (int i = 0; i < levels; ++i) value = host_.array({value});
    return FakeHost::handle(value);
  };
  // The limit itself is still allowed; one more level throws. Both sides are checked so that the
  // limit cannot shift by one.
  EXPECT_NO_THROW(jsToJson(host_.env(), nested(kMaxJsonDepth)));
  EXPECT_THROW(jsToJson(host_.env(), nested(kMaxJsonDepth + 1)), std::runtime_error);

  // An object that contains itself has no end. The depth limit is what stops the recursion before
  // the stack runs out.
  FakeValue* self = host_.object();
  host_.set(self, "self", self);
  EXPECT_EQ(thrownText([&] { jsToJson(host_.env(), FakeHost::handle(self)); }),
            "Wert ist zu tief verschachtelt (mehr als 64 Ebenen).");
}

TEST_F(AddonTest, JsToJsonNamesThePropertyNameEntries) {
  FakeValue* object = host_.object();
  host_.set(object, "a", host_.number(1));
  // The property names arrive from the host as an array, so reading an object goes through the
  // length entry at 51 and the element entry at 47. Each failure names the entry and adds that it
  // was about property names.
  host_.failEntry(51);
  EXPECT_EQ(thrownText<AddonApiError>([&] { jsToJson(host_.env(), FakeHost::handle(object)); }),
            "UXP addon API call failed: uxp_addon_get_array_length (property names)");
  host_.clearFailures();
  host_.failEntry(47);
  EXPECT_EQ(thrownText<AddonApiError>([&] { jsToJson(host_.env(), FakeHost::handle(object)); }),
            "UXP addon API call failed: uxp_addon_get_element (property name)");
}

TEST(DependencyScanTest, CollectsStringTypeIdsInOrder) {
  // Text that does not parse, dependencies that are no array and a root that is no object give an
  // empty list instead of an exception.
  EXPECT_TRUE(collectDependencyTypeIds("not json").empty());
  EXPECT_TRUE(collectDependencyTypeIds(R"({"dependencies":{}})").empty());
  EXPECT_TRUE(collectDependencyTypeIds("[1,2]").empty());
  // Entries that are no objects or whose typeId is no string are skipped, the rest keep their
  // order, and duplicates are not removed.
  EXPECT_EQ(collectDependencyTypeIds(
                R"({"dependencies":[{"typeId":"velto.ai.depth"},{"typeId":7},"velto.ai.x",{"typeId":"velto.ai.depth"}]})"),
            (std::vector<std::string>{"velto.ai.depth", "velto.ai.depth"}));
}

TEST_F(AddonTest, ImageObjectsCopyThePixelsAndReleaseThemOnlyWhenComplete) {
  // A zeroed image has a null data pointer and size 0, and still has to give a complete object
  // with an empty buffer.
  velto_image empty{};
  FakeValue* object = FakeHost::value(makeImageObject(host_.env(), empty));
  ASSERT_NE(object, nullptr);
  std::vector<std::string> names;
  for (auto const& [name, value] : object->members) names.push_back(name);
  // The panel-side shape of an image; data is set last, after the dimensions.
  EXPECT_EQ(names, (std::vector<std::string>{"width", "height", "channels", "depth", "data"}));
  EXPECT_TRUE(FakeHost::get(object, "data")->bytes.empty());

  velto_image image{};
  image.width = 1;
  image.height = 2;
  image.channels = 3;
  image.depth = 8;
  image.data_size = 6;
  // Allocated with malloc because the pixels are handed over: makeImageObject releases them once
  // the object is complete.
  image.data = static_cast<std::uint8_t*>(std::malloc(6));
  std::memcpy(image.data, "abcdef", 6);
  // Two property writes pass and the third fails, which breaks off with a half-built object.
  host_.failEntry(5, 2);  // width and height are set, channels fails
  EXPECT_THROW(makeImageObject(host_.env(), image), AddonApiError);
  // After the exception the caller still owns the pixels, so it can free them or, as here, try
  // again with the same image.
  ASSERT_NE(image.data, nullptr);  // still the image's
  host_.clearFailures();
  object = FakeHost::value(makeImageObject(host_.env(), image));
  // Pointer and size are reset after the release, so freeing the image once more does no damage.
  EXPECT_EQ(image.data, nullptr);
  EXPECT_EQ(image.data_size, 0u);
  EXPECT_EQ(FakeHost::get(object, "height")->number, 2.0);
  EXPECT_EQ(FakeHost::get(object, "data")->bytes, (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'}));
}

TEST_F(AddonTest, ProcessReturnsTheHostImageThroughAnIdentityPatch) {
  load(identityPatch());
  std::vector<std::uint8_t> const bytes = pixelBytes(5 * 3 * 4);
  // 5 x 3 with four channels at 8 bits takes 60 bytes, and the identity patch must return them
  // unchanged, alpha included.
  FakeValue* image = ok("process", imageArgs(bytes, 5, 3, 4, 8));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(FakeHost::get(image, "width")->number, 5.0);
  EXPECT_EQ(FakeHost::get(image, "channels")->number, 4.0);
  EXPECT_EQ(FakeHost::get(image, "data")->bytes, bytes);

  // Naming the sRGB profile explicitly must give the same bytes as leaving the name out.
  std::vector<FakeValue*> named = imageArgs(bytes, 5, 3, 4, 8);
  named.push_back(host_.string("sRGB IEC61966-2.1"));
  EXPECT_EQ(FakeHost::get(ok("process", named), "data")->bytes, bytes);
}

TEST_F(AddonTest, ProcessArgumentErrors) {
  load(identityPatch());
  // The argument count is checked before the contents, so the empty buffer plays no part.
  EXPECT_EQ(errorOf("process", {host_.arrayBuffer({}), host_.number(1)}),
            "process(buffer, width, height, channels, depth, profileName?): missing argument");
  // The profile name is checked before the buffer.
  std::vector<FakeValue*> args = {host_.number(0), host_.number(1), host_.number(1), host_.number(3),
                                  host_.number(8), host_.string("sRGB")};
  // Two arguments are wrong, the buffer and the profile name. The message shows which one is
  // looked at first; without the name, the buffer error appears.
  EXPECT_EQ(errorOf("process", args), "unsupported profile: sRGB");
  args.pop_back();
  EXPECT_EQ(errorOf("process", args), "process: first argument must be an ArrayBuffer");
  std::vector<FakeValue*> icc = imageArgs(pixelBytes(3), 1, 1, 3, 8);
  // Five arguments suffice for process, but here the profile buffer is required.
  EXPECT_EQ(errorOf("processWithIcc", icc),
            "processWithIcc(buffer, width, height, channels, depth, iccArrayBuffer): missing argument");
  icc.push_back(host_.string("icc"));
  EXPECT_EQ(errorOf("processWithIcc", icc),
            "processWithIcc: sixth argument must be an ArrayBuffer (ICC profile bytes)");
  // Ten bytes cannot be an ICC profile, whose header alone takes 128, so this passes the argument
  // checks and fails in the C API.
  icc.back() = host_.arrayBuffer(pixelBytes(10));
  std::string const iccError = errorOf("processWithIcc", icc);
  // rfind with position 0 tests for a prefix. Even processWithIcc reports C API failures as
  // "process: ", so both share one prefix.
  EXPECT_EQ(iccError.rfind("process: ", 0), 0u) << iccError;
  // A C API failure carries the function's prefix.
  std::string const sizeError = errorOf("process", imageArgs(pixelBytes(5), 2, 2, 3, 8));
  EXPECT_EQ(sizeError.rfind("process: ", 0), 0u) << sizeError;
}

TEST_F(AddonTest, FailedLoadKeepsTheCurrentPatch) {
  load(identityPatch());
  // Kept to compare by pointer: a failed load must leave the very same patch in place, not an
  // equal one.
  velto_patch* const current = addonState().patch;
  std::string const error = errorOf("loadPatch", {host_.string("{\"format\":\"other\"}")});
  EXPECT_EQ(error.rfind("loadPatch: ", 0), 0u) << error;
  EXPECT_EQ(addonState().patch, current);
  std::vector<std::uint8_t> const bytes = pixelBytes(2 * 2 * 3);
  // The patch must also still work after the failed load, not just still be there.
  EXPECT_EQ(FakeHost::get(ok("process", imageArgs(bytes, 2, 2, 3, 8)), "data")->bytes, bytes);
}

TEST_F(AddonTest, LoadReplacesThePatchAndItsDependencyList) {
  std::string withDependency = identityPatch();
  // 17 is the length of the empty dependencies member, so exactly that piece of the document is
  // replaced.
  withDependency.replace(withDependency.find("\"dependencies\":[]"), 17,
                         R"("dependencies":[{"typeId":"velto.io.fileinput","version":"0.2.0"}])");
  load(withDependency);
  EXPECT_EQ(addonState().dependencyTypeIds, std::vector<std::string>{"velto.io.fileinput"});
  // Set directly, without a preview or a request, only to see that the next load clears it. Node
  // ids of an old patch mean nothing in a new one.
  addonState().requestedOutputs = {5};
  load(identityPatch());
  EXPECT_TRUE(addonState().dependencyTypeIds.empty());
  EXPECT_TRUE(addonState().requestedOutputs.empty());
}

TEST_F(AddonTest, LoadPatchFileReadsTheFileOrNamesThePath) {
  velto::testing::TempFolder const scratch("addon");
  std::filesystem::path const& folder = scratch.path();
  std::string const missing = (folder / "missing.velto").string();
  // The path is part of the message, so a panel can show which file was meant.
  EXPECT_EQ(errorOf("loadPatchFile", {host_.string(missing)}), "loadPatchFile: Datei nicht lesbar: " + missing);
  EXPECT_EQ(errorOf("loadPatchFile"), "loadPatchFile(path): missing argument");
  // Called on the host's thread: a read that waited on the FIFO would run
  // into the test's time limit.
  velto::testing::TestFifo const fifo(folder / "fifo.velto");
  // A pipe without a writer, a folder and an endless device can all be named like files. Each must
  // be refused at once with the same message as a file that does not exist.
  for (std::string const& path : {fifo.string(), folder.string(), std::string("/dev/zero")}) {
    EXPECT_EQ(errorOf("loadPatchFile", {host_.string(path)}), "loadPatchFile: Datei nicht lesbar: " + path);
  }

  std::ofstream(folder / "identity.velto") << identityPatch();
  ok("loadPatchFile", {host_.string((folder / "identity.velto").string())});
  velto_patch* const first = addonState().patch;
  ASSERT_NE(first, nullptr);
  // The document is kept word for word as it stood in the file.
  EXPECT_EQ(*first->document, identityPatch());

  // A bare file name is read from the working folder, with no base folder.
  std::filesystem::path const before = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  FakeHost::CallResult const bare = call("loadPatchFile", {host_.string("identity.velto")});
  // The working folder belongs to the whole process, so it is put back before the checks, whatever
  // the result. That is also why call is used here and not ok.
  std::filesystem::current_path(before);
  EXPECT_FALSE(bare.error) << *bare.error;
  EXPECT_NE(addonState().patch, first);
}

TEST_F(AddonTest, LoadPatchFileResolvesSubPatchesInTheFilesFolder) {
  velto::testing::TempFolder const scratch("addon_subpatch");
  std::filesystem::path const& folder = scratch.path();
  // The inner patch joins its input straight to its output, so the outer one acts as an identity
  // if it was resolved.
  std::ofstream(folder / "inner.velto")
      << patchDocument(node(1, "velto.struct.patchinput", R"("name":{"t":"string","v":"image"})") + "," +
                           node(2, "velto.struct.patchoutput", R"("name":{"t":"string","v":"result"})"),
                       link(1, 0, 2, 0));
  // The sub-patch is named without a folder, so it can be found only relative to the folder of
  // outer.velto.
  std::ofstream(folder / "outer.velto")
      << patchDocument(node(1, "velto.io.fileinput") + "," +
                           node(2, "velto.struct.subpatch", R"("patchFile":{"t":"string","v":"inner.velto"})"),
                       link(1, 0, 2, 0));
  ok("loadPatchFile", {host_.string((folder / "outer.velto").string())});
  std::vector<std::uint8_t> const bytes = pixelBytes(2 * 2 * 3);
  EXPECT_EQ(FakeHost::get(ok("process", imageArgs(bytes, 2, 2, 3, 8)), "data")->bytes, bytes);

  // Given by its bare name, the file has no folder part and so no base folder:
  // the sub-patch file is not looked for in the working folder.
  std::filesystem::path const before = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  std::string const bare = errorOf("loadPatchFile", {host_.string("outer.velto")});
  std::filesystem::current_path(before);
  // Only the beginning is compared, up to the colon; what follows describes the particular
  // failure.
  EXPECT_EQ(bare.rfind("loadPatchFile: Sub-Patch nicht aufl\xC3\xB6sbar:", 0), 0u) << bare;
}

TEST_F(AddonTest, BackgroundJobRunsPollsAndHandsOverItsResultOnce) {
  load(identityPatch());
  // 6 x 4 pixels of three 16-bit samples take 144 bytes.
  std::vector<std::uint8_t> const bytes = pixelBytes(6 * 4 * 3 * 2);
  FakeValue* buffer = host_.arrayBuffer(bytes);
  std::vector<FakeValue*> args = {buffer, host_.number(6), host_.number(4), host_.number(3), host_.number(16)};
  EXPECT_EQ(ok("processStart", args)->kind, FakeValue::Kind::Undefined);
  // The job has its own copy of the pixels.
  std::fill(buffer->bytes.begin(), buffer->bytes.end(), 0);

  FakeValue* image = nullptr;
  // While the job runs, processTake returns undefined, and the object once it is done. Polling
  // therefore has to look at the kind and not just at null.
  ASSERT_TRUE(eventually([&] {
    image = ok("processTake");
    return image != nullptr && image->kind == FakeValue::Kind::Object;
  }));
  EXPECT_EQ(FakeHost::get(image, "depth")->number, 16.0);
  // The original bytes come back although the host's buffer has been zeroed since the start.
  EXPECT_EQ(FakeHost::get(image, "data")->bytes, bytes);
  // Taking the result also ends the job, so a second take finds none.
  EXPECT_EQ(errorOf("processTake"), kNoJob);
  // The status outlives the job: it keeps the last run's phase and number after the result was
  // taken.
  nlohmann::json const s = status();
  EXPECT_EQ(s["phase"], "done");
  EXPECT_EQ(s["progress"], 1.0);
  EXPECT_EQ(s["runId"], 1);
}

TEST_F(AddonTest, BusyWhileTheJobRunsAndCancelEndsIt) {
  load(waitPatch());
  ok("processStart", imageArgs(pixelBytes(4 * 4 * 4), 4, 4, 4, 8));
  // Waits until the run is inside the blocking node. Right after the start the status might still
  // describe the time before the run.
  waitForNode("Warten");
  nlohmann::json s = status();
  EXPECT_EQ(s["phase"], "computing");
  EXPECT_EQ(s["cancellable"], true);
  EXPECT_NE(s["nodeId"], 0);

  // The patch is in use by the job's thread, so functions that read or change it are turned away
  // instead of waiting on the host's thread.
  EXPECT_EQ(errorOf("process", imageArgs(pixelBytes(12), 2, 2, 3, 8)), kBusy);
  EXPECT_EQ(errorOf("processStart", imageArgs(pixelBytes(12), 2, 2, 3, 8)), kBusy);
  EXPECT_EQ(errorOf("loadPatch", {host_.string(identityPatch())}), kBusy);
  // The path does not exist, yet the error is about the job: the busy check comes before the file
  // is opened.
  EXPECT_EQ(errorOf("loadPatchFile", {host_.string("/nonexistent")}), kBusy);
  EXPECT_EQ(errorOf("uiJson"), kBusy);
  // Node 1 has no parameter x, but the busy check comes before the name is looked up.
  EXPECT_EQ(errorOf("setParam", {host_.number(1), host_.string("x"), host_.number(1)}), kBusy);
  EXPECT_EQ(errorOf("paramsJson"), kBusy);
  EXPECT_EQ(errorOf("pipetteJson", {host_.number(1), host_.string("x"), host_.string("[1,0,0]")}), kBusy);
  EXPECT_EQ(errorOf("nodeStatusJson", {host_.number(1)}), kBusy);
  // Polling twice shows that an early take neither consumes nor ends the job.
  EXPECT_EQ(ok("processTake")->kind, FakeValue::Kind::Undefined);
  EXPECT_EQ(ok("processTake")->kind, FakeValue::Kind::Undefined);

  // This only requests the end. The job's thread still has to notice it, hence the polling for the
  // outcome.
  ok("processCancel");
  std::string error;
  ASSERT_TRUE(eventually([&] {
    // Uses call because an error is the expected ending here; ok is for calls that should succeed.
    FakeHost::CallResult const r = call("processTake");
    if (r.error) error = *r.error;
    return r.error.has_value();
  }));
  EXPECT_EQ(error, "process: cancelled");
  s = status();
  EXPECT_EQ(s["phase"], "cancelled");
  // A cancelled run has no meaningful progress, so it is null and not the last value reached.
  EXPECT_TRUE(s["progress"].is_null());
  // State 0 means no job. Reporting the cancellation counts as taking the result, so the next take
  // finds nothing.
  EXPECT_EQ(addonState().job.state.load(), 0);
  EXPECT_EQ(errorOf("processTake"), kNoJob);
}

TEST_F(AddonTest, GuardedFunctionsRunOnceTheJobEndedAndANewStartDiscardsTheOldResult) {
  load(identityPatch());
  std::vector<std::uint8_t> const first = pixelBytes(3 * 3 * 3);
  ok("processStart", imageArgs(first, 3, 3, 3, 8));
  // State 2 means ended with the result not yet taken. Waiting for it without processTake leaves
  // that result in place for the next steps.
  ASSERT_TRUE(eventually([] { return addonState().job.state.load() == 2; }));
  std::vector<std::uint8_t> const other = pixelBytes(2 * 2 * 3);
  // A finished job no longer blocks the patch, even though its result is still waiting.
  EXPECT_EQ(FakeHost::get(ok("process", imageArgs(other, 2, 2, 3, 8)), "data")->bytes, other);

  // Differs from the first image in size and content, so the old result could not pass for the new
  // one.
  std::vector<std::uint8_t> second(4 * 4 * 3, 200);
  // Starting again drops the result nobody fetched; the next take must deliver this image only.
  ok("processStart", imageArgs(second, 4, 4, 3, 8));
  FakeValue* image = nullptr;
  ASSERT_TRUE(eventually([&] {
    image = ok("processTake");
    return image != nullptr && image->kind == FakeValue::Kind::Object;
  }));
  EXPECT_EQ(FakeHost::get(image, "data")->bytes, second);
}

TEST_F(AddonTest, AFailedRunIsReportedByProcessTake) {
  load(throwPatch());
  ok("processStart", imageArgs(pixelBytes(2 * 2 * 3), 2, 2, 3, 8));
  std::string error;
  ASSERT_TRUE(eventually([&] {
    // The start itself succeeds, because the node fails later on the job's thread. The error
    // therefore reaches the host through processTake.
    FakeHost::CallResult const r = call("processTake");
    if (r.error) error = *r.error;
    return r.error.has_value();
  }));
  EXPECT_EQ(error.rfind("process: ", 0), 0u);
  // The text thrown by the node is kept within the message, behind the usual prefix.
  EXPECT_NE(error.find("Knoten kaputt"), std::string::npos) << error;
  EXPECT_EQ(status()["phase"], "error");
  // A failed run must not leave a pixel buffer in the job.
  EXPECT_EQ(addonState().job.result.data, nullptr);
}

TEST_F(AddonTest, StartArgumentErrorsLeaveNoJob) {
  load(identityPatch());
  // The number of arguments is checked first, so the missing depth is reported and not the wrong
  // buffer.
  EXPECT_EQ(errorOf("processStart", {host_.number(1), host_.number(1), host_.number(1), host_.number(3)}),
            "processStart(buffer, width, height, channels, depth, profileName?): missing argument");
  EXPECT_EQ(errorOf("processStart", {host_.number(1), host_.number(1), host_.number(1), host_.number(3),
                                     host_.number(8)}),
            "processStart: first argument must be an ArrayBuffer");
  // Three bytes are right for 1 x 1 x 3; only the height, a string, is wrong and is not converted.
  EXPECT_EQ(errorOf("processStart", {host_.arrayBuffer({1, 2, 3}), host_.number(1), host_.string("1"),
                                     host_.number(3), host_.number(8)}),
            "Argument 'height' ist keine Zahl (undefined/null/String?).");
  // The arguments are read before the job is marked as running. Otherwise one bad call would make
  // the following ones fail as busy.
  EXPECT_EQ(addonState().job.state.load(), 0);
  EXPECT_EQ(errorOf("processTake"), kNoJob);
}

TEST_F(AddonTest, AThreadThatCannotStartLeavesNoRunningJob) {
  // A fresh child process: a forked one would inherit the stacks of earlier
  // job threads, which the thread library reuses without asking for memory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With the threadsafe style the child runs this test again from its beginning, so the patch is
  // loaded there before the memory limit is set.
  load(identityPatch());
  // In a child process whose address space has no room for another thread
  // stack, the start fails with the thread library's error text; the job must
  // not stay "running", so a second start fails the same way instead of
  // reporting busy.
  EXPECT_EXIT(
      {
        unsigned long long const vmKb = velto::testing::mappedAddressSpaceBytes() / 1024;
        // Room for half a default thread stack: what the call allocates on
        // its way, the sanitizer's own bookkeeping of a thread among it, fits;
        // the job thread's stack does not.
        pthread_attr_t defaults;
        std::size_t stackBytes = 0;
        if (::pthread_getattr_default_np(&defaults) == 0) {
          ::pthread_attr_getstacksize(&defaults, &stackBytes);
          ::pthread_attr_destroy(&defaults);
        }
        unsigned long long const roomKb = std::max<unsigned long long>(1024, stackBytes / 2048);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = (vmKb + roomKb) * 1024;
        bool good = vmKb != 0 && stackBytes != 0 && ::setrlimit(RLIMIT_AS, &limit) == 0;
        for (int i = 0; i < 2 && good; ++i) {
          // The arguments are valid, so the call gets as far as creating the thread.
          FakeHost::CallResult const r = call("processStart", imageArgs(pixelBytes(12), 2, 2, 3, 8));
          // Only the prefix is compared, since the rest is the system's own error text.
          good = r.error.has_value() && r.error->starts_with("thread constructor failed: ");
          // The state has to be back at 0 after the failure; the second round depends on it.
          good = good && addonState().job.state.load() == 0;
          // The expected output below looks for "start 1: ", which is printed only if the first
          // round went well and the second start was really tried.
          std::fprintf(stderr, "start %d: %s\n", i, r.error.value_or("started").c_str());
        }
        std::_Exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "start 1: ");
}

TEST_F(AddonTest, StatusCutsASplitCharacterAndReportsUnknownProgressAsNull) {
  load(identityPatch());
  velto_patch& patch = *addonState().patch;
  {
    // The fields are written under the same mutex the patch has for its status, as a run on
    // another thread would do it.
    std::lock_guard<std::mutex> lock(patch.statusMutex);
    patch.phase = VELTO_PHASE_PREPARING_MODEL;
    // A negative progress stands for unknown and is to appear as null.
    patch.progress = -1.0f;
    patch.cancellable = 1;
    patch.nodeId = 7;
    // 126 letters, one lead byte and the terminator fill 128 bytes, as when a longer name was cut
    // in the middle of a character.
    std::memset(patch.nodeName, 'a', 126);
    patch.nodeName[126] = '\xE2';  // the first of three bytes
    patch.nodeName[127] = '\0';
    patch.runId = 3;
  }
  // The lone lead byte is dropped and the letters stay. Left in, it would be invalid UTF-8, which
  // the JSON library refuses to write by default.
  EXPECT_EQ(statusText(), R"({"cancellable":true,"nodeId":7,"nodeName":")" + std::string(126, 'a') +
                              R"(","phase":"preparing-model","progress":null,"runId":3})");
  {
    std::lock_guard<std::mutex> lock(patch.statusMutex);
    // A complete two-byte character must survive, so the cut applies only to a broken end.
    std::strcpy(patch.nodeName, "Gr\xC3\xBC" "n");
    // A phase number without a name falls back to "idle" instead of failing. 0.25 is exact as a
    // float and so prints without extra digits.
    patch.phase = 99;
    patch.progress = 0.25f;
  }
  EXPECT_EQ(statusText(), "{\"cancellable\":true,\"nodeId\":7,\"nodeName\":\"Gr\xC3\xBCn\",\"phase\":\"idle\","
                          "\"progress\":0.25,\"runId\":3}");
}

// Three unconnected nodes, since parameters, pipette and node status need no image and no run. The
// document has no "ui" part, which the panel test adds by itself.
std::string const kPanelPatch =
    patchDocument(node(1, "velto.filter.levels") + "," + node(2, "velto.filter.maskbuilder") + "," +
                  node(3, "velto.color.slgrid"));

TEST_F(AddonTest, PanelFunctionsReportTheirArgumentAndCApiErrors) {
  load(kPanelPatch);
  // Each row is one call with its exact error text; the rows share the patch, and none of them
  // changes it.
  struct Case {
    char const* name;
    std::vector<FakeValue*> args;
    std::string error;
  };
  std::vector<Case> const cases = {
      {"setParam", {host_.number(1), host_.string("inBlack")}, "setParam(nodeId, name, value): missing argument"},
      {"setParam", {host_.number(99), host_.string("inBlack"), host_.number(0.5)}, "setParam: Unbekannter Node: 99"},
      {"setParam", {host_.number(1), host_.string("nope"), host_.number(0.5)}, "setParam: Unbekannter Parameter: nope"},
      {"setParam", {host_.number(1), host_.string("inBlack"), host_.string("0.5")},
       "setParam: erwartet eine Zahl (float)"},
      {"setParam", {host_.number(1), host_.string("inBlack"), host_.undefined()},
       "setParam: erwartet eine Zahl (float)"},
      {"pipetteJson", {host_.number(2), host_.string("q1Min")}, "pipetteJson(nodeId, param, rgbJson): missing argument"},
      {"pipetteJson", {host_.number(2), host_.string("q1Min"), host_.string("[1,0]")},
       "pipetteJson: rgbJson must be an array [r,g,b]"},
      {"pipetteJson", {host_.number(2), host_.string("q1Min"), host_.string("[1,0")},
       "pipetteJson: rgbJson must be an array [r,g,b]"},
      {"pipetteJson", {host_.number(2), host_.string("q1Min"), host_.string(R"({"r":1,"g":0,"b":0})")},
       "pipetteJson: rgbJson must be an array [r,g,b]"},
      {"pipetteJson", {host_.number(99), host_.string("q1Min"), host_.string("[1,0,0]")}, "pipetteJson: unknown node"},
      {"nodeStatusJson", {}, "nodeStatusJson(nodeId): missing argument"},
      {"nodeStatusJson", {host_.number(99)}, "nodeStatusJson: unknown node"},
  };
  // A wrong count, a wrong shape and even broken JSON all get the same message for rgbJson, so a
  // caller need not tell them apart.
  for (Case const& c : cases) EXPECT_EQ(errorOf(c.name, c.args), c.error) << c.name;
  // A string channel fails with the JSON library's type error.
  EXPECT_NE(errorOf("pipetteJson", {host_.number(2), host_.string("q1Min"), host_.string(R"(["1",0,0])")})
                .find("type_error"),
            std::string::npos);
}

TEST_F(AddonTest, SetParamParamsJsonAndUiJsonAgree) {
  load(kPanelPatch);
  // The node id is given as a string here and as a number below; both address the same node.
  EXPECT_EQ(ok("setParam", {host_.string("1"), host_.string("inBlack"), host_.number(0.25)})->kind,
            FakeValue::Kind::Undefined);
  // A value beyond the bounds is clamped on the way in.
  ok("setParam", {host_.number(1), host_.string("inWhite"), host_.number(7)});
  std::string const ui = ok("uiJson")->text;
  // The language argument is simply ignored when it is no string, and no error is raised.
  EXPECT_EQ(ui, ok("uiJson", {host_.number(5)})->text);  // a non-string language means German
  nlohmann::json const panel = nlohmann::json::parse(ui);
  EXPECT_EQ(panel["patchName"], "");
  // The language may change the texts but not the list of outputs.
  EXPECT_EQ(nlohmann::json::parse(ok("uiJson", {host_.string("en")})->text)["outputs"], panel["outputs"]);
  // Without "ui" the panel is empty and lists no values.
  EXPECT_EQ(panel["controls"], nlohmann::json::array());
  // Empty although two parameters were set above: the values listed are those of the panel's
  // controls.
  EXPECT_EQ(ok("paramsJson")->text, R"({"values":[]})");

  std::string withUi = kPanelPatch;
  // Takes off the closing brace of the document, so the "ui" member can be appended with a new
  // one.
  withUi.pop_back();
  withUi += R"(,"ui":{"controls":[{"nodeId":"1","param":"inBlack"}]}})";
  // Loading starts from the document's values again, so both parameters have to be set once more.
  load(withUi);
  ok("setParam", {host_.number(1), host_.string("inBlack"), host_.number(0.25)});
  ok("setParam", {host_.number(1), host_.string("inWhite"), host_.number(7)});
  // The 7 was limited to 1.0. inWhite is listed although the "ui" part names only inBlack, and the
  // panel likewise shows two controls for it.
  EXPECT_EQ(ok("paramsJson")->text,
            R"({"values":[{"nodeId":1,"param":"inBlack","value":0.25},{"nodeId":1,"param":"inWhite","value":1.0}]})");
  nlohmann::json const controls = nlohmann::json::parse(ok("uiJson")->text)["controls"];
  // Has to hold before the two entries are read by index.
  ASSERT_EQ(controls.size(), 2u);
  // Both views must report the same current values: the panel description carries them as well as
  // paramsJson.
  EXPECT_EQ(controls[0]["value"], 0.25);
  EXPECT_EQ(controls[1]["value"], 1.0);
}

TEST_F(AddonTest, PipetteAndNodeStatusAnswerFromTheNode) {
  load(kPanelPatch);
  // Booleans read as 0 or 1: [1,true,0] samples (1, 1, 0).
  char* expected = velto_patch_pipette_json(addonState().patch, 2, "q1Min", nullptr, 1.0f, 1.0f, 0.0f);
  // The direct call to the C API provides the expected text, so the binding is checked for passing
  // the colour on unchanged and not for the node's mathematics.
  ASSERT_NE(expected, nullptr);
  std::string const direct(expected);
  std::free(expected);
  // true is read as 1 and the fourth element is ignored, so at least three channels are needed,
  // not exactly three.
  EXPECT_EQ(ok("pipetteJson", {host_.number(2), host_.string("q1Min"), host_.string("[1,true,0,9]")})->text, direct);
  EXPECT_EQ(nlohmann::json::parse(direct)["supported"], true);
  // 1e300 does not fit a float, yet the call must still answer. The parameter has no pipette,
  // which is a normal reply and not an error.
  EXPECT_EQ(ok("pipetteJson", {host_.number(1), host_.string("inBlack"), host_.string("[1e300,0,0]")})->text,
            R"({"supported":false})");
  // A node with nothing to report gives an empty object.
  EXPECT_EQ(ok("nodeStatusJson", {host_.number(1)})->text, "{}");
  EXPECT_EQ(nlohmann::json::parse(ok("nodeStatusJson", {host_.string("3")})->text)["foldReduced"], false);
}

TEST_F(AddonTest, TerminateEndsARunningJobAndInitStartsAfresh) {
  load(waitPatch());
  ok("processStart", imageArgs(pixelBytes(4 * 4 * 3), 4, 4, 3, 8));
  // Makes sure the job is really inside the node, so the terminate call has a running thread to
  // end.
  waitForNode("Warten");
  // A marker put in by hand, to see below that terminate leaves this list alone.
  addonState().dependencyTypeIds = {"velto.ai.kept"};
  uxp_addon_terminate(host_.env());
  EXPECT_EQ(addonState().patch, nullptr);
  EXPECT_EQ(addonState().context, nullptr);
  EXPECT_EQ(addonState().job.state.load(), 0);
  // The thread has been joined, not just told to stop. It works on the patch, so the patch may be
  // freed only after that.
  EXPECT_FALSE(addonState().job.thread.joinable());
  EXPECT_EQ(addonState().dependencyTypeIds, std::vector<std::string>{"velto.ai.kept"});
  // With patch and context already gone, a second call must cope with having nothing to release.
  uxp_addon_terminate(host_.env());

  exports_ = host_.init();
  EXPECT_NE(addonState().context, nullptr);
  EXPECT_EQ(errorOf("process", imageArgs(pixelBytes(12), 2, 2, 3, 8)), kNoPatch);
  // The new context does not know the test nodes that were registered with the old one.
  velto::testing::registerCapiTestNodes(addonState().context);
  load(identityPatch());
}

// Holds a velto_patch_process call after its count-in, before its run begins,
// until someone has asked the run to end.
void holdUntilCancelRequested(velto_patch* patch) {
  (void)eventually([patch] { return patch->cancelRequested.load(); });
}

// Installs the hook for one scope and removes it again even if the test ends early, since it would
// otherwise hold up process calls in later tests. Copying is deleted so that it is removed only
// once.
struct ProcessEntryHookGuard {
  explicit ProcessEntryHookGuard(capi::ProcessEntryHook hook) { capi::setProcessEntryHook(hook); }
  ~ProcessEntryHookGuard() { capi::setProcessEntryHook(nullptr); }
  ProcessEntryHookGuard(ProcessEntryHookGuard const&) = delete;
  ProcessEntryHookGuard& operator=(ProcessEntryHookGuard const&) = delete;
};

TEST_F(AddonTest, TerminateCancelsAJobWhoseRunHasNotBegunYet) {
  load(identityPatch());
  // Must be in place before the start, otherwise the job could be through its entry before the
  // hook takes hold.
  ProcessEntryHookGuard hold(&holdUntilCancelRequested);
  ok("processStart", imageArgs(pixelBytes(4 * 4 * 3), 4, 4, 3, 8));
  // The job's call is held before its run; the unload's cancel request must
  // outlast the run's start instead of being cleared by it.
  uxp_addon_terminate(host_.env());
  // Terminate returns only after the job has ended, which here happens because its own cancel
  // request releases the held call.
  EXPECT_EQ(addonState().patch, nullptr);
  // The identity patch would finish at once with success, so this code shows that the request was
  // still standing when the run began.
  EXPECT_EQ(addonState().job.code, VELTO_ERR_CANCELLED);
}

}  // namespace
}  // namespace velto::uxpaddon
