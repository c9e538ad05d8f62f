#pragma once

// The byte-level byte-pair tokenizer of the CLIP text model. Its vocabulary
// is built from the merge list the text model carries in its creator-defined
// metadata: 256 byte symbols, the same with the end-of-word mark "</w>", one
// entry per merge line and the start and end tokens, 49408 entries in all.
// A text becomes the start id, its word ids and the end id, at most 77 ids.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/model_backend.h"

namespace velto::vision {

inline constexpr std::int32_t kClipStartId = 49406;
inline constexpr std::int32_t kClipEndId = 49407;
inline constexpr std::size_t kClipVocabularySize = 49408;
inline constexpr std::size_t kClipMergeLines = 48894;
inline constexpr std::size_t kClipContextLength = 77;
inline constexpr std::size_t kClipWordCacheLimit = 20000;
// The creator-defined metadata key of the merge list.
inline constexpr const char* kClipMergesKey = "velto.clip.bpe_merges";

class Tokenizer {
 public:
  Tokenizer();
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The ids of one UTF-8 text (up to its first NUL; text that is not valid
  // UTF-8 counts as empty): 2 to 77 ids, first kClipStartId, last kClipEndId.
  // Encodes on one tokenizer run one at a time.
  std::vector<std::int32_t> encode(const std::string& text);

  // The symbol standing for a byte (its UTF-8).
  const std::string& byteSymbol(std::uint8_t byte) const { return byteEncoder_[byte]; }
  std::size_t cachedWords() const;

 private:
  friend std::shared_ptr<Tokenizer> buildTokenizerFromMerges(std::string_view mergeText);
  struct Expressions;

  void mergeWord(std::vector<std::string>& symbols) const;

  std::unordered_map<std::string, std::int32_t> encoder_;
  std::unordered_map<std::string, std::int32_t> bpeRanks_;  // left, 0x01, right
  std::array<std::string, 256> byteEncoder_;
  std::unique_ptr<Expressions> expressions_;  // the pre-tokenizer and the white-space run
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::int32_t>> wordCache_;  // symbols, each + 0x02
};

// A tokenizer from a merge text: lines split at line feeds; a line holding a
// blank is one merge (left before the first blank, right after it), other
// lines are skipped. Null unless the text holds exactly kClipMergeLines
// merges (text after a NUL does not count). Never throws for bad data.
std::shared_ptr<Tokenizer> buildTokenizerFromMerges(std::string_view mergeText);

// The tokenizer of a loaded text model from its metadata under
// kClipMergesKey; null when that is missing or unusable.
std::shared_ptr<Tokenizer> buildTokenizer(const platform::LoadedModel& model);

}  // namespace velto::vision
