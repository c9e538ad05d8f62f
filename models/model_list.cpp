#include "models/model_list.h"

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "core/messages.h"
#include "models/ed25519.h"
#include "models/model_text.h"
#include "models/store_files.h"

namespace velto::models {
namespace {

using Json = nlohmann::json;

constexpr char kSignedPrefix[] = "VELTO-MODELS-V1\n";

std::string str(Json const& object, char const* key) {
  auto const it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::uint64_t num(Json const& object, char const* key) {
  auto const it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    std::int64_t const v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

ListResult failWith(std::string message) {
  ListResult result;
  result.message = std::move(message);
  return result;
}

ListResult fail() {
  return failWith(core::localizedMessage("Modell-Liste: kein g\xC3\xBCltiges JSON.", "Model list: not valid JSON."));
}

// The list format as an integer: a number truncates, a boolean is 0 or 1, a missing
// member is 0. Any other type has no format; a number outside the int range can
// never be 1 and reads as 0.
bool readFormat(Json const& root, int& format) {
  auto const it = root.find("format");
  format = 0;
  if (it == root.end()) return true;
  if (it->is_boolean()) {
    format = it->get<bool>() ? 1 : 0;
  } else if (it->is_number_unsigned()) {
    std::uint64_t const v = it->get<std::uint64_t>();
    format = v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? static_cast<int>(v) : 0;
  } else if (it->is_number_integer()) {
    std::int64_t const v = it->get<std::int64_t>();
    format = v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max() ? static_cast<int>(v) : 0;
  } else if (it->is_number_float()) {
    double const v = it->get<double>();
    format = v > -2147483649.0 && v < 2147483648.0 ? static_cast<int>(v) : 0;
  } else {
    return false;
  }
  return true;
}

bool isLowerHex64(std::string const& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool startsWith(std::string const& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Plain HTTP is allowed only to this machine; the host must end right after the
// loopback name or address, so "http://localhost.example.net/" does not count. A
// port is digits only, so "http://localhost:80@example.net/" (whose host is
// example.net) does not count either.
bool isLoopbackHttp(std::string const& url) {
  for (std::string_view prefix : {std::string_view("http://127.0.0.1"), std::string_view("http://localhost")}) {
    if (!startsWith(url, prefix)) continue;
    std::size_t at = prefix.size();
    if (at < url.size() && url[at] == ':') {
      ++at;
      while (at < url.size() && url[at] >= '0' && url[at] <= '9') ++at;
    } else if (at < url.size() && url[at] != '/') {
      continue;
    }
    if (at == url.size() || url[at] == '/') return true;
  }
  return false;
}

bool resolveDownload(ModelEntry& entry, std::string const& base) {
  if (entry.file.find("://") != std::string::npos) {
    if (!startsWith(entry.file, "https://") && !isLoopbackHttp(entry.file)) return false;
    entry.url = entry.file;
    return true;
  }
  if (!isSafeName(entry.file)) return false;
  entry.url = base + entry.file;
  return true;
}

bool readEntry(Json const& item, ModelEntry& entry) {
  entry.id = str(item, "id");
  entry.version = str(item, "version");
  entry.titleDe = str(item, "title_de");
  entry.titleEn = str(item, "title_en");
  std::string const kind = str(item, "kind");
  entry.package = str(item, "package");
  entry.file = str(item, "file");
  entry.size = num(item, "size");
  entry.sha256 = str(item, "sha256");
  entry.installedSize = num(item, "installed_size");
  entry.license = str(item, "license");
  entry.licenseUrl = str(item, "license_url");
  entry.source = str(item, "source");
  entry.minVelto = str(item, "min_velto");
  auto const nodes = item.find("nodes");
  if (nodes != item.end() && nodes->is_array()) {
    for (Json const& node : *nodes) {
      if (node.is_string()) entry.nodes.push_back(node.get<std::string>());
    }
  }

  if (kind == "coreml") {
    entry.kind = ModelKind::CoreML;
    if (entry.package != entry.id + ".mlmodelc") return false;
  } else if (kind == "file") {
    entry.kind = ModelKind::File;
    if (!startsWith(entry.package, entry.id + ".")) return false;
  } else {
    return false;
  }
  if (!isSafeName(entry.id) || !isSafeName(entry.package)) return false;
  if (entry.file.empty() || entry.size == 0) return false;
  return isLowerHex64(entry.sha256);
}

}  // namespace

ListResult verifyModelList(std::string const& listText, std::string const& signatureText,
                           std::array<std::uint8_t, 32> const& publicKey, std::string const& listUrl) {
  std::string signature = signatureText;
  while (!signature.empty() && (signature.back() == ' ' || signature.back() == '\r' || signature.back() == '\n')) {
    signature.pop_back();
  }
  std::string message = kSignedPrefix;
  message += listText;
  if (!core::verifyEd25519Signature(message, signature, publicKey)) {
    return failWith(core::localizedMessage(
        "Modell-Liste: Signatur ung\xC3\xBCltig \xE2\x80\x93 die Liste wird nicht verwendet.",
        "Model list: invalid signature \xE2\x80\x93 the list is not used."));
  }

  Json const root = Json::parse(listText, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (root.is_discarded()) return fail();
  auto const models = root.is_object() ? root.find("models") : root.end();
  if (!root.is_object() || models == root.end() || !models->is_array()) {
    return failWith(core::localizedMessage("Modell-Liste: Feld \"models\" fehlt.",
                                           "Model list: field \"models\" is missing."));
  }
  int format = 0;
  if (!readFormat(root, format)) return fail();
  if (format != 1) {
    return failWith(core::localizedMessage("Die Modell-Liste braucht eine neuere Version von Orbisal Velto.",
                                           "The model list requires a newer version of Orbisal Velto."));
  }

  ListResult result;
  result.list.format = 1;
  result.list.issued = str(root, "issued");
  std::string const base = urlDirectory(listUrl);
  std::set<std::string> seen;
  // Two models on one package would share its file: the store would count
  // one installed with the other's body, and removing it would delete the
  // other's package.
  std::set<std::string> packages;
  for (Json const& item : *models) {
    if (!item.is_object()) continue;
    ModelEntry entry;
    if (!readEntry(item, entry)) continue;
    if (seen.count(entry.id) != 0) continue;
    if (!resolveDownload(entry, base)) continue;
    if (store::isStoreFileName(entry.package)) {
      result.skipped.push_back(core::localizedMessage(
          "Modell \xE2\x80\x9E" + entry.id + "\xE2\x80\x9C ausgelassen: der Paketname \xE2\x80\x9E" + entry.package +
              "\xE2\x80\x9C geh\xC3\xB6rt dem Modell-Ordner selbst.",
          "Model \"" + entry.id + "\" skipped: the package name \"" + entry.package +
              "\" belongs to the model folder itself."));
      continue;
    }
    if (packages.count(entry.package) != 0) continue;
    seen.insert(entry.id);
    packages.insert(entry.package);
    result.list.models.push_back(std::move(entry));
  }
  result.ok = true;
  return result;
}

}  // namespace velto::models
