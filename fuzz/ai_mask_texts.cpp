// The AI mask texts typed by users: the hair point list (cut into entries at
// ";" and line feeds, each read by parsePointEntry) and the class mask's
// custom class text. Entries are always consumed, points stay in the unit
// square with a known label, and class ids stay in the label table.

#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "nodes/ai_masks/class_mask.h"
#include "nodes/ai_masks/hair_helpers.h"

VELTO_FUZZ_TARGET(ai_mask_texts) {
  using namespace velto;
  const std::string text(fuzz::asText(data, size));
  std::vector<vision::SamPoint> points;
  std::string entry;
  std::size_t entries = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ';' || text[i] == '\n') {
      ++entries;
      const std::size_t before = points.size();
      nodes::detail::parsePointEntry(entry, points);
      fuzz::check(entry.empty(), "a point entry was not consumed");
      fuzz::check(points.size() <= before + 1, "one entry gave more than one point");
    } else {
      entry += text[i];
    }
  }
  fuzz::check(points.size() <= entries, "more points than entries");
  for (const vision::SamPoint& p : points) {
    fuzz::check(p.x >= 0.0f && p.x <= 1.0f && p.y >= 0.0f && p.y <= 1.0f, "a point outside the unit square");
    fuzz::check(p.label == 0 || p.label == 1, "a point with another label than add or remove");
  }
  for (int id : nodes::detail::parseCustomClasses(text)) {
    fuzz::check(id >= 0 && id <= 200, "a custom class id outside the label table");
  }
  return 0;
}
