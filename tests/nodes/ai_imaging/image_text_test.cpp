// The image-text match: its text steps (terms, prompts, the German hint),
// the two scorings with their single-precision constants and the ranked
// list, and the node through fake CLIP encoders whose similarity to each
// prompt the test chooses: term sources and generated ports, the two caches,
// the warnings, neutral outputs and the cache salt.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/messages.h"
#include "engine/graph.h"
#include "nodes/ai_imaging/image_text.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "tests/nodes/ai_imaging/ai_model_node_fixture.h"
#include "tests/support/german_locale.h"
#include "tests/support/message_locale_guard.h"
#include "tests/vision/clip_tokenizer_support.h"
#include "vision/clip_tokenizer.h"
#include "vision/multi_array.h"

namespace velto::nodes {
namespace {

namespace it = detail::imagetext;
using testing::NodeParams;
using Strings = std::vector<std::string>;

constexpr const char* kType = "velto.ai.imagetext";
constexpr const char* kImagePackage = "CLIPImageB32F16.mlpackage";
constexpr const char* kTextPackage = "CLIPTextB32F16.mlpackage";

// ---- text steps and scores -------------------------------------------------------------

TEST(ImageTextTerms, Splitting) {
  struct Case {
    const char* text;
    Strings terms;
  };
  // Commas, semicolons, CR and LF separate terms. Empty pieces are dropped, so "\r\n" does not
  // yield an extra term, while order, duplicates and inner blanks are kept. The last case is a
  // no-break space in UTF-8, which stays part of the term.
  const Case cases[] = {
      {"dog, cat, landscape", {"dog", "cat", "landscape"}},
      {"dog, cat;bird\n sea ,\r\n", {"dog", "cat", "bird", "sea"}},
      {" , ; ", {}},
      {"", {}},
      {"\t red car \t", {"red car"}},
      {"dog, dog", {"dog", "dog"}},
      {"a\rb\nc", {"a", "b", "c"}},
      {"\xC2\xA0x\xC2\xA0", {"\xC2\xA0x\xC2\xA0"}},  // only blanks, tabs, CR and LF are trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(it::splitTerms(c.text), c.terms) << c.text;
}

TEST(ImageTextTerms, Prompts) {
  struct Case {
    const char* sentenceTemplate;
    const char* term;
    const char* prompt;
  };
  // The template is trimmed first; then each {} is replaced, or, if there is none, the term is
  // appended after a blank. Replaced text is not scanned again: "{}{}" with the term "{" gives
  // "{{", and a term "{}" stays as it is. A blank template leaves the bare term.
  const Case cases[] = {
      {"a photo of {}", "dog", "a photo of dog"},
      {"photo", "dog", "photo dog"},
      {"{} or {}", "cat", "cat or cat"},
      {"", "cat", "cat"},
      {" \t\r\n", "cat", "cat"},
      {"  sketch  ", "cat", "sketch cat"},
      {"x {} y", "{}", "x {} y"},
      {"{}{}", "{", "{{"},
      {"{ }", "a", "{ } a"},
      {"  {} !  ", "b", "b !"},
  };
  for (const Case& c : cases) EXPECT_EQ(it::promptFor(c.sentenceTemplate, c.term), c.prompt) << c.sentenceTemplate;
}

TEST(ImageTextTerms, GermanLetters) {
  // Recognition goes by the letters ä, ö, ü, their capitals and ß, not by vocabulary, which is why
  // "Hund" below does not count.
  for (const char* term : {"Käse", "Brötchen", "für", "ÄRGER", "Öl", "ÜBER", "Straße"}) {
    EXPECT_TRUE(it::looksGerman(term)) << term;
  }
  // Å and ø begin with the same UTF-8 byte C3 as the umlauts, so the second byte has to decide.
  // The single "\xC3" ends after that first byte and must not be taken for a letter.
  for (const char* term : {"Hund", "café", "naïve", "\xC3", "", "\xC3\x85ngstr\xC3\xB8m"}) {
    EXPECT_FALSE(it::looksGerman(term)) << term;
  }
}

TEST(ImageTextScores, AbsoluteUsesTheSinglePrecisionDivisor) {
  // Subtracting the two rounded floats gives a neighbour of 0.14f, not 0.14f itself; the two
  // checks below pin that down. Replacing the difference by the literal would change scores in the
  // last bit.
  constexpr float kDivisor = 0.32f - 0.18f;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(kDivisor), 0x3E0F5C28u);
  EXPECT_NE(std::bit_cast<std::uint32_t>(0.14f), 0x3E0F5C28u);
  struct Case {
    float similarity;
    float score;
  };
  // Scores are clamped to 0 at 0.18 and below and to 1 at 0.32 and above; between them they rise
  // linearly, so 0.25 gives 0.07 / 0.14 = 0.5.
  const Case cases[] = {
      {0.18f, 0.0f}, {0.1f, 0.0f}, {-1.0f, 0.0f}, {0.32f, 1.0f}, {0.9f, 1.0f},
      {0.25f, (0.25f - 0.18f) / std::bit_cast<float>(0x3E0F5C28u)},
  };
  for (const Case& c : cases) EXPECT_EQ(it::absoluteScore(c.similarity), c.score) << c.similarity;
  EXPECT_NEAR(it::absoluteScore(0.25f), 0.5f, 1e-6f);
  // The divisor shows in the last bit.
  EXPECT_NE(it::absoluteScore(0.3f), (0.3f - 0.18f) / 0.14f);
}

TEST(ImageTextScores, RelativeBestAndList) {
  EXPECT_EQ(it::relativeScores({0.3f, 0.3f}), (std::vector<float>{0.5f, 0.5f}));
  const std::vector<float> s = it::relativeScores({0.30f, 0.28f, -1.0f});
  // A softmax with factor 100, written relative to the best similarity: exp(−2) ≈ 0.135 gives
  // 0.881 and 0.119. The third term would contribute exp(−130), which is too small for a float and
  // ends as exactly 0.
  const double e = static_cast<double>(std::exp(100.0f * (0.28f - 0.30f)));
  EXPECT_FLOAT_EQ(s[0], static_cast<float>(1.0 / (1.0 + e)));
  EXPECT_FLOAT_EQ(s[1], static_cast<float>(e / (1.0 + e)));
  EXPECT_EQ(s[2], 0.0f);
  // On a tie the first index wins.
  EXPECT_EQ(it::bestIndex({0.2f, 0.4f, 0.4f, 0.1f}), 1u);
  // An empty list also gives 0, so callers have to check for terms before using the index.
  EXPECT_EQ(it::bestIndex({}), 0u);

  // Under a German process locale printf-style formatting writes a decimal comma; the list must
  // keep the point.
  testing::GermanProcessLocale german;
  struct Case {
    Strings terms;
    std::vector<float> scores;
    const char* list;
  };
  // Sorted by falling score, with ties in term order, and no line break at the end. 0.125 is exact
  // in binary, so the two-digit rounding meets a true tie and goes to the even 0.12.
  const Case cases[] = {
      {{"dog", "cat"}, {0.25f, 0.9f}, "cat: 0.90\ndog: 0.25"},
      {{"a", "b", "c"}, {1.0f, 0.0f, 1.0f}, "a: 1.00\nc: 1.00\nb: 0.00"},
      {{"dog", "dog"}, {0.5f, 0.5f}, "dog: 0.50\ndog: 0.50"},
      {{"x"}, {0.125f}, "x: 0.12"},
      {{"y"}, {0.996f}, "y: 1.00"},
      {{}, {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(it::rankedList(c.terms, c.scores), c.list) << c.list;
}

// ---- the node through fake encoders ------------------------------------------------------

// The tokens of a prompt as the text model receives them.
std::vector<std::int32_t> tokensOf(const std::string& prompt) {
  // Built once from the same merge text that the fake text model carries in its metadata, so both
  // sides produce the same ids.
  static const std::shared_ptr<vision::Tokenizer> tokenizer = vision::buildTokenizerFromMerges(testing::clipMergeText());
  std::vector<std::int32_t> ids = tokenizer->encode(prompt);
  // Zeros fill the prompt up to the fixed context length, which makes it comparable element by
  // element with the model's input.
  ids.resize(vision::kClipContextLength, 0);
  return ids;
}

// The text model reads similarityOf at prediction time, so a test may change it between runs. A
// prompt the node has already encoded keeps its cached embedding, and a later change for that
// prompt has no effect until it is encoded again.
struct ImageTextNode : testing::AiModelNodeFixture {
  // Prompt → cosine similarity with the image; other prompts get 0.
  std::map<std::string, float> similarityOf;
  std::shared_ptr<testing::FakeModel> imageModel;
  std::shared_ptr<testing::FakeModel> textModel;

  // The image model answers (1, 0, 0, …); the text model, for a prompt of
  // similarity s, (s, √(1 − s²), 0, …) in every row.
  void installImageModel() {
    imageModel = install(kImagePackage);
    // The first unit vector: its dot product with a text embedding is just that embedding's first
    // component.
    std::vector<double> unit(512, 0.0);
    unit[0] = 1.0;
    const platform::FeatureValue out =
        testing::arrayValue(testing::makeArray(platform::ElementType::Float32, {1, 512}, unit));
    imageModel->onPredict = [out](const platform::NamedFeatures&) {
      return testing::answerWith({{"embedding", out}});
    };
  }
  void installTextModel() {
    textModel = install(kTextPackage);
    textModel->modelDescription.creatorMetadata[vision::kClipMergesKey] = testing::clipMergeText();
    textModel->onPredict = [this](const platform::NamedFeatures& inputs) {
      const platform::MultiArray& tokens = inputs.at(0).second.array;
      float s = 0.0f;
      // Finds out which prompt was sent by tokenizing the known prompts and comparing ids. The
      // inner loop stops at the first difference; comparing as float is exact for whole numbers up
      // to 2^24.
      for (const auto& [prompt, similarity] : similarityOf) {
        const std::vector<std::int32_t> ids = tokensOf(prompt);
        bool same = true;
        for (std::size_t i = 0; i < ids.size() && same; ++i) {
          same = vision::readOutputElement(tokens, static_cast<std::int64_t>(i)) == static_cast<float>(ids[i]);
        }
        if (same) s = similarity;
      }
      std::vector<double> rows(77 * 512, 0.0);
      // The 77 rows are alike, so the result does not depend on which token's row the node takes
      // as the embedding.
      for (std::size_t r = 0; r < 77; ++r) {
        rows[r * 512] = s;
        // Fills up to length 1, so normalizing leaves the vector unchanged and the cosine with the
        // image is s: for s = 0.6 the second component is 0.8.
        rows[r * 512 + 1] = std::sqrt(1.0 - static_cast<double>(s) * s);
      }
      return testing::answerWith({{"features", testing::arrayValue(testing::makeArray(
                                                   platform::ElementType::Float32, {1, 77, 512}, rows))}});
    };
  }
  void installBoth() {
    installImageModel();
    installTextModel();
  }
  core::Value picture() { return uniform(40, 30, {0.5f, 0.3f, 0.1f}); }
};

// The five fixed outputs in port order. Generated score ports follow from index 5.
struct Outputs {
  std::string best;
  double similarity;
  bool match;
  std::string list;
  bool found;
};

Outputs outputsOf(const testing::TestEvalContext& ctx) {
  // Dereferences without a check, so it may be used only after a run that wrote the five outputs
  // with their declared types.
  return {*ctx.outputs[0].getIf<std::string>(), *ctx.outputs[1].getIf<double>(), *ctx.outputs[2].getIf<bool>(),
          *ctx.outputs[3].getIf<std::string>(), *ctx.outputs[4].getIf<bool>()};
}

void expectNeutral(const testing::TestEvalContext& ctx, const char* what) {
  // Has to come first: reading an unwritten output below would dereference null. The assertion
  // leaves this helper, not the calling test.
  for (std::size_t i = 0; i < ctx.written.size(); ++i) ASSERT_TRUE(ctx.written[i]) << what << " output " << i;
  const Outputs o = outputsOf(ctx);
  EXPECT_EQ(o.best, "") << what;
  EXPECT_EQ(o.similarity, 0.0) << what;
  EXPECT_FALSE(o.match) << what;
  EXPECT_EQ(o.list, "") << what;
  EXPECT_FALSE(o.found) << what;
  // Score ports generated from the "scores" parameter must be reset to 0 as well.
  for (std::size_t i = 5; i < ctx.outputs.size(); ++i) EXPECT_EQ(*ctx.outputs[i].getIf<double>(), 0.0) << what;
}

TEST_F(ImageTextNode, DefaultsScoreThreeTerms) {
  installBoth();
  // These prompts come from the default template and default terms; with other defaults the
  // similarities would fall to 0 and the list below would not match.
  similarityOf = {{"a photo of dog", 0.25f}, {"a photo of cat", 0.30f}, {"a photo of landscape", 0.10f}};
  testing::GermanProcessLocale german;
  Instance node = instance(kType, {picture()});
  node.run();
  EXPECT_TRUE(node.ctx->warnings.empty());
  const Outputs o = outputsOf(*node.ctx);
  EXPECT_EQ(o.best, "cat");
  EXPECT_NEAR(o.similarity, (0.30 - 0.18) / 0.14, 1e-5);
  // Casting to float and back must not change the value, so the score was calculated in single
  // precision and only then widened for the double port.
  EXPECT_EQ(o.similarity, static_cast<double>(static_cast<float>(o.similarity))) << "a float widened";
  EXPECT_TRUE(o.match);
  EXPECT_EQ(o.list, "cat: 0.86\ndog: 0.50\nlandscape: 0.00");
  EXPECT_TRUE(o.found);
  EXPECT_EQ(imageModel->predictions, 1);
  EXPECT_EQ(textModel->predictions, 3);

  // Only the threshold: neither model runs.
  node.run({{"threshold", 0.9}});
  EXPECT_FALSE(outputsOf(*node.ctx).match);
  EXPECT_EQ(imageModel->predictions, 1);
  EXPECT_EQ(textModel->predictions, 3);
  // A new template encodes only its prompts; the image embedding stays.
  similarityOf["dog"] = 0.4f;
  node.run({{"template", std::string("  ")}, {"terms", std::string("dog, cat, dog")}});
  EXPECT_EQ(imageModel->predictions, 1);
  EXPECT_EQ(textModel->predictions, 5) << "'dog' and 'cat' once each";
  EXPECT_EQ(outputsOf(*node.ctx).list, "dog: 1.00\ndog: 1.00\ncat: 0.00");
  // The fit changes the image key only.
  node.run({{"fit", 1LL}});
  EXPECT_EQ(imageModel->predictions, 2);
  EXPECT_EQ(textModel->predictions, 5);
  // The compute units clear the prompt map and rerun both.
  node.run({{"computeUnits", 2LL}});
  EXPECT_EQ(imageModel->predictions, 3);
  // Two more runs, not three: the instance keeps parameters from earlier runs, so the terms are
  // still "dog, cat, dog" with two distinct prompts.
  EXPECT_EQ(textModel->predictions, 7);
  EXPECT_TRUE(node.ctx->warnings.empty());
}

TEST_F(ImageTextNode, RelativeScoring) {
  installBoth();
  similarityOf = {{"a photo of dog", 0.3f}, {"a photo of cat", 0.28f}};
  Instance node = instance(kType, {picture()});
  // Two equal terms count as two for relative scoring, so no warning appears and each gets one
  // half, although they share one encoded prompt.
  node.run({{"scoring", 1LL}, {"terms", std::string("dog, dog")}});
  EXPECT_TRUE(node.ctx->warnings.empty());
  Outputs o = outputsOf(*node.ctx);
  EXPECT_EQ(o.best, "dog");
  EXPECT_EQ(o.similarity, 0.5);
  EXPECT_EQ(o.list, "dog: 0.50\ndog: 0.50");
  EXPECT_EQ(textModel->predictions, 1) << "a prompt is encoded once";

  // Scoring is still relative from the run before. The similarities differ by 0.02, so the ratio
  // is exp(−2), giving 0.88 and 0.12, and the best index moves to the second term.
  node.run({{"terms", std::string("cat, dog")}});
  o = outputsOf(*node.ctx);
  EXPECT_EQ(o.best, "dog");
  EXPECT_EQ(o.list, "dog: 0.88\ncat: 0.12");

  for (bool english : {false, true}) {
    testing::MessageLocaleGuard locale(english ? core::MessageLocale::English : core::MessageLocale::German);
    // A softmax over a single term would be 1 whatever the picture shows; the fallback gives (0.28
    // − 0.18) / 0.14 ≈ 0.714. The second pass warns again even though the prompt is cached.
    node.run({{"terms", std::string("cat")}});
    ASSERT_EQ(node.ctx->warnings.size(), 1u);
    EXPECT_EQ(node.ctx->warnings[0],
              english ? "Image-Text Match: relative scoring needs at least two terms; absolute scoring is used."
                      : "Bild-Text-Vergleich: Die relative Bewertung braucht mindestens zwei Begriffe; es gilt die "
                        "absolute Bewertung.");
    EXPECT_NEAR(outputsOf(*node.ctx).similarity, 0.7142857, 1e-5);
  }
}

TEST_F(ImageTextNode, LanguageHintOncePerEvaluation) {
  installBoth();
  struct Case {
    const char* terms;
    bool hint;
  };
  // Two German terms still give one hint, and one German term among English ones is enough to
  // trigger it.
  for (const Case& c : {Case{"Käse, Brötchen", true}, Case{"Hund", false}, Case{"dog\nStraße", true}}) {
    for (bool english : {false, true}) {
      testing::MessageLocaleGuard locale(english ? core::MessageLocale::English : core::MessageLocale::German);
      const testing::NodeRun r = testing::runNode(env, kType, {picture()}, {{"terms", std::string(c.terms)}});
      if (!c.hint) {
        EXPECT_TRUE(r.ctx->warnings.empty()) << c.terms;
        continue;
      }
      ASSERT_EQ(r.ctx->warnings.size(), 1u) << c.terms;
      EXPECT_EQ(r.ctx->warnings[0],
                english ? "Image-Text Match: the terms look German. The model mostly understands English and scores "
                          "other languages worse; please use English terms (for example \"dog\" instead of \"Hund\")."
                        : "Bild-Text-Vergleich: Die Begriffe wirken deutsch. Das Modell versteht vor allem Englisch "
                          "und bewertet deutsche Begriffe schlechter; bitte englische Begriffe verwenden (zum Beispiel "
                          "\"dog\" statt \"Hund\").");
      EXPECT_TRUE(*r.output(4).getIf<bool>()) << "the evaluation goes on";
    }
  }
}

TEST_F(ImageTextNode, TermSources) {
  installBoth();
  struct Case {
    const char* what;
    const char* parameter;
    core::Value input;
    std::string best;  // empty: the no-terms warning
    std::string list;
  };
  const core::TypeRef text = env.types.findById(env.builtin.text.id);
  const auto textValue = [&](const char* s) { return core::makeValue<std::string>(text, std::string(s)); };
  similarityOf = {{"a photo of tree", 0.3f}, {"a photo of dog", 0.2f}};
  // A blank input or one of another type counts as not given, and the parameter is used. ",;" is
  // not blank: it replaces the parameter although it yields no terms, so the warning follows
  // instead of "dog". The scores are 0.12 / 0.14 ≈ 0.86 for tree and 0.02 / 0.14 ≈ 0.14 for dog.
  const Case cases[] = {
      {"blank input keeps the parameter", "dog", textValue("   "), "dog", "dog: 0.14"},
      {"input replaces the parameter", "dog", textValue("tree"), "tree", "tree: 0.86"},
      {"separators only on the input", "dog", textValue(",;"), "", ""},
      {"separators only in the parameter", " , ; ", core::Value(), "", ""},
      {"input of another type", "dog", core::makeValue<double>(env.types.findById(env.builtin.scalar.id), 1.0),
       "dog", "dog: 0.14"},
  };
  for (const Case& c : cases) {
    const testing::NodeRun r =
        testing::runNode(env, kType, {picture(), c.input}, {{"terms", std::string(c.parameter)}});
    // Having no terms must warn and still write neutral values, so that following nodes do not
    // receive stale or unset outputs.
    if (c.best.empty()) {
      ASSERT_EQ(r.ctx->warnings.size(), 1u) << c.what;
      EXPECT_EQ(r.ctx->warnings[0], "Bild-Text-Vergleich: Es sind keine Begriffe angegeben.") << c.what;
      expectNeutral(*r.ctx, c.what);
    } else {
      EXPECT_TRUE(r.ctx->warnings.empty()) << c.what;
      EXPECT_EQ(outputsOf(*r.ctx).best, c.best) << c.what;
      EXPECT_EQ(outputsOf(*r.ctx).list, c.list) << c.what;
    }
  }
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const testing::NodeRun r = testing::runNode(env, kType, {picture()}, {{"terms", std::string("")}});
  ASSERT_EQ(r.ctx->warnings.size(), 1u);
  EXPECT_EQ(r.ctx->warnings[0], "Image-Text Match: no terms given.");
}

TEST_F(ImageTextNode, GeneratedTermInputsAndScoreOutputs) {
  installBoth();
  similarityOf = {{"a photo of cat", 0.25f}, {"a photo of red car, blue car", 0.4f}};
  engine::Graph graph{env.nodes, env.types};
  // The two generated inputs come after the picture and the terms input, at indices 2 and 3. The
  // three generated scores follow the five fixed outputs, which makes eight once the node has run.
  const std::uint64_t id = testing::addNode(
      graph, kType,
      {{"terms", std::string("cat")}, {"termInputs", std::string("a:text; b:text")},
       {"scores", std::string("s1:scalar; s2:scalar; s3:scalar")}});
  testing::TestEvalContext ctx(env, graph, id);
  ASSERT_EQ(ctx.inputs.size(), 4u);
  ASSERT_EQ(ctx.outputs.size(), 0u);
  const core::TypeRef text = env.types.findById(env.builtin.text.id);
  ctx.setInput(0, picture());
  // A generated input is one term: it is trimmed but not split at its comma, so the prompt is "a
  // photo of red car, blue car".
  ctx.setInput(2, core::makeValue<std::string>(text, std::string(" red car, blue car ")));
  // A blank generated input adds no term, which leaves two terms for three score ports.
  ctx.setInput(3, core::makeValue<std::string>(text, std::string(" \t")));
  std::unique_ptr<runtime::INode> node = env.createNode(kType);
  ctx.run(*node);
  ASSERT_EQ(ctx.outputs.size(), 8u);
  EXPECT_TRUE(ctx.warnings.empty());
  EXPECT_EQ(outputsOf(ctx).best, "red car, blue car");
  EXPECT_EQ(outputsOf(ctx).list, "red car, blue car: 1.00\ncat: 0.50");
  // The parameter's terms come before the generated ones, so the first score is cat with 0.5,
  // although the list ranks it second.
  EXPECT_NEAR(*ctx.outputs[5].getIf<double>(), 0.5, 1e-5) << "score outputs follow term order";
  EXPECT_EQ(*ctx.outputs[6].getIf<double>(), 1.0);
  EXPECT_EQ(*ctx.outputs[7].getIf<double>(), 0.0) << "more score outputs than terms";
  EXPECT_EQ(ctx.outputs[7].type.id, env.builtin.scalar.id);

  // An empty parameter with one generated term.
  ctx.setParam("terms", std::string());
  ctx.setInput(2, core::makeValue<std::string>(text, std::string("dog")));
  ctx.run(*node);
  EXPECT_TRUE(ctx.warnings.empty());
  // "a photo of dog" has no similarity entry and scores 0, yet a single term is still the best
  // one.
  EXPECT_EQ(outputsOf(ctx).best, "dog");

  // No terms anywhere: every output neutral, the generated ones too.
  ctx.setInput(2, core::Value());
  ctx.run(*node);
  ASSERT_EQ(ctx.warnings.size(), 1u);
  expectNeutral(ctx, "no terms");
}

TEST_F(ImageTextNode, MissingPackagesGiveNeutralOutputs) {
  struct Case {
    const char* what;
    bool image;
    bool text;
  };
  for (const Case& c : {Case{"neither", false, false}, Case{"image only", true, false}, Case{"text only", false, true}}) {
    if (c.image) installImageModel();
    if (c.text) installTextModel();
    Instance node = instance(kType, {picture()});
    // A new instance has seen no package yet, whatever is installed, so its salt starts at 0.
    EXPECT_EQ(node.node->cacheSalt(), 0u);
    node.run();
    ASSERT_EQ(node.ctx->warnings.size(), 1u) << c.what;
    EXPECT_EQ(node.ctx->warnings[0],
              "Bild-Text-Vergleich: KI-Modell fehlt – in Velto unter Optionen › KI-Modelle laden. Die Ähnlichkeit "
              "bleibt 0.")
        << c.what;
    expectNeutral(*node.ctx, c.what);
    const std::uint64_t image =
        c.image ? vision::modelFingerprint((folder.path() / "models" / kImagePackage).string()) : 0;
    const std::uint64_t textFp =
        c.text ? vision::modelFingerprint((folder.path() / "models" / kTextPackage).string()) : 0;
    // A missing package counts as 0, so one that is present still enters the salt, and adding the
    // other later changes it. Multiplying only the image fingerprint keeps the two roles apart.
    EXPECT_EQ(node.node->cacheSalt(), (image * 0x100000001b3ULL) ^ textFp) << c.what;
    // Clears the models so that the next case starts with exactly the packages it installs.
    std::filesystem::remove_all(folder.path() / "models");
  }
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const testing::NodeRun r = testing::runNode(env, kType, {picture()});
  EXPECT_EQ(r.ctx->warnings.at(0),
            "Image-Text Match: AI model missing – download it in Velto under Options › AI Models. The similarity "
            "stays 0.");
}

TEST_F(ImageTextNode, SaltWithBothPackages) {
  installBoth();
  Instance node = instance(kType, {picture()});
  node.run();
  const std::uint64_t image = vision::modelFingerprint((folder.path() / "models" / kImagePackage).string());
  const std::uint64_t text = vision::modelFingerprint((folder.path() / "models" / kTextPackage).string());
  const std::uint64_t v = (image * 0x100000001b3ULL) ^ text;
  EXPECT_EQ(node.node->cacheSalt(), v);
  // Before this the salt is the two fingerprints alone; a changed generation has to be mixed in
  // although both packages are the same.
  vision::modelAvailabilityGeneration.store(5);
  EXPECT_EQ(node.node->cacheSalt(), detail::mixModelGeneration(v, 5));
}

TEST_F(ImageTextNode, PreparedModelsAndFailures) {
  installBoth();
  fake->compileSeconds = 2.5;
  Instance node = instance(kType, {picture()});
  node.run();
  // One note per model, the image model first.
  EXPECT_EQ(node.ctx->warnings,
            (Strings{"Bild-Text-Vergleich: Das Bildmodell wurde vorbereitet (einmalig, 2.5 s).",
                     "Bild-Text-Vergleich: Das Textmodell wurde vorbereitet (einmalig, 2.5 s)."}));

  testing::MessageLocaleGuard english(core::MessageLocale::English);
  // The text model fails: neutral outputs, the image embedding stays.
  const auto textAnswer = textModel->onPredict;
  textModel->onPredict = nullptr;
  // A new term is needed to reach the failing model; the default prompts are already encoded and
  // would be served from the cache.
  node.run({{"terms", std::string("bird")}});
  EXPECT_EQ(node.ctx->warnings,
            (Strings{"Image-Text Match: CoreML prediction failed (CoreML: Prediction failed.). The similarity stays 0."}));
  expectNeutral(*node.ctx, "text failed");
  textModel->onPredict = textAnswer;
  node.run();
  EXPECT_TRUE(node.ctx->warnings.empty());
  // The text failure left the image embedding in place: the picture was encoded in the first run
  // and not since.
  EXPECT_EQ(imageModel->predictions, 1);
  EXPECT_TRUE(outputsOf(*node.ctx).found);

  // The image model fails: the embedding is dropped.
  imageModel->onPredict = nullptr;
  // Another picture changes the image key. With the first one the cached embedding would hide the
  // failing model.
  node.ctx->setInput(0, uniform(40, 30, {0.1f, 0.1f, 0.1f}));
  node.run();
  ASSERT_EQ(node.ctx->warnings.size(), 1u);
  expectNeutral(*node.ctx, "image failed");
  installImageModel();
  node.ctx->setInput(0, picture());
  node.run();
  // The counter runs on across the repeated install: one for the first picture, one for the failed
  // attempt, one for encoding the first picture anew.
  EXPECT_EQ(imageModel->predictions, 3) << "the first picture is encoded again";
}

TEST_F(ImageTextNode, CancelWritesNothing) {
  installBoth();
  Instance node = instance(kType, {picture()});
  // Cancelled before the run starts, so the node has to stop before the image model is called,
  // without a warning and with the outputs left unwritten.
  node.ctx->cancelled = true;
  node.run();
  EXPECT_TRUE(node.ctx->warnings.empty());
  for (bool w : node.ctx->written) EXPECT_FALSE(w);
  EXPECT_EQ(imageModel->predictions, 0);
}

}  // namespace
}  // namespace velto::nodes
