#include "models/model_store.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/environment.h"
#include "core/messages.h"
#include "models/builtin_list.h"
#include "models/model_lookup.h"
#include "models/model_text.h"
#include "models/store_files.h"

namespace velto::models {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxListBytes = 4194304;  // 4 MiB

// Downloads one small text (the list or its signature) into memory. False with the
// reason of the failure, which is empty when a 2xx transfer was stopped.
bool downloadText(Transport& transport, std::function<bool()> const& cancel, std::string const& url, std::string& out,
                  std::string& reason) {
  int remembered = 0;
  TransportResult const result = transport.get(
      url, 0,
      [&remembered](int status) {
        remembered = status;
        return status >= 200 && status <= 299;
      },
      [&out](char const* data, std::size_t n) {
        if (out.size() + n > kMaxListBytes) return false;
        out.append(data, n);
        return true;
      },
      {}, cancel);
  if (result.httpStatus == 0 && remembered == 0 && !result.cancelled) {
    reason = result.error;
    return false;
  }
  int const code = result.httpStatus != 0 ? result.httpStatus : remembered;
  bool const success = code >= 200 && code <= 299;
  if (result.cancelled && !success) {
    reason = code == 0 ? "cancelled" : "HTTP " + std::to_string(code);
    return false;
  }
  if (!success) {
    reason = "HTTP " + std::to_string(code);
    return false;
  }
  return !result.cancelled;
}

// The model's installed marker as a JSON object, or none when it cannot be
// read or is no JSON object.
std::optional<nlohmann::json> installedRecord(fs::path const& dir, std::string const& id) {
  std::string text;
  if (!store::readFile(store::installedMarker(dir, id), text)) return std::nullopt;
  nlohmann::json marker = nlohmann::json::parse(text, nullptr, false);
  if (marker.is_discarded() || !marker.is_object()) return std::nullopt;
  return marker;
}

}  // namespace

ModelStore::ModelStore(Options options) : options_(std::move(options)) {
  if (options_.modelDir.empty()) options_.modelDir = core::userModelDirectory();
  if (options_.listUrl.empty()) {
    options_.listUrl = core::environmentText("VELTO_MODEL_LIST_URL");
    if (options_.listUrl.empty()) options_.listUrl = builtInListUrl();
  }
  if (!options_.keySet) {
    options_.publicKey = builtInListKey();
    options_.keySet = true;
  }
  if (!options_.transport) options_.transport = makeHttpTransport();
  if (options_.appVersion.empty()) options_.appVersion = "1.0.0";
}

ListResult ModelStore::refreshList(std::function<bool()> const& cancel) {
  std::string listText;
  std::string signatureText;
  std::string reason;
  if (!downloadText(*options_.transport, cancel, options_.listUrl, listText, reason) ||
      !downloadText(*options_.transport, cancel, options_.listUrl + ".sig", signatureText, reason)) {
    ListResult failed;
    failed.message =
        core::localizedMessage("Modell-Liste nicht erreichbar (", "Model list not reachable (") + reason + ").";
    return failed;
  }
  ListResult result = verifyModelList(listText, signatureText, options_.publicKey, options_.listUrl);
  if (!result.ok) return result;

  // Both files are written beside their targets first and only then renamed, so a
  // failed write never leaves a new list next to an old signature; a failure is
  // reported instead of caching a list the folder does not hold.
  fs::path const dir = options_.modelDir;
  fs::path const listPath = store::listFile(dir);
  fs::path const signaturePath = store::signatureFile(dir);
  auto const saveFailed = [](fs::path const& path) {
    ListResult failed;
    failed.message = core::localizedMessage("Modell-Liste nicht speicherbar: ", "Cannot save the model list: ") +
                     path.string();
    return failed;
  };
  if (options_.modelDir.empty()) return saveFailed(listPath);
  for (fs::path const& path : {listPath, signaturePath}) {
    if (!store::writeTemporary(path, path == listPath ? listText : signatureText)) {
      std::error_code ignored;
      fs::remove(store::temporaryTwin(listPath), ignored);
      fs::remove(store::temporaryTwin(signaturePath), ignored);
      return saveFailed(path);
    }
  }
  for (fs::path const& path : {listPath, signaturePath}) {
    std::error_code ec;
    fs::rename(store::temporaryTwin(path), path, ec);
    if (ec) return saveFailed(path);
  }

  std::lock_guard<std::mutex> lock(mutex_);
  cached_ = result.list;
  return result;
}

ListResult ModelStore::loadCachedList() {
  std::string listText;
  std::string signatureText;
  fs::path const dir = options_.modelDir;
  if (options_.modelDir.empty() || !store::readFile(store::listFile(dir), listText) ||
      !store::readFile(store::signatureFile(dir), signatureText)) {
    ListResult failed;
    failed.message = core::localizedMessage("Noch keine Modell-Liste geladen.", "No model list loaded yet.");
    return failed;
  }
  ListResult result = verifyModelList(listText, signatureText, options_.publicKey, options_.listUrl);
  if (result.ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    cached_ = result.list;
  }
  return result;
}

bool ModelStore::hasList() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cached_.has_value();
}

ModelList ModelStore::list() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cached_ ? *cached_ : ModelList{};
}

std::optional<ModelEntry> ModelStore::findEntry(std::string const& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!cached_) return std::nullopt;
  for (ModelEntry const& entry : cached_->models) {
    if (entry.id == id) return entry;
  }
  return std::nullopt;
}

std::string ModelStore::packageNameFor(std::string const& id) const {
  std::optional<ModelEntry> const entry = findEntry(id);
  return entry ? entry->package : id + ".mlmodelc";
}

ModelState ModelStore::state(std::string const& id) const {
  if (!isSafeName(id) || options_.modelDir.empty()) return ModelState::Missing;
  std::string const name = packageNameFor(id);
  fs::path const path = fs::path(options_.modelDir) / name;
  std::error_code ec;
  std::string found;
  if (name.size() >= 9 && name.compare(name.size() - 9, 9, ".mlmodelc") == 0) {
    found = fs::is_directory(path, ec) ? path.string() : vision::findModelPackage(id + ".mlpackage").path;
  } else if (fs::is_regular_file(path, ec)) {
    found = path.string();
  }
  if (found.empty()) return ModelState::Missing;
  bool const same = fs::equivalent(found, path, ec);
  if (!same || ec) return ModelState::Elsewhere;
  // The store's package counts as this model's only with the model's own
  // marker, which its installation writes last: without one the file is
  // another model's body under a name the list has since given this model,
  // or an installation that did not finish.
  return installedRecord(options_.modelDir, id) ? ModelState::Installed : ModelState::Missing;
}

std::uint64_t ModelStore::installedBytes(std::string const& id) const {
  if (!isSafeName(id) || options_.modelDir.empty()) return 0;
  fs::path const path = fs::path(options_.modelDir) / packageNameFor(id);
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  if (fs::is_regular_file(path, ec)) return store::regularFileSize(path);
  std::uint64_t total = 0;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    total += store::regularFileSize(it->path());
  }
  return total;
}

bool ModelStore::updateAvailable(std::string const& id) const {
  if (!isSafeName(id)) return false;
  std::optional<ModelEntry> const entry = findEntry(id);
  if (!entry || state(id) != ModelState::Installed) return false;
  std::optional<nlohmann::json> const marker = installedRecord(options_.modelDir, id);
  if (!marker) return false;
  auto const sha = marker->find("sha256");
  if (sha != marker->end() && !sha->is_string()) return false;
  std::string const installed = sha != marker->end() ? sha->get<std::string>() : std::string();
  return installed != entry->sha256;
}

std::uint64_t ModelStore::partialBytes(std::string const& id) const {
  if (!isSafeName(id) || options_.modelDir.empty() || !findEntry(id)) return 0;
  return store::regularFileSize(store::partialFile(options_.modelDir, id));
}

}  // namespace velto::models
