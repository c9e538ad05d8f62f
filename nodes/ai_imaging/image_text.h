#pragma once

// The text and score steps of the image-text match (velto.ai.imagetext):
// terms split from free text, the prompt a sentence template makes of a
// term, the scores of cosine similarities (absolute or softmax) and the
// ranked list. The node around them runs the two CLIP encoders.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velto::nodes::detail::imagetext {

// Similarities up to this score 0 in absolute scoring ...
inline constexpr float kScoreFloor = 0.18f;
// ... and from this one on 1.
inline constexpr float kScoreCeiling = 0.32f;
// Softmax logit scale of relative scoring.
inline constexpr float kLogitScale = 100.0f;

// Without leading and trailing blanks, tabs, carriage returns and line feeds.
std::string_view trimmed(std::string_view text);

// The terms of a text: pieces between line feeds, carriage returns, "," and
// ";", each trimmed; empty pieces dropped, duplicates kept, in order.
std::vector<std::string> splitTerms(std::string_view text);

// The prompt of one term: the term for an empty (trimmed) template; every
// "{}" of a template that has one replaced by the term (the term's own text is
// not searched again); else the template, a blank and the term.
std::string promptFor(std::string_view sentenceTemplate, const std::string& term);

// True when a term holds one of the UTF-8 letters ä ö ü Ä Ö Ü ß.
bool looksGerman(std::string_view term);

// The single-precision dot product over the shorter length (0 if one is empty).
float similarity(const std::vector<float>& a, const std::vector<float>& b);

// Absolute score: (c − 0.18) / (0.32 − 0.18) in single precision, the divisor
// itself the single-precision difference, clamped to [0, 1].
float absoluteScore(float similarity);

// Softmax with logit scale 100 over the similarities: each exponent in single
// precision, their sum and the quotients in double.
std::vector<float> relativeScores(const std::vector<float>& similarities);

// The index of the largest similarity, the earliest among equals; 0 for none.
std::size_t bestIndex(const std::vector<float>& similarities);

// "term: 0.90" lines ordered by score from high to low (a stable order, so
// equal scores keep term order), joined by line feeds, two decimals with a
// decimal point whatever the locale.
std::string rankedList(const std::vector<std::string>& terms, const std::vector<float>& scores);

}  // namespace velto::nodes::detail::imagetext
