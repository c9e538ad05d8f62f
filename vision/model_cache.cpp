#include "vision/model_cache.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/home_folder.h"

namespace velto::vision {

namespace fs = std::filesystem;

platform::ModelComputeUnits platformComputeUnits(ComputeUnits units) noexcept {
  switch (static_cast<std::int32_t>(units)) {
    case 1:
      return platform::ModelComputeUnits::CpuAndGpu;
    case 2:
      return platform::ModelComputeUnits::CpuOnly;
    default:
      return platform::ModelComputeUnits::All;
  }
}

namespace {

void mixLittleEndian(core::Fnv1a64& hash, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hash.update(bytes.data(), bytes.size());
}

// A file time as a signed 128-bit count of nanoseconds since 1970-01-01 UTC,
// little-endian: the low word, then the sign-extended high word.
void mixFileTime(core::Fnv1a64& hash, fs::file_time_type time) {
  const auto since1970 = fs::file_time_type::clock::to_sys(time).time_since_epoch();
  const std::int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count();
  std::array<std::uint8_t, 16> bytes{};
  const auto low = static_cast<std::uint64_t>(nanoseconds);
  const std::uint64_t high = nanoseconds < 0 ? ~std::uint64_t{0} : 0;
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(low >> (8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(high >> (8 * i));
  }
  hash.update(bytes.data(), bytes.size());
}

bool pathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// The largest regular file below `root` (strictly greater sizes win, so the
// first of equal sizes stays and an empty file is never taken).
std::optional<fs::path> largestFileBelow(const fs::path& root) {
  std::optional<fs::path> best;
  std::uintmax_t bestSize = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  const fs::recursive_directory_iterator end;
  while (!ec && it != end) {
    std::error_code entryError;
    if (it->is_regular_file(entryError) && !entryError) {
      const std::uintmax_t size = it->file_size(entryError);
      if (!entryError && size > bestSize) {
        bestSize = size;
        best = it->path();
      }
    }
    it.increment(ec);
  }
  return best;
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The extension as a file URL names it: trailing slashes do not count.
bool isCompiledModelPath(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return lowerAscii(fs::path(trimmed).extension().string()) == ".mlmodelc";
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Copies a compilation into the model folder: first into a sibling
// temporary folder, which is then renamed to "model.mlmodelc", so a crash
// mid-copy leaves only a folder the cache never reads.
bool storeCompilation(const fs::path& compiled, const fs::path& modelFolder, const fs::path& cachedPath) {
  static std::atomic<std::uint64_t> counter{0};
  std::error_code ec;
  fs::create_directories(modelFolder, ec);
  const fs::path partial =
      modelFolder / (".model.mlmodelc.partial-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  fs::remove_all(partial, ec);
  ec.clear();
  fs::copy(compiled, partial, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (!ec) {
    std::error_code removeError;
    fs::remove_all(cachedPath, removeError);
    fs::rename(partial, cachedPath, ec);
  }
  if (ec) {
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    return false;
  }
  return true;
}

}  // namespace

bool hashFileContents(core::Fnv1a64& hash, const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> bytes;
  std::array<char, 65536> chunk{};
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + in.gcount());
    if (!in) break;
  }
  hash.updateSized(bytes.data(), bytes.size());
  return true;
}

bool hashFileStamp(core::Fnv1a64& hash, const fs::path& path) {
  std::error_code timeError;
  const fs::file_time_type time = fs::last_write_time(path, timeError);
  std::error_code sizeError;
  const std::uintmax_t size = fs::file_size(path, sizeError);
  if (!timeError) mixFileTime(hash, time);
  if (!sizeError) mixLittleEndian(hash, static_cast<std::uint64_t>(size));
  return !timeError || !sizeError;
}

std::uint64_t modelFingerprint(const std::string& path) {
  if (path.empty()) return 0;
  const fs::path package(path);
  std::error_code ec;
  const fs::file_status status = fs::status(package, ec);
  if (ec || !fs::exists(status)) return 0;

  core::Fnv1a64 hash;
  hash.updateSized(path.data(), path.size());
  bool read = false;
  if (pathExists(package / "Manifest.json")) {
    read = hashFileContents(hash, package / "Manifest.json");
    const fs::path weights = package / "Data" / "com.apple.CoreML" / "weights" / "weight.bin";
    if (pathExists(weights)) read = hashFileStamp(hash, weights) || read;
  } else {
    std::optional<fs::path> weights;
    if (pathExists(package / "weights" / "weight.bin")) {
      weights = package / "weights" / "weight.bin";
    } else {
      weights = largestFileBelow(package);
    }
    read = weights ? hashFileStamp(hash, *weights) : false;
    read = hashFileContents(hash, package / "model.mil") || read;
    read = hashFileContents(hash, package / "coremldata.bin") || read;
  }
  if (!read) {
    const fs::file_time_type time = fs::last_write_time(package, ec);
    if (ec) return 0;
    mixFileTime(hash, time);
  }
  return hash.value();
}

std::string toHex16(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = kDigits[value & 0xfu];
    value >>= 4;
  }
  return text;
}

std::string instanceKey(const std::string& path, ComputeUnits units) {
  return path + "|" + std::to_string(static_cast<std::int32_t>(units));
}

std::string familyModelCacheRoot() {
  const std::string folder = platform::userCacheFolder("Orbisal Velto");
  return folder.empty() ? std::string() : folder + "/models";
}

std::string compiledModelCacheRoot() {
  std::string configured = environmentValue("VELTO_MODEL_CACHE_DIR");
  return configured.empty() ? familyModelCacheRoot() : configured;
}

bool isModelCacheFolderName(std::string_view name) noexcept {
  if (name.size() < 16) return false;
  const std::string_view hex = name.substr(name.size() - 16);
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const std::string_view prefix = name.substr(0, name.size() - 16);
  if (prefix.empty()) return true;
  if (prefix.size() < 2 || prefix.back() != '-') return false;
  for (char c : prefix.substr(0, prefix.size() - 1)) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

void pruneModelCache(const fs::path& root, const fs::path& keep) {
  constexpr std::size_t kKeptOthers = 23;
  std::vector<std::pair<fs::file_time_type, fs::path>> folders;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  const fs::directory_iterator end;
  while (!ec && it != end) {
    const fs::path entry = it->path();
    std::error_code entryError;
    const fs::file_status own = fs::symlink_status(entry, entryError);
    if (!entryError && fs::is_directory(own) && entry != keep && isModelCacheFolderName(entry.filename().string())) {
      std::error_code innerError;
      const fs::file_status inner = fs::symlink_status(entry / "model.mlmodelc", innerError);
      if (!innerError && fs::exists(inner)) {
        const fs::file_time_type time = fs::last_write_time(entry, entryError);
        if (!entryError) folders.emplace_back(time, entry);
      }
    }
    it.increment(ec);
  }
  if (folders.size() <= kKeptOthers) return;
  std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kKeptOthers; i < folders.size(); ++i) {
    std::error_code ignored;
    fs::remove_all(folders[i].second, ignored);
  }
}

PreparedModel prepareModel(platform::ModelBackend& backend, const std::string& path,
                           platform::ModelComputeUnits units, const PrepareOptions& options) {
  PreparedModel result;
  const auto start = backend.now();
  std::string loadPath = path;
  if (!isCompiledModelPath(path)) {
    const std::uint64_t fingerprint = modelFingerprint(path);
    std::optional<fs::path> modelFolder;
    if (!options.cacheRoot.empty() && fingerprint != 0) {
      modelFolder = fs::path(options.cacheRoot) / (options.folderPrefix + toHex16(fingerprint));
    }
    const std::optional<fs::path> cachedPath =
        modelFolder ? std::optional<fs::path>(*modelFolder / "model.mlmodelc") : std::nullopt;
    if (cachedPath && pathExists(*cachedPath)) {
      loadPath = cachedPath->string();
      if (options.maintainCache) {
        std::error_code ignored;
        fs::last_write_time(*modelFolder, fs::file_time_type::clock::now(), ignored);
      }
    } else {
      platform::ModelAnswer<std::string> compiled = backend.compile(path);
      if (!compiled.ok()) {
        result.stage = PreparedModel::Stage::CompileFailed;
        result.description = std::move(compiled.errorDescription);
        return result;
      }
      loadPath = *compiled.value;
      if (cachedPath && storeCompilation(*compiled.value, *modelFolder, *cachedPath)) {
        loadPath = cachedPath->string();
        std::error_code ignored;
        fs::remove_all(*compiled.value, ignored);
        if (options.maintainCache) pruneModelCache(options.cacheRoot, *modelFolder);
      }
    }
  }
  platform::ModelAnswer<std::shared_ptr<platform::LoadedModel>> loaded = backend.load(loadPath, units);
  if (!loaded.ok() || *loaded.value == nullptr) {
    result.stage = PreparedModel::Stage::LoadFailed;
    result.description = std::move(loaded.errorDescription);
    return result;
  }
  result.stage = PreparedModel::Stage::Ready;
  result.model = std::move(*loaded.value);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(backend.now() - start);
  result.seconds = static_cast<double>(elapsed.count()) / 1e9;
  return result;
}

namespace {

LoadedModelCache<ModelInstance>& genericCache() {
  static LoadedModelCache<ModelInstance> cache;
  return cache;
}

}  // namespace

std::shared_ptr<ModelInstance> loadCachedModelInstance(LoadedModelCache<ModelInstance>& cache, const std::string& path,
                                                       ComputeUnits units, bool maintainCache, std::string* error,
                                                       double* prepareSeconds) {
  const std::string key = instanceKey(path, units);
  if (std::shared_ptr<ModelInstance> hit = cache.find(key)) return hit;

  const std::shared_ptr<platform::ModelBackend> backend = platform::modelBackend();
  PrepareOptions options;
  options.cacheRoot = compiledModelCacheRoot();
  options.maintainCache = maintainCache;
  PreparedModel prepared = prepareModel(*backend, path, platformComputeUnits(units), options);
  if (prepared.stage == PreparedModel::Stage::CompileFailed) {
    if (error != nullptr) *error = "CoreML: could not compile model (" + prepared.description.value_or("") + ").";
    return nullptr;
  }
  if (prepared.stage == PreparedModel::Stage::LoadFailed) {
    if (error != nullptr) {
      *error = "CoreML: could not load model (" + prepared.description.value_or("unknown error") + ").";
    }
    return nullptr;
  }
  if (prepared.seconds > kReportedPrepareSeconds && prepareSeconds != nullptr) *prepareSeconds = prepared.seconds;
  auto instance = std::make_shared<ModelInstance>();
  instance->model = std::move(prepared.model);
  return cache.insert(key, std::move(instance));
}

std::shared_ptr<ModelInstance> loadModelInstance(const std::string& path, ComputeUnits units, std::string* error,
                                                 double* prepareSeconds) {
  return loadCachedModelInstance(genericCache(), path, units, true, error, prepareSeconds);
}

}  // namespace velto::vision
