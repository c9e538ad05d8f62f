// The image-text match's texts typed by users: the term list (split at line
// feeds, carriage returns, "," and ";") and the sentence template that makes
// a prompt of each term, with the ranked list written from scores. Terms are
// trimmed, never empty and free of separators; a prompt holds its term; the
// list has one line per term.

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "nodes/ai_imaging/image_text.h"

VELTO_FUZZ_TARGET(image_text_terms) {
  using namespace velto::nodes::detail;
  const std::string_view text = velto::fuzz::asText(data, size);
  // The first line is the template, the rest the term list.
  const std::size_t cut = std::min(text.find('\n'), text.size());
  const std::string_view sentenceTemplate = text.substr(0, cut);
  const std::vector<std::string> terms = imagetext::splitTerms(text.substr(cut));
  std::vector<float> scores;
  for (const std::string& term : terms) {
    velto::fuzz::check(!term.empty(), "an empty term");
    velto::fuzz::check(imagetext::trimmed(term) == term, "a term with blanks at an end");
    velto::fuzz::check(term.find_first_of("\n\r,;") == std::string::npos, "a separator inside a term");
    const std::string prompt = imagetext::promptFor(sentenceTemplate, term);
    velto::fuzz::check(prompt.find(term) != std::string::npos, "a prompt without its term");
    velto::fuzz::check(prompt.size() <= sentenceTemplate.size() * (term.size() + 1) + term.size() + 1,
                       "a prompt longer than its template and term allow");
    scores.push_back(imagetext::absoluteScore(static_cast<float>(prompt.size() % 50) / 100.0f));
    (void)imagetext::looksGerman(term);
  }
  const std::string list = imagetext::rankedList(terms, scores);
  const auto lines = terms.empty() ? 0 : std::count(list.begin(), list.end(), '\n') + 1;
  velto::fuzz::check(static_cast<std::size_t>(lines) == terms.size(), "a ranked list without one line per term");
  return 0;
}
