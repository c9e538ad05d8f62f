#include "nodes/api/api_job.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/messages.h"
#include "nodes/api/api_outputs.h"
#include "nodes/api/api_request.h"
#include "nodes/api/api_transfer.h"
#include "nodes/file/json_path.h"

namespace velto::nodes::detail {
namespace {

using json = nlohmann::json;

bool isSuccess(int status) { return status >= 200 && status <= 299; }

bool parseBody(std::string const& body, json& out) { return !body.empty() && parseJsonDocument(body, out); }

bool contains(std::vector<std::string> const& list, std::string const& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::string replaceJobPlaceholder(std::string const& text, std::string const& jobId) {
  std::string out;
  std::string_view const marker = "{{job}}";
  std::size_t p = 0;
  while (true) {
    std::size_t const at = text.find(marker, p);
    if (at == std::string::npos) {
      out.append(text, p, std::string::npos);
      return out;
    }
    out.append(text, p, at - p);
    out += jobId;
    p = at + marker.size();
  }
}

std::vector<std::string> splitValueList(std::string const& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(",;", start);
    if (end == std::string::npos) end = list.size();
    std::string_view item = std::string_view(list).substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) items.emplace_back(item);
    start = end + 1;
  }
  return items;
}

std::string expandStatusUrl(ApiNodeSettings const& settings, std::vector<ApiInputValue> const& inputs,
                            std::string const& jobId) {
  return expandPlaceholders(settings.pollUrl, PlaceholderPlace::url, settings, inputs, std::string(), jobId);
}

void runApiJob(ApiResult& out, runtime::EvalContext& /*ctx*/, ApiNodeSettings const& settings,
               HttpRequest const& submitted, std::vector<ApiInputValue> const& inputs,
               std::function<bool()> const& cancelled, ApiNetworkPolicy const& policy) {
  out = ApiResult{};
  auto const timeoutMs = static_cast<long long>(settings.timeout * 1000.0);
  std::int64_t const deadline = steadyNowMs() + timeoutMs;
  int const retries = static_cast<int>(settings.retries);
  int const baseDelay = static_cast<int>(std::min<std::uint32_t>(policy.retryBaseDelayMs, 1u << 30));

  HttpRequest request = submitted;
  request.timeoutMs = timeoutMs;
  HttpResponse finalAnswer = performWithRetries(request, cancelled, retries, baseDelay, deadline);
  if (!isSuccess(finalAnswer.status)) {
    describeTransferFailure(out, settings.timeout, finalAnswer);
    return;
  }

  std::string jobId;
  if (settings.mode == 1) {
    json submitDocument;
    json const* idValue = parseBody(finalAnswer.body, submitDocument) ? findJsonField(submitDocument, settings.jobPath) : nullptr;
    if (idValue == nullptr || idValue->is_null()) {
      std::string const excerpt = bodyExcerpt(finalAnswer.body);
      out.ok = false;
      out.error = core::localizedMessage("Auftragskennung nicht gefunden unter „" + settings.jobPath + "“: " + excerpt,
                                         "Job ID not found at “" + settings.jobPath + "”: " + excerpt);
      return;
    }
    jobId = apiJsonText(*idValue);

    std::string const statusUrl = expandStatusUrl(settings, inputs, jobId);
    std::string const statusHost = hostOfUrl(statusUrl);
    bool allowed = !statusUrl.empty() && !statusHost.empty() &&
                   isHostApproved({statusHost, settings.pollUrl, "velto.io.api"}) == HostApproval::approved;
    if (!allowed) {
      out.ok = false;
      out.error = core::localizedMessage("Abfrage-Adresse fehlt oder ist nicht freigegeben: " + statusUrl,
                                         "Status URL missing or not allowed: " + statusUrl);
      return;
    }
    std::string const statusPath = replaceJobPlaceholder(settings.statusPath, jobId);
    std::vector<std::string> const done = splitValueList(settings.doneValue);
    std::vector<std::string> const failed = splitValueList(settings.failValue);
    HttpRequest poll;
    poll.method = "GET";
    poll.url = statusUrl;
    poll.timeoutMs = timeoutMs;
    poll.followRedirects = false;
    // Credentials in the submitted headers go only where the service itself is.
    poll.headers = forwardedHeaders(submitted, statusUrl);
    auto const intervalMs = static_cast<int>(settings.pollInterval * 1000.0);
    while (true) {
      if (!sleepCancellable(intervalMs, cancelled)) {
        out.ok = false;
        out.error = "cancelled";
        return;
      }
      if (steadyNowMs() >= deadline) {
        HttpResponse timedOut;
        timedOut.timedOut = true;
        describeTransferFailure(out, settings.timeout, timedOut);
        return;
      }
      finalAnswer = performWithRetries(poll, cancelled, retries, baseDelay, deadline);
      if (!isSuccess(finalAnswer.status)) {
        describeTransferFailure(out, settings.timeout, finalAnswer);
        return;
      }
      json statusDocument;
      if (!parseBody(finalAnswer.body, statusDocument)) continue;
      json const* statusValue = findJsonField(statusDocument, statusPath);
      if (statusValue == nullptr || statusValue->is_null()) continue;
      std::string const status = apiJsonText(*statusValue);
      if (contains(failed, status)) {
        std::string const excerpt = bodyExcerpt(finalAnswer.body);
        out.ok = false;
        out.error = core::localizedMessage("Auftrag fehlgeschlagen: " + excerpt, "Job failed: " + excerpt);
        return;
      }
      if (done.empty() || contains(done, status)) break;
    }
  }

  out.body.assign(finalAnswer.body.begin(), finalAnswer.body.end());
  out.contentType = finalAnswer.contentType;
  out.resultRoot = replaceJobPlaceholder(settings.resultRoot, jobId);
  out.downloadUrl = replaceJobPlaceholder(settings.downloadUrl, jobId);
  out.ok = true;

  json document;
  if (!parseBody(finalAnswer.body, document)) return;
  std::map<std::string, bool> urls;  // ascending by URL; true when made from the template
  for (auto const& [name, typeName] : settings.outputs) {
    if ((typeName != "image" && typeName != "file") || name == "body") continue;
    json const* base = out.resultRoot.empty() ? &document : findJsonField(document, out.resultRoot);
    if (base == nullptr) continue;
    json const* value = findJsonDottedField(*base, name);
    if (value == nullptr) continue;
    ApiFileRef const ref = substituteValuePlaceholder(*value, out.downloadUrl);
    if (ref.kind != ApiFileRefKind::url) continue;
    urls[ref.url] = urls[ref.url] || ref.fromTemplate;
  }
  if (urls.empty()) return;
  std::vector<ApiDownloadTarget> targets;
  for (auto const& [url, fromTemplate] : urls) targets.push_back({url, fromTemplate});
  downloadApiFiles(out, targets, submitted, settings, cancelled, policy, deadline);
}

}  // namespace velto::nodes::detail
