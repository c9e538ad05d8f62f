#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/type_registry.h"
#include "runtime/node_descriptor.h"
#include "runtime/node_registry.h"

// What the patch loader needs from sub-patches: a resolver that turns a
// sub-patch node's "patchFile" reference into patch text, and the interface
// (ports and exposed controls) that a sub-patch node gets from that text.

namespace velto::engine {

// The largest patch document read from a file (a sub-patch, a patch the panel
// names): far beyond any real patch, and a parse of it stays within memory.
inline constexpr std::uint64_t kMaxPatchFileBytes = std::uint64_t{64} << 20;

class SubPatchResolver {
 public:
  virtual ~SubPatchResolver() = default;
  // The text of the patch that `patchFile` refers to, relative references taken
  // against `baseDir`; nothing when it cannot be found or read. Never throws
  // for a missing or unreadable file.
  virtual std::optional<std::string> resolve(const std::string& patchFile, const std::string& baseDir) const = 0;
};

// Reads referenced patch files: a relative reference is looked up in the base
// folder first, then in the working folder; an absolute one as it stands.
class DefaultSubPatchResolver final : public SubPatchResolver {
 public:
  std::optional<std::string> resolve(const std::string& patchFile, const std::string& baseDir) const override;
};

// The per-instance descriptor of a sub-patch node, or why there is none.
struct SubPatchInterface {
  std::optional<runtime::NodeDescriptor> descriptor;
  std::string error;  // empty on success
};

// Builds the interface of a sub-patch from its text; references inside the
// text are resolved with `resolver` (may be null) against `baseDir`. Starts an
// empty nesting stack, unless `resolver` was handed out by a sub-patch session,
// whose call it then continues (engine/subpatch_session.h).
SubPatchInterface buildSubPatchInterface(std::string_view patchText, const runtime::NodeRegistry& nodes,
                                         const core::TypeRegistry& types, const SubPatchResolver* resolver,
                                         const std::string& baseDir);

// The form in which the loader receives the interface build, so a caller can
// hand it another one; parsePatch uses buildSubPatchInterface by default.
using SubPatchInterfaceBuilder = SubPatchInterface (*)(std::string_view patchText,
                                                       const runtime::NodeRegistry& nodes,
                                                       const core::TypeRegistry& types,
                                                       const SubPatchResolver* resolver,
                                                       const std::string& baseDir);

// The folder that references inside a resolved sub-patch file are taken
// against: the folder of `patchFile`, itself taken against `baseDir` when it is
// relative and `baseDir` is not empty; `baseDir` itself for an empty `patchFile`.
std::string subPatchBaseFolder(const std::string& baseDir, const std::string& patchFile);

}  // namespace velto::engine
