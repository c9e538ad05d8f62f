/*
 * Fills a node registry with small nodes whose results are known in advance, and wraps the C API
 * calls that tests make around them. Registration describes one node type after another and hands
 * each to a helper that leaves an already registered type alone. The text helpers assemble patch
 * JSON by plain concatenation, while the host helpers turn a byte vector into an image record and
 * a processed image back into an owned vector. Two process-wide atomics connect a test with wait
 * nodes that are blocking inside a run.
 */
#include "tests/capi/capi_test_nodes.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>

#include "capi/context.h"
#include "core/image_buffer.h"
#include "runtime/node.h"
#include "runtime/node_registry.h"
#include "tests/support/test_image.h"

namespace velto::testing {

// The wait nodes only read this flag, so once set it lets later waits through too, until a test
// stores false again.
std::atomic<bool> releaseWaiters{false};
// Grows with each finished wait, whether released, cancelled or timed out, so a test has to
// compare against a value it took or stored beforehand.
std::atomic<int> waitsEnded{0};

namespace {

using runtime::NodeDescriptor;
using runtime::PortSpec;

// The host image arrives injected, so the stand-in never runs in these tests.
class FileInputStandIn final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override { ctx.setError("Dateien werden in diesem Test nicht gelesen"); }
};

class PassThroughNode final : public runtime::INode {
 public:
  using INode::INode;
  // An input that holds no image leaves the output unset.
  void evaluate(runtime::EvalContext& ctx) override {
    core::Value in = ctx.input(0);
    if (in.getIf<core::ImageBuffer>() != nullptr) ctx.setOutput(0, std::move(in));
  }
};

// An export recipe that ends without a file, an error or a warning.
class SilentSaveNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext&) override {}
};

// Passes its mask through; without one it delivers an image without pixels.
class MaskOutStandIn final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    core::Value in = ctx.input(0);
    if (in.getIf<core::ImageBuffer>() != nullptr) {
      ctx.setOutput(0, std::move(in));
    } else {
      // The empty buffer still travels as a value of the image type, so the output is set even
      // when no mask came in.
      ctx.setOutput(0, core::makeValue<core::ImageBuffer>(ctx.types().findByName("image"), core::ImageBuffer()));
    }
  }
};

// A small image value whose every channel of pixel (x, y) is grey(x, y).
core::Value greyImage(runtime::EvalContext& ctx, int width, int height, int channels, float (*grey)(int, int)) {
  // The lambda drops the channel index, which is what makes all channels of a pixel equal.
  core::ImageBuffer image =
      makeImage(ctx.bufferPool(), width, height, channels, [grey](int x, int y, int) { return grey(x, y); });
  return core::makeValue<core::ImageBuffer>(ctx.types().findByName("image"), std::move(image));
}

class MaskValuesNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    ctx.setOutput(0, greyImage(ctx, 2, 1, 3, [](int x, int) { return x == 0 ? 1.0f : 0.0f; }));
  }
};

class SmallWhiteNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    ctx.setOutput(0, greyImage(ctx, 3, 2, 1, [](int, int) { return 1.0f; }));
  }
};

class WaitNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    // Bounds the wait, so a run that is neither released nor cancelled still ends after 20
    // seconds. The steady clock keeps changes of the system time out of it.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ctx.isCancelled() && !releaseWaiters.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    core::Value in = ctx.input(0);
    // A cancelled wait sets no output; a released or timed-out one forwards its input.
    if (!ctx.isCancelled()) ctx.setOutput(0, std::move(in));
    // Counted last, after the final use of ctx, and for cancelled waits as well.
    waitsEnded.fetch_add(1);
  }
};

class ThrowNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    // Held in a local because get_if returns a pointer into the variant, which must outlive the
    // check below.
    runtime::ParamValue const mode = ctx.param("alloc");
    auto const* alloc = std::get_if<long long>(&mode);
    if (alloc != nullptr && *alloc == 1) throw std::bad_alloc();
    throw std::runtime_error("Knoten kaputt");
  }
};

// Returns true only when this call put the type in. A type id that is already known keeps its
// first registration, so registering twice into one registry changes nothing the second time.
template <class NodeT>
bool add(runtime::NodeRegistry& nodes, NodeDescriptor const& d) {
  if (nodes.find(d.typeId) != nullptr) return false;
  return nodes.registerNode(d, runtime::makeNodeFactory<NodeT>(d));
}

PortSpec port(std::string name, core::TypeId type, bool optional = false) {
  return PortSpec{std::move(name), type, optional};
}

}  // namespace

StandIns registerCapiTestNodes(velto_context* ctx) { return registerCapiTestNodes(ctx->nodes, ctx->builtins); }

StandIns registerCapiTestNodes(runtime::NodeRegistry& nodes, core::BuiltinTypes const& builtins) {
  StandIns standIns;
  core::TypeId const image = builtins.image.id;
  core::TypeId const text = builtins.text.id;
  core::TypeId const scalar = builtins.scalar.id;

  NodeDescriptor fileInput;
  fileInput.typeId = "velto.io.fileinput";
  fileInput.displayName = "Datei laden";
  // Both inputs are optional, so a patch can place this node without connecting anything to it.
  fileInput.inputs = {port("path", text, true), port("fallback", image, true)};
  fileInput.outputs = {port("image", image)};
  standIns.fileInput = add<FileInputStandIn>(nodes, fileInput);

  NodeDescriptor maskOut;
  maskOut.typeId = "velto.io.hostmaskout";
  maskOut.inputs = {port("mask", image, true)};
  maskOut.outputs = {port("mask", image)};
  standIns.hostMaskOut = add<MaskOutStandIn>(nodes, maskOut);

  NodeDescriptor values;
  values.typeId = "test.capi.maskvalues";
  values.outputs = {port("image", image)};
  add<MaskValuesNode>(nodes, values);

  NodeDescriptor small;
  small.typeId = "test.capi.smallwhite";
  small.outputs = {port("image", image)};
  add<SmallWhiteNode>(nodes, small);

  for (char const* type : {"velto.ai.capitest.wait", "test.capi.wait"}) {
    NodeDescriptor wait;
    wait.typeId = type;
    // The comparison goes through std::string because comparing the two char pointers would
    // compare addresses, not text.
    wait.displayName = std::string(type) == "test.capi.wait" ? "Warten" : "";
    wait.inputs = {port("image", image)};
    wait.outputs = {port("image", image)};
    add<WaitNode>(nodes, wait);
  }

  NodeDescriptor thrower;
  thrower.typeId = "test.capi.throw";
  thrower.inputs = {port("image", image)};
  thrower.outputs = {port("image", image)};
  // The literal is 0LL to match the long long that ThrowNode asks the variant for; the default of
  // 0 selects the runtime_error.
  thrower.params = {{.key = "alloc", .label = "Speicher", .kind = runtime::ParamKind::Int, .defaultValue = 0LL}};
  add<ThrowNode>(nodes, thrower);

  NodeDescriptor scalarOnly;
  scalarOnly.typeId = "test.capi.scalar";
  scalarOnly.outputs = {port("value", scalar)};
  add<PassThroughNode>(nodes, scalarOnly);

  NodeDescriptor writer;
  writer.typeId = "test.capi.writer";
  writer.inputs = {port("image", image, true)};
  writer.flags = runtime::NodeFlags::SideEffect;
  add<PassThroughNode>(nodes, writer);

  NodeDescriptor save;
  save.typeId = "velto.io.filesave";
  save.inputs = {port("image", image, true)};
  save.params = {{.key = "file", .label = "Datei", .kind = runtime::ParamKind::String, .defaultValue = std::string()}};
  save.flags = runtime::NodeFlags::SideEffect;
  standIns.fileSave = add<SilentSaveNode>(nodes, save);
  return standIns;
}

std::array<int, 4> HostResult::at(int x, int y) const {
  // Widened before multiplying, so the index is computed in size_t. With width 40, pixel (5, 2)
  // starts at (2 * 40 + 5) * 4 = 340. Coordinates must lie inside the picture, and a failed call
  // leaves no pixels to index.
  std::size_t const i =
      (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
  return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

HostResult processHostImage(velto_patch* patch, velto_image const& in) {
  velto_image out{};
  velto_error* err = nullptr;
  HostResult result;
  if (velto_patch_process(patch, &in, &out, &err) != 0) {
    // The text is copied before the record is freed, and a failure without a message still gets
    // one, so a test can tell it from success.
    result.error = err != nullptr && err->message != nullptr ? err->message : "no message";
    velto_error_free(err);
    return result;
  }
  result.width = out.width;
  result.height = out.height;
  result.pixels.assign(out.data, out.data + out.data_size);
  // The caller owns the output buffer and releases it with free, after its bytes were copied.
  std::free(out.data);
  return result;
}

velto_image hostImage(std::vector<std::uint8_t>& bytes, int width, int height, int channels, int depth,
                      velto_profile_kind kind) {
  velto_image image{};
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.depth = depth;
  image.profile.kind = kind;
  // The record only borrows the vector's storage, so the vector must outlive it and must not be
  // resized meanwhile. The size is not compared with the dimensions.
  image.data = bytes.data();
  image.data_size = bytes.size();
  return image;
}

std::string patchDocument(std::string const& nodes, std::string const& connections) {
  return R"({"format":"velto-patch","formatVersion":1,"dependencies":[],"graph":{"nodes":[)" + nodes +
         R"(],"connections":[)" + connections + "]}}";
}

// `params` is the inside of the object without its braces, and nothing is escaped, so callers pass
// text that is already valid JSON.
std::string node(int id, std::string const& type, std::string const& params) {
  std::string text = R"({"id":)" + std::to_string(id) + R"(,"type":")" + type + "\"";
  if (!params.empty()) text += R"(,"params":{)" + params + "}";
  return text + "}";
}

// For example link(1, 0, 2, 1) gives {"src":[1,0],"dst":[2,1]}.
std::string link(int srcNode, int srcPort, int dstNode, int dstPort) {
  return R"({"src":[)" + std::to_string(srcNode) + "," + std::to_string(srcPort) + R"(],"dst":[)" +
         std::to_string(dstNode) + "," + std::to_string(dstPort) + "]}";
}

int paramPort(velto_context* ctx, std::string const& type, std::string const& key) {
  runtime::NodeDescriptor const* d = ctx->nodes.find(type);
  for (std::size_t k = 0; d != nullptr && k < d->params.size(); ++k) {
    // "test.capi.throw" has one input, so its first parameter "alloc" gets index 1 + 0 = 1. An
    // unknown node type skips the loop and also ends at -1.
    if (d->params[k].key == key) return static_cast<int>(d->inputs.size() + k);
  }
  return -1;
}

}  // namespace velto::testing
