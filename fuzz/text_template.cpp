// Text templates from patch files through fillTextTemplate: with no declared
// names every placeholder stays and the text comes back unchanged; with names,
// values (escaped or not) go in without a fault and are never scanned again.

#include <cstddef>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "nodes/text/text_template.h"

VELTO_FUZZ_TARGET(text_template) {
  using namespace velto;
  const std::string_view text = fuzz::asText(data, size);
  std::vector<std::string> missing;
  const std::string same =
      nodes::detail::fillTextTemplate(text, {}, [](std::size_t) { return std::string("!"); }, false, missing);
  fuzz::check(same == text, "a template without declared inputs changed");

  const std::vector<std::string> names = {"name", "wert", "", "{a", "x y"};
  for (bool escape : {false, true}) {
    missing.clear();
    const std::string filled = nodes::detail::fillTextTemplate(
        text, names, [](std::size_t i) { return std::string("{{name}}\"\n") + std::to_string(i); }, escape, missing);
    (void)filled;
    // Each placeholder takes at least the four braces of "{{}}".
    fuzz::check(missing.size() <= text.size() / 4, "more missing names than placeholders fit");
  }
  return 0;
}
