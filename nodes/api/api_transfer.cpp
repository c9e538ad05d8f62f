#include "nodes/api/api_transfer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/messages.h"
#include "core/paths.h"
#include "nodes/api/api_request.h"

namespace velto::nodes::detail {
namespace {

struct ResolverSeam {
  std::mutex mutex;
  ApiResolverOverride resolver;
};

ResolverSeam& resolverSeam() {
  static ResolverSeam seam;
  return seam;
}

bool isPrivateIpv4(std::uint32_t a) {
  std::uint32_t const first = a >> 24;
  std::uint32_t const second = (a >> 16) & 0xff;
  return first == 10 || first == 127 || (first == 172 && second >= 16 && second <= 31) ||
         (first == 169 && second == 254) || (first == 192 && second == 168) || a == 0;
}

// The address as text (IPv6 in brackets); empty when it cannot be written.
std::string addressText(sockaddr const* address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    auto const* v4 = reinterpret_cast<sockaddr_in const*>(address);
    if (inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer) == nullptr) return {};
    return buffer;
  }
  if (address->sa_family == AF_INET6) {
    auto const* v6 = reinterpret_cast<sockaddr_in6 const*>(address);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer) == nullptr) return {};
    return "[" + std::string(buffer) + "]";
  }
  return {};
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

AddrInfoList lookUp(std::string const& host, std::string const& port, bool numericOnly) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (numericOnly) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return AddrInfoList();
  return AddrInfoList(list);
}

bool startsWith(std::string const& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool sameOrigin(ParsedUrl const& a, ParsedUrl const& b) {
  return a.valid && b.valid && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string downloadReason(int reason, std::string const& host) {
  switch (reason) {
    case 1:
      return core::localizedMessage("nur http- und https-Adressen, höchstens 5 Weiterleitungen",
                                    "only http and https addresses, at most 5 redirects");
    case 2:
      return core::localizedMessage("Server „" + host + "“ ist nicht freigegeben", "server “" + host + "” is not allowed");
    case 3: return core::localizedMessage("Name nicht auflösbar", "name does not resolve");
    case 4:
      return core::localizedMessage("lokale oder private Adresse, der Dienst selbst ist nicht lokal",
                                    "local or private address while the service itself is not local");
    default:
      return core::localizedMessage("Weiterleitung auf eine nicht erlaubte Adresse", "redirect to a disallowed address");
  }
}

}  // namespace

ParsedUrl parseHttpUrl(std::string const& url) {
  ParsedUrl parsed;
  std::string const lower = core::lowerAscii(url);
  if (lower.size() < 7) return parsed;
  std::size_t start = 0;
  if (startsWith(lower, "http://")) {
    parsed.scheme = "http";
    start = 7;
  } else if (startsWith(lower, "https://")) {
    parsed.scheme = "https";
    start = 8;
  } else {
    return parsed;
  }
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  parsed.origin = url.substr(0, end);
  std::string authority = lower.substr(start, end - start);
  if (std::size_t const at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  parsed.host = hostOfUrl(url);
  parsed.port = parsed.scheme == "https" ? "443" : "80";
  std::size_t const bracket = authority.rfind(']');
  std::size_t const colon = authority.rfind(':');
  bool const hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (hasPort && colon + 1 < authority.size()) {
    std::string const port = authority.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos) return ParsedUrl{};
    parsed.port = port;
  }
  parsed.valid = !parsed.host.empty();
  return parsed;
}

bool isPrivateAddress(sockaddr const* address) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    auto const* v4 = reinterpret_cast<sockaddr_in const*>(address);
    return isPrivateIpv4(ntohl(v4->sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return false;
  auto const* v6 = reinterpret_cast<sockaddr_in6 const*>(address);
  std::uint8_t const* b = v6->sin6_addr.s6_addr;
  bool zeroTo10 = true;
  for (int i = 0; i < 10; ++i) zeroTo10 = zeroTo10 && b[i] == 0;
  if (zeroTo10 && b[10] == 0xff && b[11] == 0xff) {
    std::uint32_t const a = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
    return isPrivateIpv4(a);
  }
  bool zeroTo15 = zeroTo10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (zeroTo15 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return true;                   // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;   // fe80::/10
  return false;
}

bool isPrivateAddressText(std::string const& address) {
  AddrInfoList const list = lookUp(address, "0", true);
  return list && isPrivateAddress(list->ai_addr);
}

void setApiResolverOverride(ApiResolverOverride resolver) {
  ResolverSeam& seam = resolverSeam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  std::swap(seam.resolver, resolver);
}

ResolvedHost resolvePinned(ParsedUrl const& url, ApiNetworkPolicy const& policy) {
  ResolvedHost resolved;
  ApiResolverOverride resolver;
  {
    ResolverSeam& seam = resolverSeam();
    std::lock_guard<std::mutex> lock(seam.mutex);
    resolver = seam.resolver;
  }
  std::vector<AddrInfoList> lists;
  std::optional<std::vector<std::string>> overridden;
  if (resolver) overridden = resolver(url.host);
  if (overridden) {
    for (std::string const& address : *overridden) {
      if (AddrInfoList list = lookUp(address, url.port, true)) lists.push_back(std::move(list));
    }
  } else if (AddrInfoList list = lookUp(url.host, url.port, false)) {
    lists.push_back(std::move(list));
  }
  bool const exempt =
      std::find(policy.localServiceHosts.begin(), policy.localServiceHosts.end(), url.host) != policy.localServiceHosts.end();
  for (AddrInfoList const& list : lists) {
    for (addrinfo const* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
      std::string const text = addressText(entry->ai_addr);
      if (text.empty()) continue;
      if (!exempt && !resolved.anyPrivate) resolved.anyPrivate = isPrivateAddress(entry->ai_addr);
      if (std::find(resolved.addresses.begin(), resolved.addresses.end(), text) == resolved.addresses.end()) {
        resolved.addresses.push_back(text);
      }
    }
  }
  resolved.ok = !resolved.addresses.empty();
  if (resolved.ok) {
    // One entry for all addresses: a second entry for the same host and port
    // would replace the first instead of adding to it.
    std::string pin = url.host + ":" + url.port + ":";
    for (std::size_t i = 0; i < resolved.addresses.size(); ++i) {
      if (i > 0) pin += ",";
      pin += resolved.addresses[i];
    }
    resolved.pins.push_back(std::move(pin));
  }
  return resolved;
}

std::int64_t steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool sleepCancellable(int milliseconds, std::function<bool()> const& cancelled) {
  std::int64_t const target = steadyNowMs() + milliseconds;
  for (std::int64_t now = steadyNowMs(); now < target; now = steadyNowMs()) {
    if (cancelled && cancelled()) return false;
    std::int64_t const slice = std::clamp<std::int64_t>(target - now, 1, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(slice));
  }
  return !(cancelled && cancelled());
}

HttpResponse performWithRetries(HttpRequest const& request, std::function<bool()> const& cancelled, int maxRetries,
                                int baseDelayMs, std::int64_t deadlineMs) {
  HttpRequest attempt = request;
  for (int a = 0;; ++a) {
    if (deadlineMs >= 1) {
      std::int64_t const remaining = deadlineMs - steadyNowMs();
      if (remaining <= 0) {
        HttpResponse timedOut;
        timedOut.timedOut = true;
        timedOut.error = "timeout";
        return timedOut;
      }
      attempt.timeoutMs = std::min<std::int64_t>(remaining, request.timeoutMs);
    }
    HttpResponse response = httpPerform(attempt, cancelled);
    if (response.cancelled) return response;
    bool const retryable = response.status == 429 || (response.status >= 500 && response.status <= 599) ||
                           (response.status == 0 && !response.timedOut);
    if (!retryable || a >= maxRetries) return response;
    std::int64_t delay = static_cast<std::int64_t>(std::max(baseDelayMs, 0)) << std::min(a, 10);
    if (response.retryAfter) delay = std::max<std::int64_t>(delay, std::int64_t{std::min(*response.retryAfter, 30)} * 1000);
    if (deadlineMs >= 1 && steadyNowMs() + delay >= deadlineMs) return response;
    if (!sleepCancellable(static_cast<int>(delay), cancelled)) {
      HttpResponse stopped;
      stopped.cancelled = true;
      stopped.error = "cancelled";
      return stopped;
    }
  }
}

std::string bodyExcerpt(std::string const& body) {
  if (body.find('\0') != std::string::npos) return "(" + std::to_string(body.size()) + " Bytes)";
  if (body.size() > 300) return body.substr(0, 300) + "\u2026";
  return body;
}

std::string bodyExcerpt(std::vector<std::uint8_t> const& body) { return bodyExcerpt(std::string(body.begin(), body.end())); }

void describeTransferFailure(ApiResult& out, double timeoutSeconds, HttpResponse const& response) {
  out.ok = false;
  if (response.cancelled) {
    out.error = "cancelled";
  } else if (response.timedOut) {
    std::string const t = formatNumberText(timeoutSeconds);
    out.error = core::localizedMessage("Zeitüberschreitung nach " + t + " s", "Timed out after " + t + " s");
  } else if (response.status == 0) {
    out.error = core::localizedMessage("Keine Verbindung: " + response.error, "No connection: " + response.error);
  } else {
    out.error = "HTTP " + std::to_string(response.status) + ": " + bodyExcerpt(response.body);
  }
}

void refuseDownload(ApiResult& out, std::string const& url, std::string const& reason) {
  out.ok = false;
  out.error = core::localizedMessage("Download abgelehnt (" + url + "): " + reason, "Download refused (" + url + "): " + reason);
}

std::vector<std::pair<std::string, std::string>> forwardedHeaders(HttpRequest const& submitted, std::string const& url) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!sameOrigin(parseHttpUrl(submitted.url), parseHttpUrl(url))) return headers;
  for (auto const& header : submitted.headers) {
    if (core::lowerAscii(header.first) != "content-type") headers.push_back(header);
  }
  return headers;
}

void downloadApiFiles(ApiResult& out, std::vector<ApiDownloadTarget> const& targets, HttpRequest const& submitted,
                      ApiNodeSettings const& settings, std::function<bool()> const& cancelled,
                      ApiNetworkPolicy const& policy, std::int64_t deadlineMs) {
  ParsedUrl const service = parseHttpUrl(submitted.url);
  std::optional<bool> serviceLocal;
  auto const timeoutMs = static_cast<long long>(settings.timeout * 1000.0);
  for (ApiDownloadTarget const& target : targets) {
    std::string current = target.url;
    for (int hop = 0;; ++hop) {
      if (cancelled && cancelled()) {
        out.ok = false;
        out.error = "cancelled";
        return;
      }
      ParsedUrl const p = parseHttpUrl(current);
      if (!p.valid || hop >= 6) {
        refuseDownload(out, current, downloadReason(1, p.host));
        return;
      }
      if (p.host != service.host) {
        HostApprovalRequest request;
        request.host = p.host;
        request.url = target.fromTemplate && hop == 0 ? settings.downloadUrl : current;
        request.nodeTypeId = "velto.io.api";
        HostApproval const approval = isHostApproved(request);
        if (approval == HostApproval::denied) {
          refuseDownload(out, current, downloadReason(2, p.host));
          return;
        }
        if (approval == HostApproval::pending) {
          out.ok = false;
          out.pendingApprovalHost = p.host;
          return;
        }
      }
      ResolvedHost const resolved = resolvePinned(p, policy);
      if (!resolved.ok) {
        refuseDownload(out, current, downloadReason(3, p.host));
        return;
      }
      if (resolved.anyPrivate) {
        if (!serviceLocal) {
          ResolvedHost const serviceResolved = resolvePinned(service, policy);
          serviceLocal = serviceResolved.ok && serviceResolved.anyPrivate;
        }
        if (!*serviceLocal) {
          refuseDownload(out, current, downloadReason(4, p.host));
          return;
        }
      }
      HttpRequest get;
      get.method = "GET";
      get.url = current;
      get.timeoutMs = timeoutMs;
      get.followRedirects = false;
      get.resolve = resolved.pins;
      get.headers = forwardedHeaders(submitted, current);
      HttpResponse const response =
          performWithRetries(get, cancelled, static_cast<int>(settings.retries), static_cast<int>(policy.retryBaseDelayMs),
                             deadlineMs);
      if (response.status >= 300 && response.status <= 399 && !response.location.empty()) {
        std::string const& location = response.location;
        if (startsWith(location, "http://") || startsWith(location, "https://") || startsWith(location, "HTTP://") ||
            startsWith(location, "HTTPS://")) {
          current = location;
        } else if (startsWith(location, "//")) {
          current = p.scheme + ":" + location;
        } else if (startsWith(location, "/")) {
          current = p.origin + location;
        } else {
          refuseDownload(out, current, downloadReason(5, p.host));
          return;
        }
        continue;
      }
      if (response.status >= 200 && response.status <= 299) {
        ApiDownload& download = out.downloads[target.url];
        download.bytes.assign(response.body.begin(), response.body.end());
        download.mimeType = response.contentType;
        break;
      }
      ApiResult failure;
      describeTransferFailure(failure, settings.timeout, response);
      out.ok = false;
      out.error = response.cancelled ? failure.error
                                     : core::localizedMessage("Download fehlgeschlagen (" + current + "): " + failure.error,
                                                              "Download failed (" + current + "): " + failure.error);
      return;
    }
  }
}

}  // namespace velto::nodes::detail
