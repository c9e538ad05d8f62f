#pragma once

// Sub-patch tests: the patch input, patch output, sub-patch and placeholder
// node types with a toy image source and gain, patch documents built as JSON,
// and a private folder the patch files of a test are written to.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/image_buffer.h"
#include "engine/patch_loader.h"
#include "engine/subpatch_error_node.h"
#include "runtime/node_register_functions.h"
#include "tests/engine/toy_nodes.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/temp_folder.h"

namespace velto::testing {

using nlohmann::json;

inline json floatValue(double v) { return {{"t", "float"}, {"v", v}}; }
inline json stringValue(const std::string& v) { return {{"t", "string"}, {"v", v}}; }
inline json boolValue(bool v) { return {{"t", "bool"}, {"v", v}}; }

inline json patchNode(std::uint64_t id, const std::string& type, json params = json::object()) {
  return {{"id", id}, {"type", type}, {"params", std::move(params)}};
}
inline json patchInput(std::uint64_t id, const std::string& name) {
  return patchNode(id, "velto.struct.patchinput", {{"name", stringValue(name)}});
}
inline json patchOutput(std::uint64_t id, const std::string& name) {
  return patchNode(id, "velto.struct.patchoutput", {{"name", stringValue(name)}});
}
// A sub-patch node referring to `file`, with the values of exposed controls.
inline json subPatchNode(std::uint64_t id, const std::string& file, json exposed = json::object()) {
  exposed["patchFile"] = stringValue(file);
  return patchNode(id, "velto.struct.subpatch", std::move(exposed));
}
inline json embeddedSubPatchNode(std::uint64_t id, const std::string& text) {
  return patchNode(id, "velto.struct.subpatch",
                   {{"standalone", boolValue(true)}, {"embeddedGraphJson", stringValue(text)}});
}
inline json wire(std::uint64_t src, int srcPort, std::uint64_t dst, int dstPort) {
  return {{"src", {src, srcPort}}, {"dst", {dst, dstPort}}};
}
// A "ui" section that exposes (node id, parameter) pairs as controls.
inline json uiControls(std::initializer_list<std::pair<std::uint64_t, std::string>> controls) {
  json list = json::array();
  for (const auto& [node, param] : controls) list.push_back({{"type", "control"}, {"nodeId", node}, {"param", param}});
  return {{"elements", list}};
}

// The nodes and connections are lists, so that a list of one node is an array
// of one node with every compiler (a json built from braces around one json
// is that json under clang, an array holding it under gcc).
inline std::string patchDocument(std::vector<json> nodes, std::vector<json> connections = {}, json ui = nullptr,
                                 json editor = nullptr) {
  json document = {{"format", "velto-patch"},
                   {"formatVersion", 1},
                   {"dependencies", json::array()},
                   {"graph", {{"nodes", std::move(nodes)}, {"connections", std::move(connections)}}}};
  if (!ui.is_null()) document["ui"] = std::move(ui);
  if (!editor.is_null()) document["editor"] = std::move(editor);
  return document.dump();
}

// Toy image nodes: "test.source" makes a 9 x 7 RGBA pattern scaled by "value";
// "test.gain" multiplies by "gain" and adds "offset".
inline constexpr int kToyWidth = 9;
inline constexpr int kToyHeight = 7;

class SubPatchTest : public ::testing::Test {
 protected:
  SubPatchTest() {
    nodes::detail::registerSubPatchNodes(env.nodes, env.builtin);
    engine::registerSubPatchErrorNode(env.nodes);
    const core::TypeId image = env.builtin.image.id;

    runtime::NodeDescriptor source;
    source.typeId = "test.source";
    source.outputs = {{"image", image, false}};
    source.params = {floatParam("value", 1.0)};
    sourceBehaviour.evaluate = [this](runtime::EvalContext& ctx) {
      const double value = std::get<double>(ctx.param("value"));
      ctx.setOutput(0, imageValue(env, makeImage(env.pool, kToyWidth, kToyHeight, 4, [&](int x, int y, int c) {
                                    return static_cast<float>((x + 10 * y + 100 * c) * 0.001 * value);
                                  })));
    };
    registerToyNode(env.nodes, source, &sourceBehaviour);

    runtime::NodeDescriptor gain;
    gain.typeId = "test.gain";
    gain.inputs = {{"image", image, false}};
    gain.outputs = {{"image", image, false}};
    gain.params = {floatParam("gain", 1.0, 0.0, 8.0), floatParam("offset", 0.0)};
    gain.params[0].label = "Verstärkung";
    gain.params[0].uiHint = "slider";
    gain.params[0].unit = "x";
    gainBehaviour.evaluate = [this](runtime::EvalContext& ctx) {
      const core::ImageBuffer* in = valueImage(ctx.input(0));
      const auto g = static_cast<float>(std::get<double>(ctx.param("gain")));
      const auto o = static_cast<float>(std::get<double>(ctx.param("offset")));
      ctx.setOutput(0, imageValue(env, makeImage(env.pool, in->desc.width, in->desc.height, in->desc.channels,
                                                 [&](int x, int y, int c) { return in->pixel(x, y, c) * g + o; })));
    };
    registerToyNode(env.nodes, gain, &gainBehaviour);

    // Stand-ins for the implicit-interface node types.
    runtime::NodeDescriptor fileInput;
    fileInput.typeId = "velto.io.fileinput";
    fileInput.outputs = {{"image", image, false}};
    fileInput.params = {{.key = "file", .kind = runtime::ParamKind::File, .defaultValue = std::string()}};
    registerStubNode(env.nodes, fileInput);
    runtime::NodeDescriptor fileOutput;
    fileOutput.typeId = "test.write";
    fileOutput.flags = runtime::NodeFlags::SideEffect;
    fileOutput.inputs = {{"image", image, false}};
    registerStubNode(env.nodes, fileOutput);
    runtime::NodeDescriptor hotFolder;
    hotFolder.typeId = "velto.io.hotfolder";
    hotFolder.outputs = {{"image", image, false}};
    registerStubNode(env.nodes, hotFolder);
  }

  // Writes a patch file below the test's folder and returns its path.
  std::filesystem::path write(const std::string& relative, const std::string& text) {
    const std::filesystem::path path = folder / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Loads a patch as the C API does: through the file resolver, relative to `base`.
  engine::ParsedPatch load(const std::string& text, const std::filesystem::path& base) {
    return engine::parsePatch(text, env.nodes, env.types, {&resolver, base.string()});
  }

  NodeTestEnv env;
  ToyBehaviour sourceBehaviour;
  ToyBehaviour gainBehaviour;
  engine::DefaultSubPatchResolver resolver;
  TempFolder temp{"subpatch"};
  const std::filesystem::path folder = temp.path();
};

}  // namespace velto::testing
