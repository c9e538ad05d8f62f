// The CLIP tokenizer on a generated merge list of 48,894 lines: the byte
// table, which merge texts make a tokenizer, normalisation, pre-tokenising,
// byte-pair merging, the cut to 77 ids and the bounded word cache.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_model_backend.h"
#include "tests/support/german_locale.h"
#include "tests/vision/clip_tokenizer_support.h"
#include "vision/clip_tokenizer.h"

namespace velto::vision {
namespace {

constexpr std::int32_t S = kClipStartId;
constexpr std::int32_t E = kClipEndId;

// The vocabulary position of a byte's symbol: the bytes that stand for
// themselves in ascending order, then the other 68.
std::int32_t byteId(std::uint8_t b) {
  if (b >= 33 && b <= 126) return b - 33;
  if (b >= 161 && b <= 172) return 94 + (b - 161);
  if (b >= 174) return 106 + (b - 174);
  if (b <= 32) return 188 + b;
  if (b <= 160) return 188 + 33 + (b - 127);
  return 255;  // 173
}
std::int32_t endId(std::uint8_t b) { return 256 + byteId(b); }

class ClipTokenizer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tokenizer_ = buildTokenizerFromMerges(testing::clipMergeText()); }
  static void TearDownTestSuite() { tokenizer_.reset(); }
  static std::shared_ptr<Tokenizer> tokenizer_;
};
std::shared_ptr<Tokenizer> ClipTokenizer::tokenizer_;

TEST(ClipTokenizerBuild, ByteTable) {
  const std::shared_ptr<Tokenizer> tokenizer = buildTokenizerFromMerges(testing::clipMergeText());
  ASSERT_NE(tokenizer, nullptr);
  EXPECT_EQ(tokenizer->byteSymbol(0x21), "!");
  EXPECT_EQ(tokenizer->byteSymbol(0x00), "\u0100");
  EXPECT_EQ(tokenizer->byteSymbol(0x0A), "\u010A");
  EXPECT_EQ(tokenizer->byteSymbol(0x20), "\u0120");
  EXPECT_EQ(tokenizer->byteSymbol(0x7F), "\u0121");
  EXPECT_EQ(tokenizer->byteSymbol(0xA0), "\u0142");
  EXPECT_EQ(tokenizer->byteSymbol(0xAD), "\u0143");
  EXPECT_EQ(tokenizer->byteSymbol(0xE9), "\u00E9");
  // Ids through single-letter words: byte 33 is id 0, byte 126 id 93, byte 0
  // id 188 (with the end-of-word mark 256 more).
  EXPECT_EQ(tokenizer->encode("!"), (std::vector<std::int32_t>{S, 256 + 0, E}));
  EXPECT_EQ(tokenizer->encode("~"), (std::vector<std::int32_t>{S, 256 + 93, E}));
  EXPECT_EQ(tokenizer->encode("\xC2\xA1"), (std::vector<std::int32_t>{S, byteId(0xC2), endId(0xA1), E}))
      << "an inverted exclamation mark is two bytes";
}

TEST(ClipTokenizerBuild, OnlyExactlyTheMergeCountMakesATokenizer) {
  const std::string valid = testing::clipMergeText();
  struct Case {
    const char* what;
    std::string text;
    bool builds;
  };
  const Case cases[] = {
      {"48,894 lines", valid, true},
      {"with empty and carriage-return lines", "\n\r\n" + valid + "\n\n\r", true},
      {"without the last line feed", valid.substr(0, valid.size() - 1), true},
      {"48,895 lines", "q q\n" + valid, false},
      {"a blank line at the top", " \n" + valid, false},
      {"48,893 lines", testing::clipMergeText(vision::kClipMergeLines - 1), false},
      {"text after a NUL does not count", valid.substr(0, 8) + std::string(1, '\0') + valid.substr(8), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildTokenizerFromMerges(c.text) != nullptr, c.builds) << c.what;
  }
}

TEST(ClipTokenizerBuild, FromTheModelMetadata) {
  testing::FakeModel model;
  EXPECT_EQ(buildTokenizer(model), nullptr);
  model.modelDescription.creatorMetadata["velto.clip.bpe_merge"] = testing::clipMergeText();
  EXPECT_EQ(buildTokenizer(model), nullptr);
  model.modelDescription.creatorMetadata[kClipMergesKey] = testing::clipMergeText();
  EXPECT_NE(buildTokenizer(model), nullptr);
}

TEST_F(ClipTokenizer, Encodes) {
  ASSERT_NE(tokenizer_, nullptr);
  const std::int32_t th = 512;        // rank 0; its repeat at rank 3 keeps the first id
  const std::int32_t theEnd = 513;    // "the</w>"
  const std::int32_t aa = 514;
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::int32_t> ids;
  };
  const Case cases[] = {
      {"empty", "", {S, E}},
      {"white space only", " \t\r\n \u3000 ", {S, E}},
      {"not UTF-8", "ab\xff", {S, E}},
      {"an encoded surrogate is not UTF-8", "a\xED\xA0\x80", {S, E}},
      {"text after a NUL is not read", std::string("a\0b", 3), {S, endId('a'), E}},
      {"a", "a", {S, 320, E}},
      {"upper case", "A", {S, 320, E}},
      {"merged in two passes", "the", {S, theEnd, E}},
      {"case and white space", "\t THE \n\n  aaa\u00A0", {S, theEnd, aa, endId('a'), E}},
      {"equal pairs merge leftmost first", "aaaa", {S, aa, byteId('a'), endId('a'), E}},
      {"every occurrence in one pass", "aaaaa", {S, aa, aa, endId('a'), E}},
      {"repeat of a pair keeps the first id", "tho", {S, th, endId('o'), E}},
      {"four digits are four words", "2024", {S, endId('2'), endId('0'), endId('2'), endId('4'), E}},
      {"contraction", "it's", {S, byteId('i'), endId('t'), byteId('\''), endId('s'), E}},
      {"punctuation run", "a?!", {S, endId('a'), byteId('?'), endId('!'), E}},
      {"non-ASCII letters lower-cased", "\xC3\x84" "b",
       {S, byteId(0xC3), byteId(0xA4), endId('b'), E}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokenizer_->encode(c.text), c.ids) << c.what;
  }
}

TEST_F(ClipTokenizer, StartTokenTypedInATextIsAnOrdinaryWord) {
  ASSERT_NE(tokenizer_, nullptr);
  const std::vector<std::int32_t> ids = tokenizer_->encode("<|startoftext|>");
  ASSERT_EQ(ids.size(), 2u + 15u);
  EXPECT_EQ(ids.front(), S);
  EXPECT_EQ(ids[1], byteId('<'));
  EXPECT_EQ(ids[15], endId('>'));
  EXPECT_EQ(ids.back(), E);
}

TEST_F(ClipTokenizer, CutToSeventySevenIds) {
  ASSERT_NE(tokenizer_, nullptr);
  std::string seventyFive;
  std::string eighty;
  for (int i = 0; i < 80; ++i) (i < 75 ? seventyFive : eighty) += "a ";
  eighty = seventyFive + eighty;
  std::vector<std::int32_t> expected{S};
  expected.insert(expected.end(), 75, 320);
  expected.push_back(E);
  EXPECT_EQ(tokenizer_->encode(seventyFive), expected);
  EXPECT_EQ(tokenizer_->encode(eighty), expected);
}

TEST(ClipTokenizerCache, PastTwentyThousandWordsStillCorrect) {
  const std::shared_ptr<Tokenizer> tokenizer = buildTokenizerFromMerges(testing::clipMergeText());
  ASSERT_NE(tokenizer, nullptr);
  // 20,500 distinct four-letter words from b..y (no merge applies to them).
  int serial = 0;
  for (int text = 0; text < 41; ++text) {
    std::string words;
    for (int w = 0; w < 500; ++w, ++serial) {
      int n = serial;
      for (int k = 0; k < 4; ++k, n /= 24) words += static_cast<char>('b' + n % 24);
      words += ' ';
    }
    tokenizer->encode(words);
  }
  EXPECT_EQ(tokenizer->cachedWords(), kClipWordCacheLimit);
  const std::vector<std::int32_t> fresh{S, byteId('z'), byteId('b'), endId('z'), 513, E};
  for (int repeat = 0; repeat < 2; ++repeat) {
    EXPECT_EQ(tokenizer->encode("zbz the"), fresh) << repeat;
  }
  EXPECT_EQ(tokenizer->cachedWords(), kClipWordCacheLimit);
}

TEST_F(ClipTokenizer, SameUnderAGermanProcessLocale) {
  ASSERT_NE(tokenizer_, nullptr);
  const std::vector<std::int32_t> before = tokenizer_->encode("Ist es ein Bild?");
  testing::GermanProcessLocale german;
  EXPECT_EQ(tokenizer_->encode("ist ES ein bild ?"), before);
}

}  // namespace
}  // namespace velto::vision
