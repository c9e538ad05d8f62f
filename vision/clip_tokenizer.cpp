#include "vision/clip_tokenizer.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <climits>
#include <utility>

namespace velto::vision {

namespace {

// Start token, end token, the contractions, a run of letters, one number
// character, a run of what is neither white space, letter nor number; tried
// in this order, case-insensitively.
constexpr std::string_view kPretokenizerPattern =
    R"(<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+)";
static_assert(kPretokenizerPattern.size() == 91);

constexpr const char* kStartToken = "<|startoftext|>";
constexpr const char* kEndToken = "<|endoftext|>";
constexpr const char* kEndOfWord = "</w>";
constexpr char kPairSeparator = '\x01';
constexpr char kSymbolTerminator = '\x02';

void appendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

// The bytes in vocabulary order: those that stand for themselves, then the
// other 68 in ascending order (which stand for U+0100 on).
std::array<std::uint8_t, 256> bytesInVocabularyOrder() {
  std::array<std::uint8_t, 256> order{};
  std::array<bool, 256> listed{};
  std::size_t n = 0;
  for (int b = 0; b < 256; ++b) {
    if ((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255)) {
      order[n++] = static_cast<std::uint8_t>(b);
      listed[static_cast<std::size_t>(b)] = true;
    }
  }
  for (int b = 0; b < 256; ++b) {
    if (!listed[static_cast<std::size_t>(b)]) order[n++] = static_cast<std::uint8_t>(b);
  }
  return order;
}

// Calls merge(left, right) for every line (split at line feeds) that holds a
// blank: left before the first blank, right all after it.
template <class Merge>
void forEachMergeLine(std::string_view text, Merge&& merge) {
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos) merge(line.substr(0, blank), line.substr(blank + 1));
  }
}

// The text as UTF-16, or the empty text when it is not valid UTF-8.
icu::UnicodeString fromUtf8OrEmpty(const char* text, std::size_t length) {
  if (length > static_cast<std::size_t>(INT32_MAX)) return {};
  const auto size = static_cast<int32_t>(length);
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strFromUTF8(nullptr, 0, &needed, text, size, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  icu::UnicodeString result;
  if (needed == 0) return result;
  UChar* buffer = result.getBuffer(needed);
  if (buffer == nullptr) return {};
  status = U_ZERO_ERROR;
  int32_t written = 0;
  u_strFromUTF8(buffer, needed, &written, text, size, &status);
  result.releaseBuffer(U_SUCCESS(status) ? written : 0);
  if (U_FAILURE(status)) return {};
  return result;
}

// Without Unicode white space at either end.
icu::UnicodeString trimmed(const icu::UnicodeString& text) {
  int32_t begin = 0;
  int32_t end = text.length();
  while (begin < end && u_isUWhiteSpace(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
  while (end > begin) {
    const int32_t previous = text.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(text.char32At(previous))) break;
    end = previous;
  }
  return icu::UnicodeString(text, begin, end - begin);
}

}  // namespace

struct Tokenizer::Expressions {
  std::unique_ptr<icu::RegexPattern> pretokenizer;
  std::unique_ptr<icu::RegexPattern> whitespaceRun;
};

Tokenizer::Tokenizer() {
  encoder_.max_load_factor(1.0f);
  bpeRanks_.max_load_factor(1.0f);
  wordCache_.max_load_factor(1.0f);
}

Tokenizer::~Tokenizer() = default;

std::size_t Tokenizer::cachedWords() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wordCache_.size();
}

std::shared_ptr<Tokenizer> buildTokenizerFromMerges(std::string_view mergeText) {
  mergeText = mergeText.substr(0, mergeText.find('\0'));
  // Only the exact number of merges fills the vocabulary; count them before
  // building anything.
  std::size_t merges = 0;
  forEachMergeLine(mergeText, [&](std::string_view, std::string_view) { ++merges; });
  if (merges != kClipMergeLines) return nullptr;

  auto tokenizer = std::make_shared<Tokenizer>();
  tokenizer->encoder_.reserve(kClipVocabularySize);
  tokenizer->bpeRanks_.reserve(kClipMergeLines);
  std::vector<std::string> vocabulary;
  vocabulary.reserve(kClipVocabularySize);

  const std::array<std::uint8_t, 256> order = bytesInVocabularyOrder();
  std::uint32_t nextCodePoint = 256;
  for (std::uint8_t byte : order) {
    const bool selfStanding = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
    std::string symbol;
    appendUtf8(symbol, selfStanding ? byte : nextCodePoint++);
    tokenizer->byteEncoder_[byte] = symbol;
    vocabulary.push_back(std::move(symbol));
  }
  for (std::size_t i = 0; i < 256; ++i) vocabulary.push_back(vocabulary[i] + kEndOfWord);

  std::int32_t rank = 0;
  forEachMergeLine(mergeText, [&](std::string_view left, std::string_view right) {
    std::string key;
    key.reserve(left.size() + 1 + right.size());
    key.append(left).push_back(kPairSeparator);
    key.append(right);
    tokenizer->bpeRanks_.try_emplace(std::move(key), rank++);
    std::string joined(left);
    joined.append(right);
    vocabulary.push_back(std::move(joined));
  });
  vocabulary.emplace_back(kStartToken);
  vocabulary.emplace_back(kEndToken);
  if (vocabulary.size() != kClipVocabularySize) return nullptr;
  for (std::size_t i = 0; i < vocabulary.size(); ++i) {
    tokenizer->encoder_.try_emplace(std::move(vocabulary[i]), static_cast<std::int32_t>(i));
  }

  auto expressions = std::make_unique<Tokenizer::Expressions>();
  UErrorCode status = U_ZERO_ERROR;
  expressions->pretokenizer.reset(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(icu::StringPiece(kPretokenizerPattern.data(),
                                                     static_cast<int32_t>(kPretokenizerPattern.size()))),
      UREGEX_CASE_INSENSITIVE, status));
  if (U_FAILURE(status) || !expressions->pretokenizer) return nullptr;
  expressions->whitespaceRun.reset(icu::RegexPattern::compile(icu::UnicodeString(u"\\s+"), 0, status));
  if (U_FAILURE(status) || !expressions->whitespaceRun) return nullptr;
  tokenizer->expressions_ = std::move(expressions);
  return tokenizer;
}

std::shared_ptr<Tokenizer> buildTokenizer(const platform::LoadedModel& model) {
  try {
    const platform::ModelDescription description = model.description();
    const auto it = description.creatorMetadata.find(kClipMergesKey);
    if (it == description.creatorMetadata.end()) return nullptr;
    return buildTokenizerFromMerges(it->second);
  } catch (const platform::ModelException&) {
    return nullptr;
  }
}

void Tokenizer::mergeWord(std::vector<std::string>& symbols) const {
  std::string key;
  std::vector<std::string> merged;
  while (symbols.size() >= 2) {
    std::int32_t bestRank = INT32_MAX;
    std::size_t best = symbols.size();
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      key.assign(symbols[i]).push_back(kPairSeparator);
      key.append(symbols[i + 1]);
      const auto it = bpeRanks_.find(key);
      // Strictly lower only: among equal ranks the leftmost pair stays.
      if (it != bpeRanks_.end() && it->second < bestRank) {
        bestRank = it->second;
        best = i;
      }
    }
    if (best == symbols.size()) break;
    const std::string left = symbols[best];
    const std::string right = symbols[best + 1];
    merged.clear();
    for (std::size_t i = 0; i < symbols.size();) {
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        merged.push_back(left + right);
        i += 2;
      } else {
        merged.push_back(std::move(symbols[i]));
        i += 1;
      }
    }
    symbols.swap(merged);
  }
}

std::vector<std::int32_t> Tokenizer::encode(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::int32_t> ids{kClipStartId};
  const char* bytes = text.c_str();
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString normalised = fromUtf8OrEmpty(bytes, std::char_traits<char>::length(bytes));
  {
    std::unique_ptr<icu::RegexMatcher> runs(expressions_->whitespaceRun->matcher(normalised, status));
    if (U_SUCCESS(status) && runs) normalised = runs->replaceAll(icu::UnicodeString(u" "), status);
    if (U_FAILURE(status)) normalised.remove();
  }
  normalised = trimmed(normalised);
  normalised.toLower(icu::Locale::getRoot());

  status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> words(expressions_->pretokenizer->matcher(normalised, status));
  std::string word;
  std::string key;
  std::vector<std::string> symbols;
  while (U_SUCCESS(status) && words && words->find(status)) {
    word.clear();
    words->group(status).toUTF8String(word);
    if (U_FAILURE(status) || word.empty()) continue;
    symbols.clear();
    key.clear();
    for (const char c : word) {
      symbols.push_back(byteEncoder_[static_cast<std::uint8_t>(c)]);
    }
    symbols.back() += kEndOfWord;
    for (const std::string& symbol : symbols) {
      key.append(symbol).push_back(kSymbolTerminator);
    }
    if (const auto hit = wordCache_.find(key); hit != wordCache_.end()) {
      ids.insert(ids.end(), hit->second.begin(), hit->second.end());
      continue;
    }
    mergeWord(symbols);
    std::vector<std::int32_t> wordIds;
    wordIds.reserve(symbols.size());
    for (const std::string& symbol : symbols) {
      // A symbol the vocabulary lacks is dropped.
      if (const auto it = encoder_.find(symbol); it != encoder_.end()) wordIds.push_back(it->second);
    }
    ids.insert(ids.end(), wordIds.begin(), wordIds.end());
    if (wordCache_.size() < kClipWordCacheLimit) wordCache_.emplace(key, std::move(wordIds));
  }
  if (ids.size() > kClipContextLength - 1) ids.resize(kClipContextLength - 1);
  ids.push_back(kClipEndId);
  return ids;
}

}  // namespace velto::vision
