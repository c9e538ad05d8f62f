#pragma once

// The add-on under the fake host: the fixture every add-on test file shares,
// with the patches and helpers they use.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/capi/capi_test_nodes.h"
#include "tests/uxpaddon/fake_host.h"
#include "uxpaddon/addon_entry.h"
#include "uxpaddon/addon_state.h"

namespace velto::uxpaddon {
namespace {

using velto::testing::FakeHost;
using velto::testing::FakeValue;
using velto::testing::link;
using velto::testing::node;
using velto::testing::patchDocument;

inline constexpr char kNoPatch[] = "Kein Patch geladen -- loadPatch(patchJson) muss vor diesem Aufruf erfolgen.";
inline constexpr char kBusy[] = "busy: process laeuft noch (processStart) -- erst processTake()/processCancel() abwarten.";
inline constexpr char kNoJob[] = "processTake: kein Job -- processStart() fehlt.";

// Built on first use rather than at start-up, so that the files including this
// header share no initialisation order.
inline std::string const& identityPatch() {
  static std::string const patch = patchDocument(node(1, "velto.io.fileinput"));
  return patch;
}
inline std::string const& waitPatch() {
  static std::string const patch =
      patchDocument(node(1, "velto.io.fileinput") + "," + node(2, "test.capi.wait"), link(1, 0, 2, 0));
  return patch;
}
inline std::string const& throwPatch() {
  static std::string const patch =
      patchDocument(node(1, "velto.io.fileinput") + "," + node(2, "test.capi.throw"), link(1, 0, 2, 0));
  return patch;
}

// Waits until `done` holds, for at most ten seconds.
inline bool eventually(std::function<bool()> const& done) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::vector<std::uint8_t> pixelBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>((i * 37 + 11) % 251);
  return bytes;
}

// The what() of the exception of type E that `f` throws; "<none>" when it
// throws none.
template <class E = std::runtime_error, class F>
inline std::string thrownText(F&& f) {
  try {
    f();
  } catch (E const& e) {
    return e.what();
  }
  return "<none>";
}

class AddonTest : public ::testing::Test {
 protected:
  AddonTest() {
    exports_ = host_.init();
    velto::testing::registerCapiTestNodes(addonState().context);
  }
  ~AddonTest() override {
    velto::testing::releaseWaiters = true;
    uxp_addon_terminate(host_.env());
    velto::testing::releaseWaiters = false;
  }

  FakeHost::CallResult call(char const* name, std::vector<FakeValue*> args = {}) {
    return host_.call(exports_, name, std::move(args));
  }
  // The error text of a call that must fail.
  std::string errorOf(char const* name, std::vector<FakeValue*> args = {}) {
    FakeHost::CallResult const result = call(name, std::move(args));
    EXPECT_EQ(result.value, nullptr) << name;
    return result.error.value_or("<no error>");
  }
  FakeValue* ok(char const* name, std::vector<FakeValue*> args = {}) {
    FakeHost::CallResult const result = call(name, std::move(args));
    EXPECT_FALSE(result.error) << name << ": " << *result.error;
    return result.value;
  }
  void load(std::string const& patch) { ok("loadPatch", {host_.string(patch)}); }
  std::string statusText() { return ok("status")->text; }
  nlohmann::json status() { return nlohmann::json::parse(statusText()); }

  // Arguments of process/processStart for a width x height image.
  std::vector<FakeValue*> imageArgs(std::vector<std::uint8_t> bytes, int width, int height, int channels,
                                    int depth) {
    return {host_.arrayBuffer(std::move(bytes)), host_.number(width), host_.number(height), host_.number(channels),
            host_.number(depth)};
  }

  void waitForNode(char const* name) {
    ASSERT_TRUE(eventually([&] { return status()["nodeName"] == name; })) << statusText();
  }

  FakeHost host_;
  FakeValue* exports_ = nullptr;
};

}  // namespace
}  // namespace velto::uxpaddon
