// CLIP merge texts through buildTokenizerFromMerges and texts through
// Tokenizer::encode. The reader answers a tokenizer or none and never
// throws; encode gives 2 to 77 ids, the start id first, the end id last and
// vocabulary ids between, and the same ids again when the words come from
// its cache.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "vision/clip_tokenizer.h"

namespace {

// A valid merge list: some merges of letters, digits and a two-byte letter,
// then filler whose left symbols never form.
velto::vision::Tokenizer& fixedTokenizer() {
  static const std::shared_ptr<velto::vision::Tokenizer> tokenizer = [] {
    const char* top[] = {"t h", "th e</w>", "i n", "in g</w>", "e r", "a n", "r e", "o n", "e s", "s t",
                         "a a", "1 9", "19 9", "\xC3\x83 \xC2\xA4", "' s</w>", "h e\r", "x y z"};
    std::string text;
    std::size_t n = 0;
    for (const char* merge : top) {
      text += std::string(merge) + "\n";
      ++n;
    }
    for (; n < velto::vision::kClipMergeLines; ++n) text += "~" + std::to_string(n) + "~ ~\n";
    return velto::vision::buildTokenizerFromMerges(text);
  }();
  return *tokenizer;
}

}  // namespace

VELTO_FUZZ_TARGET(clip_tokenizer) {
  using namespace velto;
  const std::string text(fuzz::asText(data, size));
  // The reader on the input as a merge text: a tokenizer or none, no fault.
  (void)vision::buildTokenizerFromMerges(text);

  vision::Tokenizer& tokenizer = fixedTokenizer();
  const std::vector<std::int32_t> ids = tokenizer.encode(text);
  fuzz::check(ids.size() >= 2 && ids.size() <= vision::kClipContextLength, "tokenizer gave a wrong number of ids");
  fuzz::check(ids.front() == vision::kClipStartId && ids.back() == vision::kClipEndId,
              "tokenizer did not frame the ids with the start and end ids");
  for (std::size_t i = 1; i + 1 < ids.size(); ++i) {
    fuzz::check(ids[i] >= 0 && ids[i] < vision::kClipStartId, "tokenizer gave an id outside the word vocabulary");
  }
  fuzz::check(tokenizer.encode(text) == ids, "tokenizer gave other ids for the same text the second time");
  return 0;
}
