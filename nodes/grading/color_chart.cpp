/*
 * Produces the two colour lists a fit compares: what each chart patch measures in a photo and what
 * its reference says. A layout comes from a built-in table or from parsed text, and its column and
 * row counts divide the chart into cells. samplePatches solves the projective mapping from the
 * unit square to the four corners, then takes medians from the middle of each cell. Patches stay
 * row-major throughout, so index i means the same patch in layout, samples and neutralIndices.
 * Callers check a layout's error before sampling with it; labD50ToLinearRgb then brings the
 * reference values into linear RGB.
 */
#include "nodes/grading/color_chart.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <system_error>
#include <variant>

#include "core/input_file.h"
#include "core/messages.h"

namespace velto::nodes::detail {
namespace {

// One patch with its Lab values in two editions; builtinChartLayout copies one of them into the
// layout.
struct BuiltinPatch {
  const char* name;
  std::array<double, 3> after2014;
  std::array<double, 3> before2014;
};

// Row-major for the 6 x 4 grid. The greys have to stay in the last row, because builtinChartLayout
// names them by position and does not test their chroma.
constexpr BuiltinPatch kClassicChart[24] = {
    {"Dark Skin", {37.54, 14.37, 14.92}, {37.99, 13.56, 14.06}},
    {"Light Skin", {64.66, 19.27, 17.50}, {65.71, 18.13, 17.81}},
    {"Blue Sky", {49.32, -3.82, -22.54}, {49.93, -4.88, -21.93}},
    {"Foliage", {43.46, -12.74, 22.72}, {43.14, -13.10, 21.91}},
    {"Blue Flower", {54.94, 9.61, -24.79}, {55.11, 8.84, -25.40}},
    {"Bluish Green", {70.48, -32.26, -0.37}, {70.72, -33.40, -0.20}},
    {"Orange", {62.73, 35.83, 56.50}, {62.66, 36.07, 57.10}},
    {"Purplish Blue", {39.43, 10.75, -45.17}, {40.02, 10.41, -45.96}},
    {"Moderate Red", {50.57, 48.64, 16.67}, {51.12, 48.24, 16.25}},
    {"Purple", {30.10, 22.54, -20.87}, {30.33, 22.98, -21.59}},
    {"Yellow Green", {71.77, -24.13, 58.19}, {72.53, -23.71, 57.26}},
    {"Orange Yellow", {71.51, 18.24, 67.37}, {71.94, 19.36, 67.86}},
    {"Blue", {28.37, 15.42, -49.80}, {28.78, 14.18, -50.30}},
    {"Green", {54.38, -39.72, 32.27}, {55.26, -38.34, 31.37}},
    {"Red", {42.43, 51.05, 28.62}, {42.10, 53.38, 28.19}},
    {"Yellow", {81.80, 2.67, 80.41}, {81.73, 4.04, 79.82}},
    {"Magenta", {50.63, 51.28, -14.12}, {51.94, 49.99, -14.57}},
    {"Cyan", {49.57, -29.71, -28.32}, {51.04, -28.63, -28.64}},
    {"White", {95.19, -1.03, 2.93}, {96.54, -0.43, 1.19}},
    {"Neutral 8", {81.29, -0.57, 0.44}, {81.26, -0.64, -0.34}},
    {"Neutral 6.5", {66.89, -0.75, -0.06}, {66.77, -0.73, -0.50}},
    {"Neutral 5", {50.76, -0.13, 0.14}, {50.87, -0.15, -0.27}},
    {"Neutral 3.5", {35.63, -0.46, -0.48}, {35.66, -0.42, -1.23}},
    {"Black", {20.64, 0.07, -0.46}, {20.46, -0.08, -0.97}},
};

// Exclusive upper limit of sqrt(a² + b²) for a grey patch read from text. A slightly tinted white
// still passes: a = -1.03, b = 2.93 gives about 3.11.
constexpr double kNeutralChroma = 4.0;
// 32 x 32 gives 1024 patches, exactly kMaxChartCentres, so the two limits have to change together.
constexpr long long kMaxGridSide = 32;
constexpr double kSingularPivot = 1e-12;
// An odd count per axis makes the total odd too (81), so the median is one middle element and
// needs no averaging.
constexpr int kSamplesPerAxis = 9;

// A number at the start of a field after leading white space: '.' as the
// decimal point, reading stops where the number ends. Words such as "inf" or
// "nan" and numbers beyond the double range do not count.
std::optional<double> leadingNumber(std::string_view field) {
  std::size_t at = 0;
  while (at < field.size() && (field[at] == ' ' || (field[at] >= '\t' && field[at] <= '\r'))) ++at;
  // Kept apart from `at`, because a minus sign belongs to the text from_chars reads while the
  // character check has to look behind it.
  std::size_t digit = at;  // where the digits or the point must begin
  if (at < field.size() && field[at] == '+') {
    // Moving both positions past the '+' also rejects "+-5": the check below then finds '-' where
    // a digit or point has to be.
    digit = ++at;  // from_chars takes '-' but no '+'
  } else if (at < field.size() && field[at] == '-') {
    digit = at + 1;
  }
  // Ends here for an empty or blank field and for a lone sign, before the index below could run
  // past the field.
  if (digit >= field.size()) return std::nullopt;
  const char c = field[digit];
  // from_chars would accept "inf" and "nan", so the first character is tested beforehand. A lone
  // "." passes this test and fails in from_chars instead.
  if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
  double value = 0.0;
  // Trailing text is ignored because r.ptr is not compared with the field's end: "12.5 cd" yields
  // 12.5.
  const std::from_chars_result r =
      std::from_chars(field.data() + at, field.data() + field.size(), value, std::chars_format::general);
  if (r.ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The fields of one line: ';', tab and carriage return separate like ','; a
// separator at the very end starts no further field.
std::vector<std::string_view> splitFields(std::string_view line, std::string& scratch) {
  // The returned views point into scratch, not into line, so they hold only until scratch is
  // changed or refilled by the next call.
  scratch.assign(line);
  for (char& c : scratch) {
    if (c == ';' || c == '\t' || c == '\r') c = ',';
  }
  std::vector<std::string_view> fields;
  const std::string_view s(scratch);
  std::size_t start = 0;
  // Two adjacent separators enclose an empty field, which counts: "a,,b" has three fields. The
  // carriage return of a CRLF line becomes a final comma and adds none.
  while (start < s.size()) {
    const std::size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      fields.push_back(s.substr(start));
      break;
    }
    fields.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return fields;
}

std::string unreadableMessage(const std::string& path) {
  return core::localizedMessage("Referenzdatei nicht lesbar: ", "Reference file not readable: ") + path;
}

// Solves the 8 x 8 system a · h = b by Gauss-Jordan elimination with partial
// pivoting; false when a pivot column's largest magnitude is below 1e-12 (or
// not a number).
bool solveEight(std::array<std::array<double, 9>, 8>& m) {
  // m is the augmented matrix: columns 0 to 7 hold a, column 8 holds b. After success the left
  // part is the identity and column 8 is the solution h.
  for (int col = 0; col < 8; ++col) {
    int pivot = col;
    double largest = std::fabs(m[col][col]);
    for (int r = col + 1; r < 8; ++r) {
      const double v = std::fabs(m[r][col]);
      if (v > largest) {
        largest = v;
        pivot = r;
      }
    }
    // Written as a negated >= so that NaN, for which every such comparison is false, also counts
    // as singular.
    if (!(largest >= kSingularPivot)) return false;
    std::swap(m[col], m[pivot]);
    const double inv = 1.0 / m[col][col];
    // Starting at col is enough, since earlier rounds have already cleared this row's columns to
    // the left.
    for (int k = col; k < 9; ++k) m[col][k] *= inv;
    // Rows above the pivot are cleared as well as those below, which makes a back substitution
    // unnecessary.
    for (int r = 0; r < 8; ++r) {
      if (r == col) continue;
      const double f = m[r][col];
      if (f == 0.0) continue;
      for (int k = col; k < 9; ++k) m[r][k] -= f * m[col][k];
    }
  }
  return true;
}

// A position clamped to [0, limit]; NaN lands on 0.
inline double clampPosition(double v, double limit) { return v > 0.0 ? (v < limit ? v : limit) : 0.0; }

// Ascending with NaN last, so a sort never sees an inconsistent order.
inline bool lessNanLast(double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

}  // namespace

ChartLayout builtinChartLayout(long long reference) {
  ChartLayout layout;
  layout.cols = 6;
  layout.rows = 4;
  layout.patches.reserve(24);
  for (const BuiltinPatch& p : kClassicChart) {
    layout.patches.push_back({p.name, reference == 0 ? p.after2014 : p.before2014});
  }
  // Positions of the table's last row, White to Black. Reordering kClassicChart means changing
  // these too.
  layout.neutralIndices = {18, 19, 20, 21, 22, 23};
  return layout;
}

ChartLayout parseReferenceText(std::string_view text) {
  ChartLayout layout;
  std::string scratch;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> fields = splitFields(text.substr(start, end - start), scratch);
    // Advanced before the checks below, so that a `continue` on a skipped line still moves on to
    // the next one.
    start = end + 1;
    if (fields.size() < 3) continue;
    std::array<double, 3> lab{};
    bool numbers = true;
    for (std::size_t k = 0; k < 3 && numbers; ++k) {
      // Counting from the end lets extra columns precede the values: with five fields the numbers
      // are fields 2, 3 and 4, and the name is field 0.
      const std::optional<double> v = leadingNumber(fields[fields.size() - 3 + k]);
      if (v) lab[k] = *v;
      numbers = v.has_value();
    }
    // Also drops a heading such as "Name,L,a,b", whose last fields do not start with numbers.
    if (!numbers) continue;
    // The number counts accepted patches, not lines of text, so skipped lines leave no gaps. The
    // name is copied because its view into scratch ends with the next line.
    std::string name = fields.size() >= 4 ? std::string(fields[0]) : std::to_string(layout.patches.size() + 1);
    layout.patches.push_back({std::move(name), lab});
  }
  for (std::size_t i = 0; i < layout.patches.size(); ++i) {
    const std::array<double, 3>& lab = layout.patches[i].lab;
    if (std::sqrt(lab[1] * lab[1] + lab[2] * lab[2]) < kNeutralChroma) {
      layout.neutralIndices.push_back(static_cast<std::int32_t>(i));
    }
  }
  return layout;
}

ChartLayout loadReferenceCsv(const std::string& path, long long gridCols, long long gridRows) {
  ChartLayout layout;
  // The panel keeps both sides at 2 to 32; a hand-edited patch could hold
  // anything, and a larger grid would outgrow the fine correction's centres.
  if (gridCols < 1 || gridRows < 1 || gridCols > kMaxGridSide || gridRows > kMaxGridSide) {
    layout.error = core::localizedMessage(
        "Das Raster braucht 1 bis 32 Spalten und Zeilen, nicht " + std::to_string(gridCols) + " × " +
            std::to_string(gridRows),
        "The grid needs 1 to 32 columns and rows, not " + std::to_string(gridCols) + " × " + std::to_string(gridRows));
    return layout;
  }
  const std::optional<std::string> text = core::readInputText(path, kMaxReferenceFileBytes);
  if (!text) {
    layout.error = unreadableMessage(path);
    return layout;
  }
  // Replaces the whole layout, so cols and rows have to be set after it. The range check above
  // keeps both casts free of loss.
  layout = parseReferenceText(*text);
  layout.cols = static_cast<std::uint32_t>(gridCols);
  layout.rows = static_cast<std::uint32_t>(gridRows);
  const long long needed = gridCols * gridRows;
  // On a mismatch the parsed patches stay in the layout; the error text alone marks it as
  // unusable. A 14 x 10 grid, for instance, needs 140 patches.
  if (static_cast<long long>(layout.patches.size()) != needed) {
    const std::string count = std::to_string(layout.patches.size());
    const std::string product = std::to_string(needed);
    layout.error = core::localizedMessage("Die Referenzdatei hat " + count + " Felder, das Raster verlangt " + product,
                                          "The reference file has " + count + " fields, the grid needs " + product);
  }
  return layout;
}

ChartCorners readChartCorners(const runtime::EvalContext& ctx, bool wholeImage, std::string_view prefix) {
  ChartCorners corners;
  if (wholeImage) {
    corners.x = {0.0, 1.0, 1.0, 0.0};
    corners.y = {0.0, 0.0, 1.0, 1.0};
    return corners;
  }
  // Builds keys such as "x1", or "ax1" with the prefix "a"; they have to match the registered
  // parameter keys, and each value has to be a double.
  const std::string p(prefix);
  for (int k = 0; k < 4; ++k) corners.x[k] = std::get<double>(ctx.param(p + "x" + std::to_string(k + 1)));
  for (int k = 0; k < 4; ++k) corners.y[k] = std::get<double>(ctx.param(p + "y" + std::to_string(k + 1)));
  return corners;
}

std::optional<std::vector<PatchSample>> samplePatches(const core::ImageBuffer& image, const ChartCorners& corners,
                                                      const ChartLayout& layout) {
  const int width = image.desc.width;
  const int height = image.desc.height;
  const int channels = image.desc.channels;
  // A corner that is not a finite number gives no mapping (it would reach the
  // pixel index as NaN).
  for (int k = 0; k < 4; ++k) {
    if (!std::isfinite(corners.x[k]) || !std::isfinite(corners.y[k])) return std::nullopt;
  }
  // Corners of the unit square in the order of ChartCorners: top left, top right, bottom right,
  // bottom left.
  static constexpr double kU[4] = {0.0, 1.0, 1.0, 0.0};
  static constexpr double kV[4] = {0.0, 0.0, 1.0, 1.0};
  std::array<std::array<double, 9>, 8> m{};
  // Each corner gives two linear equations from X = (h0·u + h1·v + h2) / (h6·u + h7·v + 1), and
  // likewise Y with h3 to h5, multiplied out by the denominator. Fixing the ninth coefficient at 1
  // leaves eight unknowns. For a whole 600 x 400 image the solution is h0 = 600, h4 = 400 and the
  // rest 0.
  for (int k = 0; k < 4; ++k) {
    const double X = corners.x[k] * width;
    const double Y = corners.y[k] * height;
    const double u = kU[k];
    const double v = kV[k];
    m[2 * k] = {u, v, 1.0, 0.0, 0.0, 0.0, -u * X, -v * X, X};
    m[2 * k + 1] = {0.0, 0.0, 0.0, u, v, 1.0, -u * Y, -v * Y, Y};
  }
  // Degenerate corners end here; four equal ones, for example, make the columns of the system
  // linearly dependent.
  if (!solveEight(m)) return std::nullopt;
  std::array<double, 8> h{};
  for (int k = 0; k < 8; ++k) {
    h[k] = m[k][8];
    if (!std::isfinite(h[k])) return std::nullopt;
  }

  const std::size_t n = layout.patches.size();
  std::vector<PatchSample> samples(n);
  if (n == 0) return samples;
  const double cols = layout.cols;
  const double rows = layout.rows;
  const double maxX = width - 1;
  const double maxY = height - 1;
  constexpr int kPoints = kSamplesPerAxis * kSamplesPerAxis;
  std::array<std::vector<double>, 3> values;
  for (std::vector<double>& list : values) list.reserve(kPoints);
  for (std::size_t i = 0; i < n; ++i) {
    // With 6 columns, patch 8 lies in column 2 of row 1, both counted from 0.
    const std::size_t col = layout.cols == 0 ? 0 : i % layout.cols;
    const std::size_t row = layout.cols == 0 ? 0 : i / layout.cols;
    // Samples the middle 40 % of the cell in each direction, keeping away from patch borders and
    // slightly misplaced corners. Column 2 of 6 spans u from 2.3 / 6 = 0.383 to 2.7 / 6 = 0.45.
    const double uMin = (static_cast<double>(col) + 0.3) / cols;
    const double uMax = (static_cast<double>(col) + 0.7) / cols;
    const double vMin = (static_cast<double>(row) + 0.3) / rows;
    const double vMax = (static_cast<double>(row) + 0.7) / rows;
    for (std::vector<double>& list : values) list.clear();
    for (int k = 0; k < kSamplesPerAxis; ++k) {
      const double v = vMin + (vMax - vMin) * (k + 0.5) / kSamplesPerAxis;
      for (int j = 0; j < kSamplesPerAxis; ++j) {
        const double u = uMin + (uMax - uMin) * (j + 0.5) / kSamplesPerAxis;
        double d = h[6] * u + h[7] * v + 1.0;
        // Keeps the denominator away from zero without changing its sign, so the division stays
        // finite near the mapping's horizon.
        if (std::fabs(d) <= 1e-9) d = d < 0.0 ? -1e-9 : 1e-9;
        // Positions outside the image are held at its border, which also keeps the casts to int
        // below in range.
        const double X = clampPosition((h[0] * u + h[1] * v + h[2]) / d, maxX);
        const double Y = clampPosition((h[3] * u + h[4] * v + h[5]) / d, maxY);
        const int x0 = static_cast<int>(std::floor(X));
        const int y0 = static_cast<int>(std::floor(Y));
        // On the last column x1 equals x0 and fx is 0, so the interpolation needs no special case
        // there; the same holds for the last row.
        const int x1 = std::min(x0 + 1, width - 1);
        const int y1 = std::min(y0 + 1, height - 1);
        const double fx = X - x0;
        const double fy = Y - y0;
        for (int c = 0; c < 3; ++c) {
          // A channel the image lacks reads 0, as in the node's own kernel.
          double value = 0.0;
          if (c < channels) {
            const double p00 = image.pixel(x0, y0, c);
            const double p10 = image.pixel(x1, y0, c);
            const double p01 = image.pixel(x0, y1, c);
            const double p11 = image.pixel(x1, y1, c);
            value = (p00 * (1.0 - fx) + p10 * fx) * (1.0 - fy) + (p01 * (1.0 - fx) + p11 * fx) * fy;
          }
          values[c].push_back(value);
        }
      }
    }
    PatchSample& sample = samples[i];
    for (int c = 0; c < 3; ++c) {
      // Each channel is sorted on its own, so the median triple need not occur in any one pixel.
      // With NaN sorted last, up to 40 NaN values among the 81 still leave a number in the middle.
      std::sort(values[c].begin(), values[c].end(), lessNanLast);
      sample.rgb[c] = values[c][kPoints / 2];
    }
    const double hi = std::max({sample.rgb[0], sample.rgb[1], sample.rgb[2]});
    const double lo = std::min({sample.rgb[0], sample.rgb[1], sample.rgb[2]});
    // A median that is not a number would spread through every fit.
    const bool finite = !std::isnan(sample.rgb[0]) && !std::isnan(sample.rgb[1]) && !std::isnan(sample.rgb[2]);
    // `finite` tests for NaN alone; infinities are caught by the two limits. A missing channel
    // reads 0 and falls under the lower limit, so images with one or two channels have every patch
    // marked as clipped.
    sample.clipped = !finite || hi >= 0.98 || lo <= 0.002;
  }
  return samples;
}

std::array<double, 3> labD50ToLinearRgb(const std::array<double, 3>& lab) {
  constexpr double kEpsilon = 0.008856451679035631;
  constexpr double kKappa = 903.2962962962963;
  const double fy = (lab[0] + 16.0) / 116.0;
  const double fx = fy + lab[1] / 500.0;
  const double fz = fy - lab[2] / 200.0;
  // Inverse of the Lab curve: a cube above the threshold, a straight line below. The branches meet
  // at t = 6/29, where both give about 0.008856.
  const auto inverse = [](double t) {
    const double t3 = t * t * t;
    return t3 > kEpsilon ? t3 : (116.0 * t - 16.0) / kKappa;
  };
  // Scales by the D50 white point, so L = 100 with a = b = 0 gives exactly that white, which the
  // two matrices below turn into RGB of about (1, 1, 1).
  const double X = 0.96422 * inverse(fx);
  const double Y = inverse(fy);
  const double Z = 0.82521 * inverse(fz);
  // Adapts from D50 to D65 first, because the RGB matrix that follows expects XYZ relative to D65.
  const double x = 0.9555766 * X - 0.0230393 * Y + 0.0631636 * Z;
  const double y = -0.0282895 * X + 1.0099416 * Y + 0.0210075 * Z;
  const double z = 0.0122982 * X - 0.020483 * Y + 1.3299098 * Z;
  // Colours outside Rec.709 keep their negative parts: the table's newer Cyan gives a red of about
  // -0.044.
  return {3.2404542 * x - 1.5371385 * y - 0.4985314 * z, -0.969266 * x + 1.8760108 * y + 0.041556 * z,
          0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
}

}  // namespace velto::nodes::detail
