// Patch documents loaded as the C API loads them: parsed into a graph, then,
// when they hold sub-patch nodes, expanded into one flat graph. Sub-patch
// files come from the input itself through an in-memory resolver: after the
// main document, each section "\x1e<name>\n<text>" is the file <name>.

#include <memory>
#include <optional>
#include <string>

#include "core/type_registry.h"
#include "engine/graph.h"
#include "engine/patch_loader.h"
#include "engine/subpatch_expansion.h"
#include "engine/subpatch_session.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "runtime/node_registry.h"
#include "runtime/registration_lists.h"
#include "tests/support/map_sub_patch_resolver.h"

namespace {

using namespace velto;

// The registries of a library context, made once.
struct Registries {
  Registries() {
    builtins = core::registerBuiltinTypes(types);
    (void)nodes::registerBuiltinNodes(registry, builtins);
    (void)nodes::registerIoNodes(registry, builtins);
  }
  core::TypeRegistry types;
  core::BuiltinTypes builtins;
  runtime::NodeRegistry registry;
};

bool hasSubPatchNode(const engine::Graph& graph) {
  for (std::uint64_t id : graph.nodeIds()) {
    const runtime::NodeDescriptor* descriptor = graph.nodeDescriptor(id);
    if (descriptor != nullptr && descriptor->typeId == "velto.struct.subpatch") return true;
  }
  return false;
}

}  // namespace

VELTO_FUZZ_TARGET(patch_document) {
  static const Registries registries;
  const std::vector<std::string_view> sections = fuzz::splitInput(fuzz::asText(data, size), "\x1e");
  velto::testing::MapSubPatchResolver files;
  for (std::size_t i = 1; i < sections.size(); ++i) {
    const std::size_t newline = sections[i].find('\n');
    if (newline == std::string_view::npos) continue;
    files.files[std::string(sections[i].substr(0, newline))] = std::string(sections[i].substr(newline + 1));
  }

  engine::SubPatchSession session(&files, registries.registry, registries.types);
  engine::PatchLoadOptions options;
  options.resolver = &session.resolver();
  options.baseDir = "/patches";
  const engine::ParsedPatch parsed = engine::parsePatch(sections[0], registries.registry, registries.types, options);
  if (!parsed.ok) {
    fuzz::check(parsed.graph == nullptr, "a failed patch load hands out a graph");
    fuzz::check(!parsed.error.empty(), "patch refused without a message");
    return 0;
  }
  fuzz::check(parsed.graph != nullptr, "a patch loaded without a graph");
  fuzz::check(parsed.error.empty(), "a loaded patch carries an error");
  if (!hasSubPatchNode(*parsed.graph)) return 0;
  engine::SubPatchReport report;
  const std::unique_ptr<engine::Graph> flat = engine::expandSubPatches(
      *parsed.graph, registries.registry, registries.types, &session.resolver(), options.baseDir, report);
  fuzz::check(flat != nullptr || !report.failures.empty(), "sub-patch expansion failed without a reason");
  return 0;
}
