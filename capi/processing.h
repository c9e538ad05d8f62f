#pragma once

// Pieces of velto_patch_process that tests reach directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capi/velto.h"
#include "core/value.h"
#include "engine/graph.h"

namespace velto::capi {

// The node whose first output is the result when the caller names `node` as
// target: the node itself when it neither writes nor sends anything (and is
// no preview) and has an image output; for a writing, sending or preview node
// the source feeding its first connected image input. Nothing otherwise.
std::optional<std::uint64_t> resolveRenderTarget(engine::Graph const& graph, core::TypeId imageType,
                                                 std::uint64_t node);

// Distinct nodes among the targets and everything upstream of them.
std::uint64_t countRunNodes(std::vector<engine::Connection> const& connections,
                            std::vector<std::uint64_t> const& targets);

// The bytes of a file an export recipe wrote into the run's folder, read
// without following a symbolic link; nothing when it is missing or no regular
// file.
std::optional<std::vector<std::uint8_t>> readExportFile(std::string const& path);

// Copies `name` into a 128-byte status field: at most 127 bytes, never ending
// inside a UTF-8 sequence, NUL-terminated.
void storeNodeName(char (&field)[128], std::string_view name) noexcept;

// A test seam: while set, velto_patch_process calls it on the calling thread
// once the call has counted itself in on the patch and before its run begins,
// so that a test can hold a call in that window. Null removes it.
using ProcessEntryHook = void (*)(velto_patch* patch);
void setProcessEntryHook(ProcessEntryHook hook) noexcept;

}  // namespace velto::capi
