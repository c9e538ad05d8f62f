#pragma once

// Model packages on disk and loaded models in memory: the package
// fingerprint, the per-user compiled-model cache folder (one folder per
// package version, named by an optional family word and the fingerprint in
// 16 hex digits, holding "model.mlmodelc"), the preparation every loader
// shares (compile or reuse, load, time it) and the generic loader with its
// process-wide cache of loaded models.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/hash.h"
#include "platform/model_backend.h"

namespace velto::vision {

// Which processors a model may use: 0 all, 1 CPU and GPU, 2 CPU only. Any
// other value counts as 0 but keeps its own cache key.
enum class ComputeUnits : std::int32_t { All = 0, CpuAndGpu = 1, CpuOnly = 2 };

// The generic and SAM loaders' mapping: 1 CPU and GPU, 2 CPU only, else all.
platform::ModelComputeUnits platformComputeUnits(ComputeUnits units) noexcept;

// A 64-bit fingerprint of a model package that changes whenever the package
// does: the path bytes, then "Manifest.json" and the weight file's time and
// size (source package) or the weight file's time and size, "model.mil" and
// "coremldata.bin" (compiled folder). 0 for an empty or missing path.
std::uint64_t modelFingerprint(const std::string& path);

// Mixes the whole file with updateSized; false when it cannot be opened.
bool hashFileContents(core::Fnv1a64& hash, const std::filesystem::path& path);
// Mixes the last-write time (16 bytes: signed nanoseconds since 1970 UTC,
// little-endian) and then the size (8 bytes), each when it can be read;
// false when neither could.
bool hashFileStamp(core::Fnv1a64& hash, const std::filesystem::path& path);

// Exactly 16 lower-case hex digits, most significant first.
std::string toHex16(std::uint64_t value);

// path + "|" + the decimal compute-units value.
std::string instanceKey(const std::string& path, ComputeUnits units);

// The compiled-model cache root of the generic and SAM loaders:
// VELTO_MODEL_CACHE_DIR when set and not empty, else the family root below.
std::string compiledModelCacheRoot();
// The per-user cache folder "Orbisal Velto" + "/models"; empty without a
// home folder.
std::string familyModelCacheRoot();

// Whether a folder name is one the cache writes: an optional lower-case word
// with "-", then 16 lower-case hex digits.
bool isModelCacheFolderName(std::string_view name) noexcept;

// Deletes the least recently used model folders of `root` beyond the 23
// newest, never `keep`. Only entries that are real folders (not links) named
// like the cache's own and holding "model.mlmodelc" count or go; every
// failure is ignored.
void pruneModelCache(const std::filesystem::path& root, const std::filesystem::path& keep);

// How a preparation ended: a loaded model, or the stage that failed with the
// service's description when it gave one.
struct PreparedModel {
  enum class Stage : std::uint8_t { Ready, CompileFailed, LoadFailed };
  Stage stage = Stage::LoadFailed;
  std::shared_ptr<platform::LoadedModel> model;
  std::optional<std::string> description;
  double seconds = 0.0;  // backend clock from the start to the end of the load
};

// What differs between the loaders' preparation.
struct PrepareOptions {
  std::string cacheRoot;    // empty: nothing is cached on disk
  std::string folderPrefix; // family word with "-", or empty
  bool maintainCache = false;  // touch a reused folder, prune after storing
};

// Loads `path` with `backend`: an ".mlmodelc" folder (any letter case)
// directly; otherwise the cached compilation when there is one, else a fresh
// compilation, stored through a sibling temporary folder renamed into place
// so a half copy is never reused, and loaded from the cache (or from the
// temporary compilation when storing failed). ModelExceptions pass.
PreparedModel prepareModel(platform::ModelBackend& backend, const std::string& path,
                           platform::ModelComputeUnits units, const PrepareOptions& options);

// A loaded model and the mutex that serialises every use of it.
struct ModelInstance {
  std::shared_ptr<platform::LoadedModel> model;
  std::mutex mutex;
};

// A process-wide cache of loaded models by instanceKey; the mutex guards
// only lookups and insertions, never a load.
template <class Instance>
struct LoadedModelCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Instance>> instances;

  LoadedModelCache() { instances.max_load_factor(1.0f); }

  std::shared_ptr<Instance> find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = instances.find(key);
    return it != instances.end() ? it->second : nullptr;
  }
  // Inserts unless another call inserted the key first; answers the entry.
  std::shared_ptr<Instance> insert(const std::string& key, std::shared_ptr<Instance> instance) {
    std::lock_guard<std::mutex> lock(mutex);
    return instances.try_emplace(key, std::move(instance)).first->second;
  }
};

// The loaders of the generic runner and of SAM: the instance cached in
// `cache` for (path, units), else one prepared with the generic cache root
// (touching and pruning the cache when `maintainCache`). On failure null
// with "CoreML: could not compile model (…)." or "CoreML: could not load
// model (…).". `*prepareSeconds` is set only when a load on this call took
// more than 2.0 s. ModelExceptions pass to the caller.
std::shared_ptr<ModelInstance> loadCachedModelInstance(LoadedModelCache<ModelInstance>& cache, const std::string& path,
                                                       ComputeUnits units, bool maintainCache, std::string* error,
                                                       double* prepareSeconds);

// The generic loader: cached instance by path and units, else prepared with
// the generic cache root, touching and pruning the cache. On failure null
// with "CoreML: could not compile model (…)." or "CoreML: could not load
// model (…).". `*prepareSeconds` is set only when a load on this call took
// more than 2.0 s. ModelExceptions pass to the caller.
std::shared_ptr<ModelInstance> loadModelInstance(const std::string& path, ComputeUnits units, std::string* error,
                                                 double* prepareSeconds);

// A preparation longer than this is reported to the user.
inline constexpr double kReportedPrepareSeconds = 2.0;

}  // namespace velto::vision
