// Matrix texts (9, 12 or 13 numbers) through parseMatrixText: a success holds
// only finite values and a gamma above 0; a failure is a plain no value.

#include <cmath>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "nodes/grading/color_matrix.h"

VELTO_FUZZ_TARGET(matrix_text) {
  using namespace velto;
  const std::string text(fuzz::asText(data, size));
  const std::optional<nodes::detail::ColorMatrixParams> p = nodes::detail::parseMatrixText(text);
  if (!p) return 0;
  const double values[] = {p->m11, p->m12, p->m13, p->m21, p->m22, p->m23, p->m31,
                           p->m32, p->m33, p->gainR, p->gainG, p->gainB, p->gamma};
  for (const double v : values) fuzz::check(std::isfinite(v), "matrix text read into a value that is not finite");
  fuzz::check(p->gamma > 0.0, "matrix text read into a gamma not above 0");
  return 0;
}
