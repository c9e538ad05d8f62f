#pragma once

#include <map>
#include <optional>
#include <string>

#include "engine/patch_subpatch.h"

namespace velto::testing {

// Sub-patch files held in memory, found by the reference as it stands in the
// patch; the base folder plays no part.
class MapSubPatchResolver final : public engine::SubPatchResolver {
 public:
  std::optional<std::string> resolve(const std::string& patchFile, const std::string&) const override {
    const auto it = files.find(patchFile);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::string, std::string> files;
};

}  // namespace velto::testing
