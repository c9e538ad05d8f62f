// velto.ai.classify: the Vision layer's scene classes as the best class, a
// list of the leading ones and a control signal: how strongly a class whose
// identifier contains one of the search terms was recognised.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "nodes/common/value_output.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "vision/classification.h"

namespace velto::nodes::detail {

namespace {

// ASCII letters lower-cased, every other byte kept: a byte above 0x7F is
// part of a UTF-8 sequence and must not reach the C library's tolower.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isTermBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The piece collected in `buffer` as a term: blanks, tabs, line feeds and
// carriage returns removed at both ends, dropped when nothing remains, lower
// case. The buffer is emptied.
void appendSearchTerm(std::string& buffer, std::vector<std::string>& terms) {
  std::size_t begin = 0;
  std::size_t end = buffer.size();
  while (begin < end && isTermBlank(buffer[begin])) ++begin;
  while (end > begin && isTermBlank(buffer[end - 1])) --end;
  if (end > begin) terms.push_back(lowerAscii(std::string_view(buffer).substr(begin, end - begin)));
  buffer.clear();
}

std::vector<std::string> searchTerms(const std::string& text) {
  std::vector<std::string> terms;
  std::string buffer;
  for (char c : text) {
    if (c == ',') {
      appendSearchTerm(buffer, terms);
    } else {
      buffer.push_back(c);
    }
  }
  appendSearchTerm(buffer, terms);
  return terms;
}

// Two decimals with a point, whatever the process locale (as a classic-locale
// stream in fixed notation writes it).
std::string twoDecimals(double value) {
  char buffer[400];
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 2);
  return r.ec == std::errc() ? std::string(buffer, r.ptr) : std::string();
}

class ClassifyNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long topN = std::clamp(paramInt(ctx, "topN", 5), 1LL, 20LL);
    const auto minConfidence = static_cast<float>(paramDouble(ctx, "minConfidence", 0.1));
    const std::string searchTerm = paramString(ctx, "searchTerm");
    const auto matchThreshold = static_cast<float>(paramDouble(ctx, "matchThreshold", 0.3));

    vision::ClassificationResult r = vision::classifyImage(visionInputImage(ctx));
    std::vector<vision::ClassificationLabel> classes;
    if (!r.ok) {
      ctx.addWarning(visionUnavailableWarning("Bildklassifikation", "Image Classification", r.error,
                                              ") -- gebe leere Ergebnisse aus.", ") -- outputting empty results."));
    } else {
      classes = std::move(r.labels);
    }

    std::vector<const vision::ClassificationLabel*> selected;
    for (const vision::ClassificationLabel& c : classes) {
      if (static_cast<long long>(selected.size()) >= topN) break;
      if (!(c.confidence >= minConfidence)) continue;  // NaN is skipped too
      selected.push_back(&c);
    }
    std::string label;
    double confidence = 0.0;
    std::string list;
    if (!selected.empty()) {
      label = selected.front()->identifier;
      confidence = static_cast<double>(selected.front()->confidence);
    }
    for (std::size_t i = 0; i < selected.size(); ++i) {
      if (i > 0) list.push_back('\n');
      list.append(selected[i]->identifier).append(": ").append(twoDecimals(selected[i]->confidence));
    }

    const std::vector<std::string> terms = searchTerms(searchTerm);
    float score = 0.0f;
    if (!terms.empty()) {
      for (const vision::ClassificationLabel& c : classes) {
        const std::string id = lowerAscii(c.identifier);
        const bool hit = std::any_of(terms.begin(), terms.end(),
                                     [&id](const std::string& t) { return id.find(t) != std::string::npos; });
        if (hit && c.confidence > score) score = c.confidence;
      }
    }
    const bool matched = !terms.empty() && score >= matchThreshold;

    setTypedOutput<std::string>(ctx, descriptor(), 0, std::move(label));
    setTypedOutput<double>(ctx, descriptor(), 1, confidence);
    setTypedOutput<std::string>(ctx, descriptor(), 2, std::move(list));
    setTypedOutput<double>(ctx, descriptor(), 3, static_cast<double>(score));
    setTypedOutput<bool>(ctx, descriptor(), 4, matched);
  }
};

}  // namespace

bool registerClassifyNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.classify", "Bildklassifikation",
      analysisUnavailableHere("Klassifiziert das ganze Bild in tausende englische Klassen. Liefert beste Klasse, "
                              "Konfidenz und Liste; ein „Suchbegriff“ ergibt ein Steuersignal, etwa für eine Weiche."),
      1);
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"label", types.text.id, false}, {"confidence", types.scalar.id, false},
               {"list", types.text.id, false},  {"match", types.scalar.id, false},
               {"matched", types.boolean.id, false}};
  d.params = {
      visionIntParam("topN", "Anzahl Ergebnisse", 5, 1, 20, "spinbox"),
      visionFloatParam("minConfidence", "Mindestkonfidenz", 0.1, 0.0, 1.0, "slider"),
      visionStringParam("searchTerm", "Suchbegriff", ""),
      visionFloatParam("matchThreshold", "Schwellenwert für Treffer", 0.3, 0.0, 1.0, "slider"),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ClassifyNode>(d));
}

}  // namespace velto::nodes::detail
