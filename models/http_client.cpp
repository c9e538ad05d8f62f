#include "models/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/paths.h"

namespace velto::nodes::detail {
namespace {

constexpr std::size_t kMaxMemoryBody = 536870912;  // 512 MiB
constexpr char kDefaultUserAgent[] = "VELTO API-Aufruf";

struct TransferState {
  HttpResponse* response = nullptr;
  HttpRequest const* request = nullptr;
  bool aborted = false;
  int status = 0;
  bool started = false;
  std::function<bool()> const* cancel = nullptr;
  bool tooLarge = false;
};

void ensureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto& state = *static_cast<TransferState*>(userdata);
  std::size_t const n = size * count;
  HttpRequest const& request = *state.request;
  if (request.onData) {
    if (!state.started) {
      state.started = true;
      if (request.onStatus && !request.onStatus(state.status)) {
        state.aborted = true;
        return 0;
      }
    }
    if (!request.onData(data, n)) {
      state.aborted = true;
      return 0;
    }
    return n;
  }
  if (state.response->body.size() + n > kMaxMemoryBody) {
    state.tooLarge = true;
    return 0;
  }
  state.response->body.append(data, n);
  return n;
}

std::size_t writeHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto& state = *static_cast<TransferState*>(userdata);
  std::size_t const n = size * count;
  readResponseHeaderLine(std::string_view(data, n), *state.response, state.status);
  return n;
}

int progress(void* userdata, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t) {
  auto& state = *static_cast<TransferState*>(userdata);
  if (state.request->onProgress) state.request->onProgress(dlNow, dlTotal);
  if (state.cancel != nullptr && *state.cancel && (*state.cancel)()) return 1;
  return 0;
}

// A line break or NUL inside a header or the method would let a caller's text
// start a header or request of its own.
bool hasLineBreak(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

HttpResponse httpPerform(HttpRequest const& request, std::function<bool()> const& cancel) {
  ensureCurlInitialized();
  HttpResponse response{};

  std::string const method = request.method.empty() ? "GET" : request.method;
  if (hasLineBreak(method) || hasLineBreak(request.userAgent)) {
    response.error = "invalid request method or user agent";
    return response;
  }
  for (auto const& [name, value] : request.headers) {
    if (hasLineBreak(name) || hasLineBreak(value)) {
      response.error = "invalid request header";
      return response;
    }
  }

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) {
    response.error = "curl_easy_init failed";
    return response;
  }
  CURL* const h = easy.get();
  TransferState state;
  state.response = &response;
  state.request = &request;
  state.cancel = &cancel;

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // A request without any time limit at all falls back to the default total limit
  // instead of failing at once.
  long long const totalMs = request.timeoutMs > 0 ? request.timeoutMs : (request.stallTimeoutMs > 0 ? 0 : 60000);
  if (totalMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(totalMs));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(totalMs > 0 ? std::min<long long>(totalMs, 30000) : 30000));
  if (request.stallTimeoutMs > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, request.stallTimeoutMs / 1000)));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, writeHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(h, CURLOPT_USERAGENT, request.userAgent.empty() ? kDefaultUserAgent : request.userAgent.c_str());
  if (!request.onData) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!(method == "DELETE" && request.body.empty())) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }
  std::unique_ptr<curl_slist, SlistFree> resolveList;
  for (std::string const& entry : request.resolve) {
    curl_slist* const next = curl_slist_append(resolveList.get(), entry.c_str());
    if (next) {
      resolveList.release();
      resolveList.reset(next);
    }
  }
  if (resolveList) curl_easy_setopt(h, CURLOPT_RESOLVE, resolveList.get());
  std::unique_ptr<curl_slist, SlistFree> headerList(curl_slist_append(nullptr, "Expect:"));
  for (auto const& [name, value] : request.headers) {
    std::string const line = name + ": " + value;
    curl_slist* const next = curl_slist_append(headerList.get(), line.c_str());
    if (next) {
      headerList.release();
      headerList.reset(next);
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

  CURLcode const code = curl_easy_perform(h);
  long responseCode = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &responseCode);

  if (code == CURLE_OK) {
    response.status = static_cast<int>(responseCode);
    return response;
  }
  response.status = 0;
  response.body.clear();
  if (code == CURLE_ABORTED_BY_CALLBACK || (code == CURLE_WRITE_ERROR && state.aborted)) {
    response.cancelled = true;
    response.error = "cancelled";
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    response.timedOut = true;
    response.error = curl_easy_strerror(code);
  } else if (state.tooLarge) {
    response.error = "response larger than 512 MB";
  } else {
    response.error = curl_easy_strerror(code);
  }
  return response;
}

void readResponseHeaderLine(std::string_view line, HttpResponse& response, int& status) {
  // A status line starts each response of a redirect chain (and a "100
  // Continue" before the final one); its reason phrase may hold a colon.
  if (line.substr(0, 5) == "HTTP/") {
    std::size_t const space = line.find(' ');
    int code = 0;
    if (space != std::string_view::npos) {
      std::from_chars(line.data() + space + 1, line.data() + line.size(), code);
    }
    status = code;
    response.contentType.clear();
    response.location.clear();
    response.retryAfter.reset();
    return;
  }
  std::size_t const colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string const name = core::lowerAscii(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r' || value.back() == '\n')) {
    value.remove_suffix(1);
  }
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (name == "content-type") {
    response.contentType = std::string(value);
  } else if (name == "location") {
    response.location = std::string(value);
  } else if (name == "retry-after") {
    // A number of seconds; an HTTP date or a negative number leaves it unset.
    long long seconds = 0;
    auto const [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    (void)end;
    if (ec == std::errc() && seconds >= 0) {
      response.retryAfter = static_cast<int>(std::min<long long>(seconds, 3600));
    } else if (ec == std::errc::result_out_of_range && value.front() != '-') {
      response.retryAfter = 3600;
    }
  }
}

}  // namespace velto::nodes::detail
