#pragma once

// Node types the C API tests register into a context next to the built-in
// ones, and small helpers to write patch documents.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "capi/velto.h"
#include "core/type_registry.h"
#include "runtime/node_registry.h"

namespace velto::testing {

// Registers (where the context lacks them) stand-ins for the file input and
// the host-mask output (which passes its input through and delivers an image
// without pixels when it has none), and the test nodes:
// - "test.capi.maskvalues": outputs a 2 x 1 three-channel image, white then
//   black;
// - "test.capi.smallwhite": outputs a 3 x 2 one-channel image of 1.0;
// - "velto.ai.capitest.wait" and "test.capi.wait": pass their image input
//   through after waiting until the run is cancelled or `releaseWaiters` is set,
//   and count each wait that has ended in `waitsEnded`;
// - "test.capi.throw": throws std::runtime_error("Knoten kaputt"), or
//   std::bad_alloc when its int parameter "alloc" is 1;
// - "test.capi.scalar": only a scalar output;
// - "test.capi.writer": a writing node with an image input and no outputs;
// - "velto.io.filesave" (where the context lacks it): an export recipe with an
//   image input and a "file" parameter that writes nothing and warns nothing.
// Which stand-ins went in: a real node type registered by the context stays.
struct StandIns {
  bool fileInput = false;
  bool hostMaskOut = false;
  bool fileSave = false;
};
StandIns registerCapiTestNodes(velto_context* ctx);
// The same into any registry, with the context's built-in types: into an
// empty one every stand-in goes in.
StandIns registerCapiTestNodes(runtime::NodeRegistry& nodes, core::BuiltinTypes const& builtins);

extern std::atomic<bool> releaseWaiters;
extern std::atomic<int> waitsEnded;

// A host image record over `bytes` (data size their count).
velto_image hostImage(std::vector<std::uint8_t>& bytes, int width, int height, int channels, int depth,
                      velto_profile_kind kind = VELTO_PROFILE_SRGB);

// The result of one velto_patch_process call as the host gets it, or the
// run's message when it failed (the picture then empty).
struct HostResult {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  std::string error;
  // Samples 0 to 3 of pixel (x, y) of a four-channel 8-bit result.
  std::array<int, 4> at(int x, int y) const;
};
HostResult processHostImage(velto_patch* patch, velto_image const& in);

// A patch document with the given node and connection lists.
std::string patchDocument(std::string const& nodes, std::string const& connections = "");
// A node entry: {"id":id,"type":type[,"params":{params}]}.
std::string node(int id, std::string const& type, std::string const& params = "");
// A connection entry from (srcNode, srcPort) to (dstNode, dstPort).
std::string link(int srcNode, int srcPort, int dstNode, int dstPort);
// The destination index of parameter `key` of node type `type` in the
// context, as patch connections count it: after the inputs; -1 (which no
// patch loads) for a parameter the type lacks.
int paramPort(velto_context* ctx, std::string const& type, std::string const& key);

}  // namespace velto::testing
