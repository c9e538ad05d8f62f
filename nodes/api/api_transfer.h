#pragma once

// The transfer layer of the HTTP service node: URL parsing, retries with
// back-off inside one deadline, cancellable waits, failure texts, pinned name
// resolution with the private-address rule, and the download of result files.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/http_client.h"
#include "nodes/api/api_policy.h"
#include "nodes/api/api_types.h"

struct sockaddr;

namespace velto::nodes::detail {

struct ParsedUrl {
  bool valid = false;
  std::string scheme;  // "http" or "https"
  std::string origin;  // the URL up to its path, letter case kept
  std::string host;    // as hostOfUrl gives it
  std::string port;    // decimal; the scheme's default when none is named
};

struct ResolvedHost {
  bool ok = false;
  bool anyPrivate = false;
  std::vector<std::string> addresses;  // distinct, resolver order; IPv6 in brackets
  // One libcurl resolve entry "host:port:a1,a2,…" holding every address, so
  // the transfer connects only to addresses that passed the rules.
  std::vector<std::string> pins;
};

ParsedUrl parseHttpUrl(std::string const& url);

// Loopback, private, link-local and unspecified addresses (IPv4-mapped IPv6
// judged by its IPv4 address).
bool isPrivateAddress(sockaddr const* address);
// The same for an address in text form; false for text that is no address.
bool isPrivateAddressText(std::string const& address);

ResolvedHost resolvePinned(ParsedUrl const& url, ApiNetworkPolicy const& policy);

// Replaces the system resolver while set (tests): answers numeric addresses
// for a host, or no value to ask the system.
using ApiResolverOverride = std::function<std::optional<std::vector<std::string>>(std::string const& host)>;
void setApiResolverOverride(ApiResolverOverride resolver);

// Milliseconds of the steady clock.
std::int64_t steadyNowMs();

// True when the whole time passed, false when `cancelled` answered true.
bool sleepCancellable(int milliseconds, std::function<bool()> const& cancelled);

// Up to maxRetries + 1 attempts; 429, 5xx and failed connections are retried
// after baseDelayMs << attempt (at least Retry-After, at most 30 s of it). A
// deadline below 1 means none.
HttpResponse performWithRetries(HttpRequest const& request, std::function<bool()> const& cancelled, int maxRetries,
                                int baseDelayMs, std::int64_t deadlineMs);

std::string bodyExcerpt(std::vector<std::uint8_t> const& body);
std::string bodyExcerpt(std::string const& body);
void describeTransferFailure(ApiResult& out, double timeoutSeconds, HttpResponse const& response);
void refuseDownload(ApiResult& out, std::string const& url, std::string const& reason);

// The headers a poll or download to `url` carries: the submitted ones without
// Content-Type when `url` has the submitted request's origin (scheme, host and
// port), none otherwise.
std::vector<std::pair<std::string, std::string>> forwardedHeaders(HttpRequest const& submitted, std::string const& url);

struct ApiDownloadTarget {
  std::string url;
  bool fromTemplate = false;  // made from the download URL template
};

// Downloads each target (ascending by URL) into out.downloads, following up
// to 5 redirects under the address rules; stops at the first refusal,
// failure, pending approval or cancellation.
void downloadApiFiles(ApiResult& out, std::vector<ApiDownloadTarget> const& targets, HttpRequest const& submitted,
                      ApiNodeSettings const& settings, std::function<bool()> const& cancelled,
                      ApiNetworkPolicy const& policy, std::int64_t deadlineMs);

}  // namespace velto::nodes::detail
