#pragma once

#include <string>
#include <vector>

#include "catalog/label_catalog.h"

namespace velto::catalog {

// Builds the English option-label table on its first successful call; later
// calls return at once. A build that throws leaves the table unbuilt.
void buildOptionLabelTable();

// The labels of an enumeration parameter's choices in `locale`, always as many
// as `fallback` (the descriptor's German labels, in choice order). In English
// the table's list for the node type and key when it has exactly as many labels;
// otherwise the German list with colour-model names put into English. German
// lookups never build the table.
std::vector<std::string> optionLabels(Locale locale, const std::string& typeId, const std::string& paramKey,
                                      const std::vector<std::string>& fallback);

// The English step of optionLabels once the table's list (null when there is
// none) is known.
std::vector<std::string> resolveOptionLabels(const std::vector<std::string>* entry,
                                             const std::vector<std::string>& fallback);

}  // namespace velto::catalog
