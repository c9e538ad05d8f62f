// velto.ai.imagetext: how well an image matches freely written terms. The
// image and one prompt per term are embedded by the CLIP B/32 encoders; the
// cosine similarities become absolute scores or a softmax over the terms.
// The image embedding and the prompt embeddings stay in the node, so
// changing terms, scoring or threshold never reruns the image encoder and
// only new prompts reach the text encoder.
#include "nodes/ai_imaging/image_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/messages.h"
#include "models/model_lookup.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"
#include "runtime/port_list.h"
#include "vision/ai_node_messages.h"
#include "vision/clip_encoders.h"

namespace velto::nodes::detail {

namespace imagetext {

namespace {

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string> splitTerms(std::string_view text) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\r' && text[i] != ',' && text[i] != ';') continue;
    const std::string_view piece = trimmed(text.substr(start, i - start));
    if (!piece.empty()) terms.emplace_back(piece);
    start = i + 1;
  }
  return terms;
}

std::string promptFor(std::string_view sentenceTemplate, const std::string& term) {
  const std::string_view t = trimmed(sentenceTemplate);
  if (t.empty()) return term;
  if (t.find("{}") == std::string_view::npos) return std::string(t) + " " + term;
  std::string prompt;
  std::size_t p = 0;
  for (std::size_t at = t.find("{}"); at != std::string_view::npos; at = t.find("{}", p)) {
    prompt.append(t.substr(p, at - p));
    prompt += term;
    p = at + 2;
  }
  prompt.append(t.substr(p));
  return prompt;
}

bool looksGerman(std::string_view term) {
  // ä ö ü Ä Ö Ü are C3 A4, B6, BC, 84, 96, 9C; ß is C3 9F.
  for (std::size_t i = 0; i + 1 < term.size(); ++i) {
    if (static_cast<unsigned char>(term[i]) != 0xC3) continue;
    switch (static_cast<unsigned char>(term[i + 1])) {
      case 0xA4: case 0xB6: case 0xBC: case 0x84: case 0x96: case 0x9C: case 0x9F:
        return true;
      default:
        break;
    }
  }
  return false;
}

float similarity(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float absoluteScore(float similarity) {
  constexpr float kDivisor = kScoreCeiling - kScoreFloor;  // 0.13999999, one ulp below 0.14f
  const float score = (similarity - kScoreFloor) / kDivisor;
  return score > 0.0f ? (score < 1.0f ? score : 1.0f) : 0.0f;
}

std::vector<float> relativeScores(const std::vector<float>& similarities) {
  std::vector<float> scores(similarities.size(), 0.0f);
  if (similarities.empty()) return scores;
  const float top = *std::max_element(similarities.begin(), similarities.end());
  std::vector<float> e(similarities.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < similarities.size(); ++i) {
    e[i] = std::exp(kLogitScale * (similarities[i] - top));
    sum += static_cast<double>(e[i]);
  }
  for (std::size_t i = 0; i < similarities.size(); ++i) {
    scores[i] = static_cast<float>(static_cast<double>(e[i]) / sum);
  }
  return scores;
}

std::size_t bestIndex(const std::vector<float>& similarities) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < similarities.size(); ++i) {
    if (similarities[i] > similarities[best]) best = i;
  }
  return best;
}

std::string rankedList(const std::vector<std::string>& terms, const std::vector<float>& scores) {
  std::vector<std::size_t> order(std::min(terms.size(), scores.size()));
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  std::string list;
  for (std::size_t i : order) {
    if (!list.empty()) list += '\n';
    char number[64];
    const auto written = std::to_chars(number, number + sizeof number, static_cast<double>(scores[i]),
                                       std::chars_format::fixed, 2);
    list += terms[i];
    list += ": ";
    list.append(number, written.ec == std::errc() ? written.ptr : number);
  }
  return list;
}

}  // namespace imagetext

namespace {

constexpr const char* kImagePackage = "CLIPImageB32F16.mlpackage";
constexpr const char* kTextPackage = "CLIPTextB32F16.mlpackage";
constexpr std::size_t kPromptMapLimit = 512;

// The number of entries of a port-list parameter; 0 when it does not parse.
std::size_t portListCount(const runtime::ParamValue& value) {
  const std::string* text = std::get_if<std::string>(&value);
  if (text == nullptr) return 0;
  const std::optional<runtime::PortList> list = runtime::parsePortList(*text);
  return list ? list->size() : 0;
}

// The text an input holds when its trimmed form is not empty.
const std::string* nonBlankText(const runtime::EvalContext& ctx, int index) {
  const std::string* text = ctx.input(index).getIf<std::string>();
  return text != nullptr && !imagetext::trimmed(*text).empty() ? text : nullptr;
}

class ImageTextNode final : public runtime::INode {
 public:
  using INode::INode;

  std::uint64_t cacheSalt() const override {
    constexpr std::uint64_t kPrime = 0x100000001b3ULL;
    const std::uint64_t image = packageFingerprint(imageModelPath) * kPrime;
    return aiNodeSalt(image ^ packageFingerprint(textModelPath));
  }

  void evaluate(runtime::EvalContext& ctx) override {
    const std::string termsParam = paramString(ctx, "terms");
    const std::string sentenceTemplate = paramString(ctx, "template");
    const long long scoring = paramInt(ctx, "scoring");
    const double threshold = paramDouble(ctx, "threshold", 0.5);
    const long long fit = paramInt(ctx, "fit");
    const long long units = paramInt(ctx, "computeUnits");
    const std::size_t scorePorts = portListCount(ctx.param("scores"));

    Outputs out{ctx, descriptor(), scorePorts};

    const std::string* termsInput = nonBlankText(ctx, 1);
    std::vector<std::string> terms = imagetext::splitTerms(termsInput != nullptr ? *termsInput : termsParam);
    const std::size_t termInputs = portListCount(ctx.param("termInputs"));
    for (std::size_t i = 0; i < termInputs; ++i) {
      if (const std::string* text = nonBlankText(ctx, static_cast<int>(i) + 2)) {
        terms.emplace_back(imagetext::trimmed(*text));
      }
    }
    if (terms.empty()) {
      ctx.addWarning(core::localizedMessage("Bild-Text-Vergleich: Es sind keine Begriffe angegeben.",
                                            "Image-Text Match: no terms given."));
      out.neutral();
      return;
    }
    if (std::any_of(terms.begin(), terms.end(), [](const std::string& t) { return imagetext::looksGerman(t); })) {
      ctx.addWarning(core::localizedMessage(
          "Bild-Text-Vergleich: Die Begriffe wirken deutsch. Das Modell versteht vor allem Englisch und bewertet "
          "deutsche Begriffe schlechter; bitte englische Begriffe verwenden (zum Beispiel \"dog\" statt \"Hund\").",
          "Image-Text Match: the terms look German. The model mostly understands English and scores other "
          "languages worse; please use English terms (for example \"dog\" instead of \"Hund\")."));
    }
    const core::ImageBuffer& image = visionInputImage(ctx);

    imageModelPath = vision::findModelPackage(kImagePackage).path;
    textModelPath = vision::findModelPackage(kTextPackage).path;
    if (imageModelPath.empty() || textModelPath.empty()) {
      ctx.addWarning(core::modelMissingMessage("Bild-Text-Vergleich", "Image-Text Match", "Die Ähnlichkeit bleibt 0.",
                                               "The similarity stays 0."));
      out.neutral();
      return;
    }
    const vision::ComputeUnits computeUnits = computeUnitsA(units);
    const std::string textCacheKey = imageModelPath + "|" + textModelPath + "|" + std::to_string(units);
    const std::string imageCacheKey = textCacheKey + "|" + std::to_string(fit);
    const std::function<bool()> isCancelled = [&ctx] { return ctx.isCancelled(); };

    const std::uint64_t hash = image.contentHash();
    if (!(imageEmbeddingValid && imageHash == hash && imageKey == imageCacheKey)) {
      vision::ClipEmbeddingResult r =
          vision::clipImageEmbedding(image, imageModelPath, computeUnits, fit == 1 ? 1 : 0, isCancelled);
      if (r.cancelled) return;
      if (!r.ok || r.embeddings.empty() || r.embeddings[0].empty()) {
        imageEmbeddingValid = false;
        failed(ctx, out, r.error);
        return;
      }
      if (r.prepareSeconds > 0.0) {
        ctx.addWarning(modelPreparedMessage("Bild-Text-Vergleich: Das Bildmodell wurde vorbereitet (einmalig, ",
                                            "Image-Text Match: the image model was prepared (one time, ",
                                            r.prepareSeconds));
      }
      imageEmbedding = std::move(r.embeddings[0]);
      imageHash = hash;
      imageKey = imageCacheKey;
      imageEmbeddingValid = true;
    }

    if (textKey != textCacheKey) {
      textEmbeddings.clear();
      textKey = textCacheKey;
    }
    std::vector<std::string> prompts;
    prompts.reserve(terms.size());
    for (const std::string& term : terms) prompts.push_back(imagetext::promptFor(sentenceTemplate, term));
    std::vector<std::string> missing;
    std::set<std::string> queued;
    for (const std::string& prompt : prompts) {
      if (!textEmbeddings.contains(prompt) && queued.insert(prompt).second) missing.push_back(prompt);
    }
    if (!missing.empty()) {
      vision::ClipEmbeddingResult r = vision::clipTextEmbedding(missing, textModelPath, computeUnits, isCancelled);
      if (r.cancelled) return;
      if (!r.ok || r.embeddings.size() != missing.size()) {
        failed(ctx, out, r.error);
        return;
      }
      if (r.prepareSeconds > 0.0) {
        ctx.addWarning(modelPreparedMessage("Bild-Text-Vergleich: Das Textmodell wurde vorbereitet (einmalig, ",
                                            "Image-Text Match: the text model was prepared (one time, ",
                                            r.prepareSeconds));
      }
      for (std::size_t i = 0; i < missing.size(); ++i) textEmbeddings[missing[i]] = std::move(r.embeddings[i]);
      if (textEmbeddings.size() > kPromptMapLimit) {
        std::map<std::string, std::vector<float>> current;
        for (const std::string& prompt : prompts) current[prompt] = textEmbeddings[prompt];
        textEmbeddings = std::move(current);
      }
    }

    std::vector<float> similarities(terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i) {
      similarities[i] = imagetext::similarity(imageEmbedding, textEmbeddings[prompts[i]]);
    }
    std::vector<float> scores;
    if (scoring == 1 && terms.size() >= 2) {
      scores = imagetext::relativeScores(similarities);
    } else {
      if (scoring == 1) {
        ctx.addWarning(core::localizedMessage(
            "Bild-Text-Vergleich: Die relative Bewertung braucht mindestens zwei Begriffe; es gilt die absolute "
            "Bewertung.",
            "Image-Text Match: relative scoring needs at least two terms; absolute scoring is used."));
      }
      for (float c : similarities) scores.push_back(imagetext::absoluteScore(c));
    }
    const std::size_t best = imagetext::bestIndex(similarities);
    out.text(0, terms[best]);
    out.scalar(1, scores[best]);
    out.boolean(2, scores[best] >= static_cast<float>(threshold));
    out.text(3, imagetext::rankedList(terms, scores));
    out.boolean(4, true);
    for (std::size_t i = 0; i < scorePorts; ++i) out.scalar(5 + i, i < scores.size() ? scores[i] : 0.0f);
  }

 private:
  // The outputs typed by the fixed ports; generated score outputs take the
  // type of "similarity".
  struct Outputs {
    Outputs(runtime::EvalContext& c, const runtime::NodeDescriptor& d, std::size_t scores)
        : ctx(c),
          textType(c.types().findById(d.outputs[0].type)),
          scalarType(c.types().findById(d.outputs[1].type)),
          booleanType(c.types().findById(d.outputs[2].type)),
          scorePorts(scores) {}

    void text(std::size_t index, std::string value) {
      ctx.setOutput(static_cast<int>(index), core::makeValue<std::string>(textType, std::move(value)));
    }
    void scalar(std::size_t index, float value) {
      ctx.setOutput(static_cast<int>(index), core::makeValue<double>(scalarType, static_cast<double>(value)));
    }
    void boolean(std::size_t index, bool value) {
      ctx.setOutput(static_cast<int>(index), core::makeValue<bool>(booleanType, value));
    }
    void neutral() {
      text(0, {});
      scalar(1, 0.0f);
      boolean(2, false);
      text(3, {});
      boolean(4, false);
      for (std::size_t i = 0; i < scorePorts; ++i) scalar(5 + i, 0.0f);
    }

    runtime::EvalContext& ctx;
    core::TypeRef textType;
    core::TypeRef scalarType;
    core::TypeRef booleanType;
    std::size_t scorePorts;
  };

  static void failed(runtime::EvalContext& ctx, Outputs& out, const std::string& error) {
    ctx.addWarning(core::localizedMessage(
        "Bild-Text-Vergleich: CoreML-Vorhersage fehlgeschlagen (" + error + "). Die Ähnlichkeit bleibt 0.",
        "Image-Text Match: CoreML prediction failed (" + error + "). The similarity stays 0."));
    out.neutral();
  }

  std::string imageModelPath;
  std::string textModelPath;
  bool imageEmbeddingValid = false;
  std::uint64_t imageHash = 0;
  std::string imageKey;  // image path | text path | compute-units option | fit
  std::vector<float> imageEmbedding;
  std::string textKey;  // image path | text path | compute-units option
  std::map<std::string, std::vector<float>> textEmbeddings;
};

}  // namespace

bool registerAiImageTextNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.imagetext", "Bild-Text-Vergleich",
      "Bewertet, wie gut ein Bild zu frei formulierten Begriffen passt, lokal mit einem KI-Modell. Liefert je Begriff "
      "eine Ähnlichkeit, den besten Begriff und einen Schalter über einer Schwelle.",
      1);
  d.inputs = {{"image", types.image.id, false}, {"terms", types.text.id, true}};
  d.outputs = {{"best", types.text.id, false},
               {"similarity", types.scalar.id, false},
               {"match", types.boolean.id, false},
               {"list", types.text.id, false},
               {"found", types.boolean.id, false}};
  runtime::ParamSpec termInputs = visionStringParam("termInputs", "Begriff-Eingänge", "");
  termInputs.uiHint = "hidden";
  runtime::ParamSpec scores = visionStringParam("scores", "Ähnlichkeiten", "");
  scores.uiHint = "hidden";
  d.params = {
      visionStringParam("terms", "Begriffe", "dog, cat, landscape"),
      visionStringParam("template", "Satzvorlage", "a photo of {}"),
      visionEnumParam("scoring", "Bewertung", 0, {"Absolut", "Relativ"}),
      visionFloatParam("threshold", "Schwellenwert", 0.5, 0.0, 1.0, "slider"),
      visionEnumParam("fit", "Bildausschnitt", 0, {"Mitte", "Ganzes Bild"}),
      computeUnitsParam(),
      std::move(termInputs),
      std::move(scores),
  };
  d.portLists = {
      {.paramKey = "termInputs", .isInput = true, .allowedTypes = {"text"}, .minCount = 0, .maxCount = 16,
       .optional = true},
      {.paramKey = "scores", .isInput = false, .allowedTypes = {"scalar"}, .minCount = 0, .maxCount = 16,
       .optional = true},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ImageTextNode>(d));
}

}  // namespace velto::nodes::detail
