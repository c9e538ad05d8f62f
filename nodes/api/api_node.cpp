// velto.io.api: calls a user-configured HTTP service on request ("Run"),
// stores every answer and shows it again in later evaluations, also after a
// restart, without calling the service again.
#include "nodes/api/api_node.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/messages.h"
#include "nodes/api/api_job.h"
#include "nodes/api/api_outputs.h"
#include "nodes/api/api_policy.h"
#include "nodes/api/api_request.h"
#include "nodes/api/api_store.h"
#include "nodes/lut/lut_file.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"
#include "runtime/port_list.h"

namespace velto::nodes::detail {
namespace {

constexpr char kTypeId[] = "velto.io.api";
constexpr char kDefaultUrl[] = "http://127.0.0.1:8000/run";
constexpr char kDefaultBody[] = "{\n  \"prompt\": {{prompt}}\n}";

std::string textSetting(runtime::ParamValue const& value) {
  if (auto const* text = std::get_if<std::string>(&value)) return *text;
  return {};
}

long long intSetting(runtime::ParamValue const& value) {
  if (auto const* i = std::get_if<long long>(&value)) return *i;
  if (auto const* d = std::get_if<double>(&value)) return roundToInteger(*d);
  if (auto const* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
  return 0;
}

double doubleSetting(runtime::ParamValue const& value, double lo, double hi) {
  double v = 0.0;
  if (auto const* d = std::get_if<double>(&value)) {
    v = *d;
  } else if (auto const* i = std::get_if<long long>(&value)) {
    v = static_cast<double>(*i);
  }
  if (std::isnan(v)) v = lo;
  return std::clamp(v, lo, hi);
}

runtime::PortList portListSetting(runtime::ParamValue const& value) {
  auto const* text = std::get_if<std::string>(&value);
  if (text == nullptr) return {};
  std::optional<runtime::PortList> parsed = runtime::parsePortList(*text, nullptr);
  return parsed ? std::move(*parsed) : runtime::PortList{};
}

ApiResult failureRecord(std::string error) {
  ApiResult record;
  record.error = std::move(error);
  return record;
}

std::string waitingForApproval(std::string const& host) {
  return core::localizedMessage("Wartet auf Freigabe für „" + host + "“", "Waiting for approval for “" + host + "”");
}

class ApiNode final : public runtime::INode {
 public:
  using INode::INode;

  std::uint64_t cacheSalt() const override {
    return resultGeneration_.load() * 0x9E3779B97F4A7C15ull + 0xC2B2AE3D27D4EB50ull;
  }

  void evaluate(runtime::EvalContext& ctx) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ApiNodeSettings const settings = readApiNodeSettings(ctx);
    ApiNetworkPolicy const policy = apiNetworkPolicy();

    std::vector<ApiInputValue> values;
    bool hasImageInput = false;
    for (std::size_t i = 0; i < settings.inputs.size(); ++i) {
      auto const& [name, typeName] = settings.inputs[i];
      if (typeName == "image") hasImageInput = true;
      values.push_back(makeApiInputValue(ctx.input(static_cast<int>(i)), name, typeName, settings, ctx));
      if (ctx.isCancelled()) return;
    }

    HttpRequest const markerRequest = buildApiRequest(settings, values, kApiCredentialMarker);
    std::string const contentKey = apiContentKey(markerRequest, settings);
    std::string const fingerprint = apiInputsFingerprint(settings, values);
    std::string const storeDir = apiResultStoreDirectory();

    bool runChanged = false;
    if (lastRun_) {
      runChanged = *lastRun_ != settings.run;
    } else {
      lastRun_ = settings.run;
    }

    if (std::optional<ApiResult> exact = loadApiResult(storeDir, contentKey)) {
      lastRun_ = settings.run;
      takeOver(std::move(*exact));
      readApiOutputs(ctx, descriptor(), settings, *lastResult_, false);
      return;
    }

    std::optional<ApiResult> linked;
    if (!storeDir.empty()) {
      std::optional<std::vector<std::uint8_t>> const link = readWholeFile(storeDir + "/L-" + fingerprint + ".json");
      if (link) {
        std::string_view const text(reinterpret_cast<char const*>(link->data()), link->size());
        if (std::optional<std::string> const key = linkedContentKey(text)) linked = loadApiResult(storeDir, *key);
      }
    }

    bool const call = (settings.run > 0 && runChanged) || (policy.autoRun && !linked);
    if (!call) {
      lastRun_ = settings.run;
      showStored(ctx, settings, linked, contentKey);
      return;
    }
    if (policy.fullResolutionOnly && hasImageInput && ctx.renderScale() < 0.999f) {
      ctx.addWarning(core::localizedMessage("Wird in voller Auflösung ausgeführt …", "Runs at full resolution …"));
      showStored(ctx, settings, linked, contentKey);
      return;
    }

    std::vector<std::pair<std::string, std::string>> approvals;
    approvals.emplace_back(hostOfUrl(markerRequest.url), settings.url);
    if (settings.mode == 1 && !settings.pollUrl.empty()) {
      std::string host = hostOfUrl(settings.pollUrl);
      if (host.empty() || host.find("{{") != std::string::npos) host = approvals.front().first;
      approvals.emplace_back(std::move(host), settings.pollUrl);
    }
    if (!settings.downloadUrl.empty()) {
      std::string host = hostOfUrl(settings.downloadUrl);
      if (!host.empty() && host.find("{{") == std::string::npos) approvals.emplace_back(std::move(host), settings.downloadUrl);
    }
    for (auto const& [host, url] : approvals) {
      if (host.empty()) {
        lastRun_ = settings.run;
        showFailure(ctx, settings,
                    core::localizedMessage("Keine gültige http- oder https-Adresse: " + url,
                                           "Not a valid http or https address: " + url));
        return;
      }
      HostApproval const approval = isHostApproved({host, url, kTypeId});
      if (approval == HostApproval::denied) {
        lastRun_ = settings.run;
        showFailure(ctx, settings,
                    core::localizedMessage("Netzwerkzugriff auf „" + host + "“ ist nicht freigegeben.",
                                           "Network access to “" + host + "” is not allowed."));
        return;
      }
      if (approval == HostApproval::pending) {
        ctx.setError(waitingForApproval(host));
        return;
      }
    }

    std::string key;
    if (!settings.credential.empty()) {
      ApiNetworkPolicy const secrets = apiNetworkPolicy();
      std::optional<std::string> secret = secrets.secretProvider ? secrets.secretProvider(settings.credential)
                                                                  : readKeychainSecret(settings.credential);
      if (!secret) {
        lastRun_ = settings.run;
        std::string const& name = settings.credential;
        showFailure(ctx, settings,
                    core::localizedMessage(
                        "Kein Schlüssel im Schlüsselbund unter „" + name + "“. Im Inspector „Schlüssel eingeben …“ wählen.",
                        "No key in the keychain under “" + name + "”. Choose “Enter Key …” in the Inspector."));
        return;
      }
      key = std::move(*secret);
    }

    HttpRequest const request = buildApiRequest(settings, values, key);
    ApiResult result;
    std::function<bool()> const cancelled = [&ctx] { return ctx.isCancelled(); };
    runApiJob(result, ctx, settings, request, values, cancelled, policy);
    if (result.error == "cancelled") return;
    if (!result.pendingApprovalHost.empty()) {
      ctx.setError(waitingForApproval(result.pendingApprovalHost));
      return;
    }
    result.contentKey = contentKey;
    result.scale = ctx.renderScale();
    lastRun_ = settings.run;
    if (result.ok && !storeApiResult(storeDir, result, fingerprint)) {
      ctx.addWarning(core::localizedMessage("Ergebnis konnte nicht dauerhaft gespeichert werden: " + storeDir,
                                            "Result could not be stored permanently: " + storeDir));
    }
    takeOver(std::move(result));
    readApiOutputs(ctx, descriptor(), settings, *lastResult_, false);
  }

 private:
  void takeOver(ApiResult&& result) {
    lastResult_ = std::move(result);
    resultGeneration_.fetch_add(1);
  }

  void showFailure(runtime::EvalContext& ctx, ApiNodeSettings const& settings, std::string error) {
    readApiOutputs(ctx, descriptor(), settings, failureRecord(std::move(error)), false);
  }

  // Shows the linked answer, else the one held, else the not-run record.
  void showStored(runtime::EvalContext& ctx, ApiNodeSettings const& settings, std::optional<ApiResult> const& linked,
                  std::string const& contentKey) {
    if (linked) {
      bool const outdated = std::fabs(linked->scale - ctx.renderScale()) < 0.001 && linked->contentKey != contentKey;
      if (!lastResult_ || lastResult_->contentKey != linked->contentKey) lastResult_ = *linked;
      readApiOutputs(ctx, descriptor(), settings, *linked, outdated);
      return;
    }
    if (lastResult_) {
      bool const outdated = lastResult_->ok && lastResult_->contentKey != contentKey;
      readApiOutputs(ctx, descriptor(), settings, *lastResult_, outdated);
      return;
    }
    ctx.addWarning(core::localizedMessage("Noch nicht ausgeführt: „Ausführen“ ruft den Dienst auf",
                                          "Not run yet: “Run” calls the service"));
    readApiOutputs(ctx, descriptor(), settings, failureRecord(core::localizedMessage("Noch nicht ausgeführt", "Not run yet")),
                   false);
  }

  std::mutex mutex_;
  std::optional<std::int64_t> lastRun_;
  std::optional<ApiResult> lastResult_;
  std::atomic<std::uint64_t> resultGeneration_{0};
};

runtime::ParamSpec jobParam(runtime::ParamSpec spec) {
  spec.auxTextA = "mode";
  spec.auxValuesA = {1};
  spec.auxTextB = "Auftrag";
  return spec;
}

runtime::NodeDescriptor apiDescriptor(core::BuiltinTypes const& types) {
  using runtime::ParamKind;
  runtime::NodeDescriptor d;
  d.typeId = kTypeId;
  d.displayName = "API-Aufruf";
  d.category = "IO";
  d.description =
      "Ruft einen Dienst über HTTP auf, etwa ComfyUI, Replicate oder eine eigene Anwendung. Ein- und Ausgänge legt man "
      "im Node fest; aufgerufen wird nur mit „Ausführen“, das Ergebnis bleibt gespeichert.";
  d.version = {0, 1, 0};
  d.flags = runtime::NodeFlags::UsesNetwork;
  d.outputs = {{"ok", types.boolean.id, false}, {"error", types.text.id, false}, {"response", types.text.id, false}};
  std::string const request = "Anfrage";
  std::string const images = "Bilder";
  std::string const response = "Antwort";
  std::string const execution = "Ablauf";
  d.params = {
      {.key = "url", .label = "Adresse", .kind = ParamKind::String, .defaultValue = std::string(kDefaultUrl),
       .auxTextB = request},
      {.key = "method", .label = "Methode", .kind = ParamKind::Enum, .defaultValue = 1LL,
       .enumLabels = {"GET", "POST", "PUT", "DELETE"}, .uiHint = "dropdown", .auxTextB = request},
      {.key = "headers", .label = "Kopfzeilen", .kind = ParamKind::String, .defaultValue = std::string(),
       .uiHint = "multiline", .auxTextB = request},
      {.key = "body", .label = "Körper", .kind = ParamKind::String, .defaultValue = std::string(kDefaultBody),
       .uiHint = "multiline", .auxTextB = request},
      {.key = "bodyMode", .label = "Körperformat", .kind = ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"JSON", "Formular (multipart)", "Kein Körper"}, .auxTextB = request},
      {.key = "credential", .label = "Schlüssel (Schlüsselbund)", .kind = ParamKind::String,
       .defaultValue = std::string(), .uiHint = "keychain", .auxTextB = request},
      {.key = "imageBits", .label = "Bildtiefe", .kind = ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"8 Bit", "16 Bit"}, .auxTextB = images},
      {.key = "sendMaxEdge", .label = "Größte Kante beim Senden", .kind = ParamKind::Int, .defaultValue = 2048LL,
       .min = 0LL, .max = 16384LL, .uiHint = "spinbox", .auxTextB = images, .unit = "px"},
      {.key = "mode", .label = "Ablaufart", .kind = ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Direkt", "Auftrag abfragen"}, .auxTextB = "Auftrag"},
      jobParam({.key = "jobPath", .label = "Pfad der Auftragskennung", .kind = ParamKind::String,
                .defaultValue = std::string("id")}),
      jobParam({.key = "pollUrl", .label = "Abfrage-Adresse", .kind = ParamKind::String, .defaultValue = std::string()}),
      jobParam({.key = "statusPath", .label = "Pfad des Status", .kind = ParamKind::String,
                .defaultValue = std::string("status")}),
      jobParam({.key = "doneValue", .label = "Fertig-Wert", .kind = ParamKind::String,
                .defaultValue = std::string("succeeded")}),
      jobParam({.key = "failValue", .label = "Fehler-Wert", .kind = ParamKind::String,
                .defaultValue = std::string("failed, canceled")}),
      jobParam({.key = "pollInterval", .label = "Abfrageintervall", .kind = ParamKind::Float, .defaultValue = 1.0,
                .min = 0.05, .max = 60.0, .uiHint = "slider", .unit = "s"}),
      {.key = "resultRoot", .label = "Ergebnis-Wurzel", .kind = ParamKind::String, .defaultValue = std::string(),
       .auxTextB = response},
      {.key = "downloadUrl", .label = "Download-Adresse", .kind = ParamKind::String, .defaultValue = std::string(),
       .auxTextB = response},
      {.key = "timeout", .label = "Zeitlimit", .kind = ParamKind::Float, .defaultValue = 120.0, .min = 1.0,
       .max = 3600.0, .uiHint = "slider", .auxTextB = execution, .unit = "s"},
      {.key = "retries", .label = "Wiederholungen", .kind = ParamKind::Int, .defaultValue = 2LL, .min = 0LL,
       .max = 10LL, .uiHint = "spinbox", .auxTextB = execution},
      {.key = "alwaysNew", .label = "Immer neu", .kind = ParamKind::Bool, .defaultValue = false,
       .uiHint = "checkbox", .auxTextB = execution},
      {.key = "run", .label = "Ausführen", .kind = ParamKind::Int, .defaultValue = 0LL, .min = 0LL,
       .max = 1000000000LL, .uiHint = "button", .auxTextB = execution},
      {.key = "inputs", .label = "Eingänge", .kind = ParamKind::String, .defaultValue = std::string("prompt:text"),
       .uiHint = "hidden"},
      {.key = "outputs", .label = "Ausgänge", .kind = ParamKind::String, .defaultValue = std::string("body:text"),
       .uiHint = "hidden"},
  };
  std::vector<std::string> const portTypes = {"text", "scalar", "integer", "boolean", "image", "file"};
  d.portLists = {
      {.paramKey = "inputs", .isInput = true, .allowedTypes = portTypes, .minCount = 0, .maxCount = 16, .optional = true},
      {.paramKey = "outputs", .isInput = false, .allowedTypes = portTypes, .minCount = 0, .maxCount = 16,
       .optional = true},
  };
  return d;
}

}  // namespace

ApiNodeSettings readApiNodeSettings(runtime::EvalContext const& ctx) {
  static constexpr char const* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
  ApiNodeSettings s;
  s.url = textSetting(ctx.param("url"));
  s.method = kMethods[std::clamp<long long>(intSetting(ctx.param("method")), 0, 3)];
  s.headers = textSetting(ctx.param("headers"));
  s.body = textSetting(ctx.param("body"));
  s.bodyMode = static_cast<std::uint32_t>(std::clamp<long long>(intSetting(ctx.param("bodyMode")), 0, 2));
  s.credential = textSetting(ctx.param("credential"));
  s.sixteenBitImages = intSetting(ctx.param("imageBits")) == 1;
  s.sendMaxEdge = static_cast<std::uint32_t>(std::clamp<long long>(intSetting(ctx.param("sendMaxEdge")), 0, 0xffffffffLL));
  s.timeout = doubleSetting(ctx.param("timeout"), 0.1, 86400.0);
  s.retries = static_cast<std::uint32_t>(std::clamp<long long>(intSetting(ctx.param("retries")), 0, 10));
  s.mode = intSetting(ctx.param("mode")) > 0 ? 1 : 0;
  s.jobPath = textSetting(ctx.param("jobPath"));
  s.pollUrl = textSetting(ctx.param("pollUrl"));
  s.statusPath = textSetting(ctx.param("statusPath"));
  s.doneValue = textSetting(ctx.param("doneValue"));
  s.failValue = textSetting(ctx.param("failValue"));
  s.pollInterval = doubleSetting(ctx.param("pollInterval"), 0.01, 3600.0);
  s.resultRoot = textSetting(ctx.param("resultRoot"));
  s.downloadUrl = textSetting(ctx.param("downloadUrl"));
  s.alwaysNew = intSetting(ctx.param("alwaysNew")) != 0;
  s.run = intSetting(ctx.param("run"));
  s.inputs = portListSetting(ctx.param("inputs"));
  s.outputs = portListSetting(ctx.param("outputs"));
  return s;
}

std::string apiRequestKeyText(HttpRequest const& request, ApiNodeSettings const& settings) {
  std::string text;
  auto line = [&text](std::string_view part) {
    text.append(part);
    text.push_back('\n');
  };
  line(request.method);
  line(request.url);
  for (auto const& [name, value] : request.headers) line(name + ": " + value);
  line("");
  line(request.body);
  line("credential=" + settings.credential);
  line(settings.mode == 1 ? "1" : "0");
  line(settings.jobPath);
  line(settings.pollUrl);
  line(settings.statusPath);
  line(settings.doneValue);
  line(settings.resultRoot);
  line(settings.downloadUrl);
  if (settings.alwaysNew) line("run=" + std::to_string(settings.run));
  return text;
}

std::string apiContentKey(HttpRequest const& request, ApiNodeSettings const& settings) {
  return core::md5Hex(apiRequestKeyText(request, settings));
}

bool registerApiNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  runtime::NodeDescriptor const d = apiDescriptor(types);
  return registry.registerNode(d, runtime::makeNodeFactory<ApiNode>(d));
}

}  // namespace velto::nodes::detail
