// velto.convert.filetotext, velto.convert.texttofile, velto.convert.jsonfield
// and velto.convert.jsonfields: files as UTF-8 text, texts as files, and
// fields read out of JSON documents.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/file_data.h"
#include "core/messages.h"
#include "core/mime_type.h"
#include "nodes/common/context_params.h"
#include "nodes/common/value_output.h"
#include "nodes/file/file_nodes.h"
#include "nodes/file/json_path.h"
#include "runtime/node.h"
#include "runtime/port_list.h"

namespace velto::nodes::detail {

namespace {

using Json = nlohmann::json;

// Compact serialisation; invalid UTF-8 inside strings cannot occur, as the
// text was checked before parsing.
std::string jsonText(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get_ref<const std::string&>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

double jsonNumber(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  return 0.0;
}

bool jsonTruth(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return true;  // objects and arrays, even empty ones
}

class FileToTextNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::FileData* file = heldInput<core::FileData>(ctx, 0);
    if (file == nullptr || !file->present) {
      ctx.setError(core::localizedMessage("Keine Datei am Eingang", "No file at the input"));
      return;
    }
    std::optional<std::string> text;
    fileDataToText(text, ctx, *file);
    if (text) setTypedOutput(ctx, descriptor(), 0, std::move(*text));
  }
};

class TextToFileNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const std::string* input = ctx.input(0).getString();
    const std::string text = input != nullptr ? *input : std::string();
    std::string name = lastPathComponent(stringParam(ctx, "fileName"));
    if (name.empty()) name = "text.txt";
    std::string mimeType = stringParam(ctx, "mimeType");
    if (mimeType.empty()) mimeType = core::mimeTypeFromExtension(name);
    if (mimeType.empty()) mimeType = "text/plain";
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    setTypedOutput(ctx, descriptor(), 0,
                   core::FileData::fromBytes(std::move(bytes), std::move(name), std::move(mimeType)));
  }
};

// The document from input 0 (a file) or input 1 (a text); false with the
// node's error set when there is none or it is not JSON.
bool readJsonInput(runtime::EvalContext& ctx, Json& document) {
  std::optional<std::string> text;
  const core::FileData* file = heldInput<core::FileData>(ctx, 0);
  if (file != nullptr && file->present) {
    fileDataToText(text, ctx, *file);
    if (!text) return false;
  } else if (const std::string* json = ctx.input(1).getString()) {
    text = *json;
  } else {
    ctx.setError(core::localizedMessage("Weder Datei noch Text angeschlossen", "Neither a file nor a text is connected"));
    return false;
  }
  if (!parseJsonDocument(*text, document)) {
    ctx.setError(core::localizedMessage("Kein gültiges JSON", "Not valid JSON"));
    return false;
  }
  return true;
}

std::string notFoundMessage() { return core::localizedMessage("JSON-Feld nicht gefunden: ", "JSON field not found: "); }

class JsonFieldNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    Json document;
    if (!readJsonInput(ctx, document)) return;
    const std::string field = stringParam(ctx, "field");
    const Json* found = findJsonField(document, field);
    if (found == nullptr) ctx.addWarning(notFoundMessage() + field);
    setTypedOutput(ctx, descriptor(), 0, found != nullptr ? jsonText(*found) : std::string());
    setTypedOutput(ctx, descriptor(), 1, found != nullptr ? jsonNumber(*found) : 0.0);
    setTypedOutput(ctx, descriptor(), 2, found != nullptr);
  }
};

class JsonFieldsNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    Json document;
    if (!readJsonInput(ctx, document)) return;
    const std::optional<runtime::PortList> entries = runtime::parsePortList(stringParam(ctx, "fields"));
    bool allFound = true;
    std::string missing;
    const std::size_t count = entries ? entries->size() : 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& [name, type] = (*entries)[i];
      const Json* v = findJsonDottedField(document, name);
      if (v == nullptr) {
        allFound = false;
        missing += (missing.empty() ? "" : ", ") + name;
      }
      const core::TypeRef typeRef = ctx.types().findByName(type);
      const int port = static_cast<int>(i) + 1;
      if (type == "text") {
        ctx.setOutput(port, core::makeValue<std::string>(typeRef, v != nullptr ? jsonText(*v) : std::string()));
      } else if (type == "boolean") {
        ctx.setOutput(port, core::makeValue<bool>(typeRef, v != nullptr && jsonTruth(*v)));
      } else if (type == "integer") {
        ctx.setOutput(port, core::makeValue<long long>(typeRef, roundToInteger(v != nullptr ? jsonNumber(*v) : 0.0)));
      } else {
        ctx.setOutput(port, core::makeValue<double>(typeRef, v != nullptr ? jsonNumber(*v) : 0.0));
      }
    }
    if (!allFound) ctx.addWarning(notFoundMessage() + missing);
    setTypedOutput(ctx, descriptor(), 0, allFound);
  }

  // Nearest integer, halves away from zero; saturated at the 64-bit limits,
  // NaN as 0 (std::llround leaves those cases unspecified).
  static long long roundToInteger(double d) {
    if (std::isnan(d)) return 0;
    const double r = std::round(d);
    if (r >= 9223372036854775808.0) return std::numeric_limits<long long>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<long long>::min();
    return static_cast<long long>(r);
  }
};

runtime::ParamSpec stringParam(const char* key, const char* label, const char* value, const char* hint = "") {
  return {.key = key, .label = label, .kind = runtime::ParamKind::String, .defaultValue = std::string(value),
          .uiHint = hint};
}

}  // namespace

bool isUtf8Text(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      cp = c & 0x07u;
    } else {
      return false;  // a continuation byte, an overlong lead (C0, C1) or beyond F4
    }
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char cc = s[i + k];
      if ((cc & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000)) return false;  // overlong
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

void fileDataToText(std::optional<std::string>& result, runtime::EvalContext& ctx, const core::FileData& file) {
  result.reset();
  if (file.size > kMaxTextFileBytes) {
    ctx.setError(core::localizedMessage("Datei zu groß für Text (höchstens 16 MB): ",
                                        "File too large for text (16 MB at most): ") +
                 file.name);
    return;
  }
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!file.readAll(bytes, error)) {
    ctx.setError(std::move(error));
    return;
  }
  std::size_t start = 0;
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) start = 3;
  if (!isUtf8Text(bytes.data() + start, bytes.size() - start)) {
    ctx.setError(core::localizedMessage("Die Datei ist kein UTF-8-Text: ", "The file is not UTF-8 text: ") + file.name +
                 " (" + file.mimeType + ")");
    return;
  }
  result.emplace(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
}

bool registerFileToTextNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.convert.filetotext", "Datei als Text", "Convert",
      "Liest ein Datei-Signal als UTF-8-Text, etwa JSON, CSV oder Untertitel. Binärdateien und Dateien über 16 MB "
      "werden mit einer Meldung abgelehnt.");
  d.inputs = {{"file", types.file.id, false}};
  d.outputs = {{"text", types.text.id, false}};
  return registry.registerNode(d, runtime::makeNodeFactory<FileToTextNode>(d));
}

bool registerTextToFileNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.convert.texttofile", "Text als Datei", "Convert",
      "Macht aus einem Text ein Datei-Signal mit Dateiname und MIME-Typ, etwa um JSON oder CSV mit Datei speichern "
      "(roh) abzulegen.");
  d.inputs = {{"text", types.text.id, true}};
  d.outputs = {{"file", types.file.id, false}};
  d.params = {stringParam("fileName", "Dateiname", "text.txt"), stringParam("mimeType", "MIME-Typ", "")};
  return registry.registerNode(d, runtime::makeNodeFactory<TextToFileNode>(d));
}

bool registerJsonFieldNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.convert.jsonfield", "JSON-Feld lesen", "Convert",
      "Holt ein Feld aus JSON, etwa aus der Antwort eines Dienstes, als Text und Zahl. Pfad wie "
      "„ergebnis.dateien[0].url“ oder als JSON-Pointer.");
  d.inputs = {{"file", types.file.id, true}, {"json", types.text.id, true}};
  d.outputs = {{"text", types.text.id, false}, {"value", types.scalar.id, false}, {"found", types.boolean.id, false}};
  d.params = {stringParam("field", "Feld", "")};
  return registry.registerNode(d, runtime::makeNodeFactory<JsonFieldNode>(d));
}

bool registerJsonFieldsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.convert.jsonfields", "JSON-Felder lesen", "Convert",
      "Holt mehrere Felder aus JSON auf einmal, je Feld einen Ausgang. Die Ausgänge legt man im Node selbst fest: "
      "Name ist der Pfad wie „choices.0.text“, der Typ bestimmt, ob Text, Zahl, Ganzzahl oder Schalter herauskommt.");
  d.inputs = {{"file", types.file.id, true}, {"json", types.text.id, true}};
  d.outputs = {{"found", types.boolean.id, false}};
  d.params = {stringParam("fields", "Felder", "name:text; wert:scalar", "hidden")};
  d.portLists = {{.paramKey = "fields",
                  .isInput = false,
                  .allowedTypes = {"text", "scalar", "integer", "boolean"},
                  .minCount = 1,
                  .maxCount = 16}};
  return registry.registerNode(d, runtime::makeNodeFactory<JsonFieldsNode>(d));
}

}  // namespace velto::nodes::detail
