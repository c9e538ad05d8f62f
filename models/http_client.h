#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::nodes::detail {

struct HttpRequest {
  std::string method = "GET";  // empty means GET; compared case-sensitively
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in order
  std::string body;                                          // sent for every method but GET
  long long timeoutMs = 60000;                               // whole transfer; also caps connecting
  bool followRedirects = false;                              // at most 5
  std::vector<std::string> resolve;                          // libcurl "host:port:address" entries
  // Streams the body here instead of keeping it; false aborts.
  std::function<bool(char const*, std::size_t)> onData;
  // With onData only: called once with the status before the first body byte; false aborts.
  std::function<bool(int)> onStatus;
  std::function<void(long long received, long long expected)> onProgress;
  long long stallTimeoutMs = 0;  // abort below 1 byte/s for this long; 0 disables
  std::string userAgent;         // empty means "VELTO API-Aufruf"
};

struct HttpResponse {
  int status = 0;  // 0 when the transfer failed
  std::string body;
  std::string contentType;
  std::optional<int> retryAfter;  // seconds, at most 3600
  std::string location;
  bool cancelled = false;
  bool timedOut = false;
  std::string error;  // empty on success
};

// Performs one HTTP(S) request over libcurl and returns the whole outcome; an HTTP
// error status is no failure here. `cancel` (may be empty) is polled during the
// transfer and stops it by returning true. Never throws except on memory exhaustion.
HttpResponse httpPerform(HttpRequest const& request, std::function<bool()> const& cancel);

// Takes one response header line as the server sent it (line end included):
// a status line sets `status` and clears what an earlier response of a
// redirect chain set; "Content-Type", "Location" and "Retry-After" fill the
// response. Other lines change nothing.
void readResponseHeaderLine(std::string_view line, HttpResponse& response, int& status);

}  // namespace velto::nodes::detail
