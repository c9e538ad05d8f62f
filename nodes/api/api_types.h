#pragma once

// The records the HTTP service node ("velto.io.api") passes between its
// stages: the settings of one evaluation, the request values made from its
// inputs and the answer record that is stored, loaded and shown.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/port_list.h"

namespace velto::nodes::detail {

// One file fetched for a URL value of an answer.
struct ApiDownload {
  std::vector<std::uint8_t> bytes;
  std::string mimeType;  // as the download's response gave it
  std::string path;      // the stored file; empty until stored or loaded
};

// One answer of the service: received, loaded from the store or failed.
struct ApiResult {
  bool ok = false;
  std::string error;
  std::vector<std::uint8_t> body;
  std::string contentType;
  std::string bodyPath;
  std::map<std::string, ApiDownload> downloads;  // keyed by the URL as first requested
  std::string contentKey;
  double scale = 1.0;
  std::string resultRoot;
  std::string downloadUrl;
  std::string pendingApprovalHost;
};

// The parameter values one evaluation works with.
struct ApiNodeSettings {
  std::string url;
  std::string method = "POST";
  std::string headers;
  std::string body;
  std::uint32_t bodyMode = 0;  // 0 JSON, 1 multipart form, 2 no body
  std::string credential;      // the name of the stored secret, never the secret
  bool sixteenBitImages = false;
  std::uint32_t sendMaxEdge = 0;  // 0: no limit
  double timeout = 120.0;         // seconds
  std::uint32_t retries = 0;
  std::uint32_t mode = 0;  // 1: job mode
  std::string jobPath;
  std::string pollUrl;
  std::string statusPath;
  std::string doneValue;
  std::string failValue;
  double pollInterval = 1.0;  // seconds
  std::string resultRoot;
  std::string downloadUrl;
  bool alwaysNew = false;
  std::int64_t run = 0;
  runtime::PortList inputs;
  runtime::PortList outputs;
};

enum class ApiValueKind : std::uint32_t { none = 0, text = 1, json = 2, file = 3 };

// One input of the node as the request sees it.
struct ApiInputValue {
  ApiValueKind kind = ApiValueKind::none;
  std::string typeName;  // the declared port type
  std::string text;      // text and json values
  std::vector<std::uint8_t> bytes;
  std::string mimeType;
  std::string fileName;
  std::uint64_t contentHash = 0;  // of file data taken from a file value, else 0
};

}  // namespace velto::nodes::detail
