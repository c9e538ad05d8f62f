// Point-list texts ("x,y; x,y") through parsePointList: a success appends
// only points inside the unit square; a failure is a plain false.

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "nodes/mask/outline_readers.h"

VELTO_FUZZ_TARGET(point_list) {
  using namespace velto;
  const std::string text(fuzz::asText(data, size));
  std::vector<nodes::detail::PathPoint> points;
  if (!nodes::detail::parsePointList(text, points)) return 0;
  for (const nodes::detail::PathPoint& p : points) {
    fuzz::check(p.x >= 0.0f && p.x <= 1.0f && p.y >= 0.0f && p.y <= 1.0f,
                "point list read into a point outside the unit square");
  }
  return 0;
}
