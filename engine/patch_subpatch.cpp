#include "engine/patch_subpatch.h"

#include <filesystem>
#include <vector>

#include "core/input_file.h"

namespace velto::engine {

std::optional<std::string> DefaultSubPatchResolver::resolve(const std::string& patchFile,
                                                            const std::string& baseDir) const {
  if (patchFile.empty()) return std::nullopt;
  const std::filesystem::path file(patchFile);
  std::vector<std::filesystem::path> candidates;
  if (!file.has_root_directory() && !baseDir.empty()) candidates.push_back(std::filesystem::path(baseDir) / file);
  candidates.push_back(file);
  for (const auto& candidate : candidates) {
    if (auto text = core::readInputText(candidate.string(), kMaxPatchFileBytes)) return text;
  }
  return std::nullopt;
}

std::string subPatchBaseFolder(const std::string& baseDir, const std::string& patchFile) {
  if (patchFile.empty()) return baseDir;
  const std::filesystem::path file(patchFile);
  if (!file.has_root_directory() && !baseDir.empty()) {
    return (std::filesystem::path(baseDir) / file).parent_path().string();
  }
  return file.parent_path().string();
}

}  // namespace velto::engine
