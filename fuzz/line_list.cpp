// Guide-line list texts ("x1,y1,x2,y2; ...") through parseLineList: a
// success holds finite ends at least 1e-9 apart and a unit normal; a
// failure is a plain nullopt.

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "nodes/stack/halves_lines.h"

VELTO_FUZZ_TARGET(line_list) {
  using namespace velto;
  const std::string text(fuzz::asText(data, size));
  const std::optional<std::vector<nodes::detail::DetectedLine>> lines = nodes::detail::parseLineList(text);
  if (!lines) return 0;
  for (const nodes::detail::DetectedLine& l : *lines) {
    fuzz::check(std::isfinite(l.x1) && std::isfinite(l.y1) && std::isfinite(l.x2) && std::isfinite(l.y2),
                "line list read a line end that is not finite");
    fuzz::check(std::fabs(std::hypot(l.nx, l.ny) - 1.0) < 1e-9, "line list gave a normal that is not a unit vector");
  }
  return 0;
}
