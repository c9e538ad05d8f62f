#include "nodes/api/api_store.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/replacing_file.h"
#include "nodes/file/json_path.h"
#include "nodes/lut/lut_file.h"
#include "runtime/port_list.h"

namespace velto::nodes::detail {
namespace {

using json = nlohmann::json;

std::string blobName(std::string const& contentKey, std::size_t index) {
  return contentKey + "-d" + std::to_string(index) + ".bin";
}

// A blob name as the store writes it for this key: key, "-d", a decimal index
// without leading zeros, ".bin". Anything else (a path, "..") is refused, so a
// description can never make the loader read a file outside the store.
bool isBlobOf(std::string_view blob, std::string const& contentKey) {
  std::string_view const prefix = "-d";
  std::string_view const suffix = ".bin";
  if (blob.size() <= contentKey.size() + prefix.size() + suffix.size()) return false;
  if (blob.substr(0, contentKey.size()) != contentKey) return false;
  blob.remove_prefix(contentKey.size());
  if (blob.substr(0, prefix.size()) != prefix) return false;
  blob.remove_prefix(prefix.size());
  if (blob.substr(blob.size() - suffix.size()) != suffix) return false;
  blob.remove_suffix(suffix.size());
  if (blob.empty() || blob.size() > 9 || (blob.size() > 1 && blob.front() == '0')) return false;
  for (char const c : blob) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string asText(std::vector<std::uint8_t> const& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A member read as text: absent gives "", another type makes the record unusable.
bool optionalText(json const& object, char const* name, std::string& out) {
  auto const it = object.find(name);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<std::string const&>();
  return true;
}

}  // namespace

bool writeFileAtomically(std::filesystem::path const& target, std::string const& bytes) {
  std::error_code ignored;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ignored);
  core::ReplacingFile file(target.string());
  if (!file.isOpen()) return false;
  if (!file.write(bytes.data(), bytes.size())) return false;
  return file.commitToDisk();
}

bool isStoreKey(std::string_view key) {
  if (key.size() != 32) return false;
  for (char const c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string apiResultDescription(ApiResult const& result) {
  json description = json::object();
  description["version"] = 1;
  description["contentType"] = result.contentType;
  description["scale"] = result.scale;
  description["resultRoot"] = result.resultRoot;
  description["downloadUrl"] = result.downloadUrl;
  json downloads = json::object();
  std::size_t index = 0;
  for (auto const& [url, download] : result.downloads) {
    downloads[url] = json{{"blob", blobName(result.contentKey, index)}, {"mime", download.mimeType}};
    ++index;
  }
  description["downloads"] = std::move(downloads);
  // Texts from a server need not be UTF-8; replacing stray bytes keeps a paid
  // answer storable instead of failing the whole store.
  return description.dump(2, ' ', false, json::error_handler_t::replace);
}

bool storeApiResult(std::string const& storeDir, ApiResult& result, std::string const& linkKey) {
  if (!result.ok || result.contentKey.empty() || storeDir.empty()) return false;
  std::filesystem::path const dir(storeDir);
  std::filesystem::path const bodyPath = dir / (result.contentKey + ".body");
  if (!writeFileAtomically(bodyPath, asText(result.body))) return false;
  result.bodyPath = bodyPath.string();
  std::size_t index = 0;
  for (auto& [url, download] : result.downloads) {
    std::filesystem::path const path = dir / blobName(result.contentKey, index);
    if (!writeFileAtomically(path, asText(download.bytes))) return false;
    download.path = path.string();
    ++index;
  }
  if (!writeFileAtomically(dir / (result.contentKey + ".json"), apiResultDescription(result))) return false;
  if (!linkKey.empty()) {
    json const link{{"content", result.contentKey}};
    (void)writeFileAtomically(dir / ("L-" + linkKey + ".json"), link.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> readWholeFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::string> linkedContentKey(std::string_view linkText) {
  json link;
  if (!parseJsonDocument(linkText, link) || !link.is_object()) return std::nullopt;
  auto const it = link.find("content");
  if (it == link.end() || !it->is_string()) return std::nullopt;
  std::string const& key = it->get_ref<std::string const&>();
  if (!isStoreKey(key)) return std::nullopt;
  return key;
}

std::optional<ApiResult> loadApiResult(std::string const& storeDir, std::string const& contentKey) {
  if (storeDir.empty() || !isStoreKey(contentKey)) return std::nullopt;
  std::filesystem::path const dir(storeDir);
  std::optional<std::vector<std::uint8_t>> const text = readWholeFile((dir / (contentKey + ".json")).string());
  if (!text) return std::nullopt;
  json description;
  std::string_view const view(reinterpret_cast<char const*>(text->data()), text->size());
  if (!parseJsonDocument(view, description) || !description.is_object()) return std::nullopt;

  ApiResult result;
  result.ok = true;
  result.contentKey = contentKey;
  if (!optionalText(description, "contentType", result.contentType)) return std::nullopt;
  if (!optionalText(description, "resultRoot", result.resultRoot)) return std::nullopt;
  if (!optionalText(description, "downloadUrl", result.downloadUrl)) return std::nullopt;
  if (auto const scale = description.find("scale"); scale != description.end()) {
    if (!scale->is_number()) return std::nullopt;
    result.scale = scale->get<double>();
  }

  std::filesystem::path const bodyPath = dir / (contentKey + ".body");
  std::optional<std::vector<std::uint8_t>> body = readWholeFile(bodyPath.string());
  if (!body) return std::nullopt;
  result.body = std::move(*body);
  result.bodyPath = bodyPath.string();

  auto const downloads = description.find("downloads");
  if (downloads != description.end() && downloads->is_object()) {
    for (auto const& [url, entry] : downloads->items()) {
      if (!entry.is_object()) return std::nullopt;
      std::string blob;
      std::string mime;
      if (!optionalText(entry, "blob", blob) || !optionalText(entry, "mime", mime)) return std::nullopt;
      if (!isBlobOf(blob, contentKey)) continue;
      std::filesystem::path const path = dir / blob;
      std::optional<std::vector<std::uint8_t>> bytes = readWholeFile(path.string());
      if (!bytes) continue;
      ApiDownload& download = result.downloads[url];
      download.bytes = std::move(*bytes);
      download.mimeType = std::move(mime);
      download.path = path.string();
    }
  }
  return result;
}

std::string apiInputsFingerprintText(ApiNodeSettings const& settings, std::vector<ApiInputValue> const& values) {
  std::string text = "L1\n";
  auto line = [&text](std::string_view part) {
    text.append(part);
    text.push_back('\n');
  };
  line(settings.url);
  line(settings.method);
  line(settings.headers);
  line(settings.body);
  line(std::to_string(settings.bodyMode));
  line(settings.credential);
  line(settings.sixteenBitImages ? "16" : "8");
  line(std::to_string(settings.sendMaxEdge));
  line(settings.mode == 1 ? "1" : "0");
  line(settings.jobPath);
  line(settings.pollUrl);
  line(settings.statusPath);
  line(settings.doneValue);
  line(settings.resultRoot);
  line(settings.downloadUrl);
  line(runtime::formatPortList(settings.inputs));
  line("run=" + std::to_string(settings.run));
  for (ApiInputValue const& value : values) {
    std::string entry = value.typeName + ":";
    switch (value.kind) {
      case ApiValueKind::text:
      case ApiValueKind::json:
        entry += std::to_string(value.text.size()) + ":" + value.text;
        break;
      case ApiValueKind::file:
        entry += value.typeName == "file" ? std::to_string(value.contentHash) : std::string("image");
        break;
      case ApiValueKind::none:
        break;
    }
    line(entry);
  }
  return text;
}

std::string apiInputsFingerprint(ApiNodeSettings const& settings, std::vector<ApiInputValue> const& values) {
  return core::md5Hex(apiInputsFingerprintText(settings, values));
}

}  // namespace velto::nodes::detail
