#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velto::models {

enum class ModelKind : std::uint32_t {
  CoreML = 0,  // a ZIP archive holding the compiled model folder named like the package
  File = 1,    // the downloaded file itself is the package
};

struct ModelEntry {
  std::string id;
  std::string version;
  std::string titleDe;
  std::string titleEn;
  ModelKind kind = ModelKind::CoreML;
  std::string package;
  std::string file;  // as listed: absolute URL or a name relative to the list's folder
  std::string url;   // the resolved download address
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t installedSize = 0;
  std::string license;
  std::string licenseUrl;
  std::string source;
  std::string minVelto;
  std::vector<std::string> nodes;
};

struct ModelList {
  int format = 0;
  std::string issued;
  std::vector<ModelEntry> models;
};

struct ListResult {
  bool ok = false;
  ModelList list;
  std::string message;  // why the list is not used; empty when ok
  // One line per entry of a usable list left out because its package would
  // land on one of the store's own files, in the message language.
  std::vector<std::string> skipped;
};

// Verifies the signature of a published model list ("VELTO-MODELS-V1\n" + list
// text) and reads its well-formed entries. Relative download names are resolved
// against the folder of `listUrl`. Each kept entry has an id and a package path
// of its own: a later entry repeating either is left out, and so is one whose
// package is a name the store keeps for itself. Never throws for malformed
// input.
ListResult verifyModelList(std::string const& listText, std::string const& signatureText,
                           std::array<std::uint8_t, 32> const& publicKey, std::string const& listUrl);

}  // namespace velto::models
