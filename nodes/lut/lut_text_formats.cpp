// .cube, .3dl and CSV: the writers produce fixed bytes in the C locale with LF
// line ends; the readers are tolerant about blank lines, comments and
// separators and strict about the table's size and completeness.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "core/messages.h"
#include "core/text_format.h"
#include "nodes/lut/lut_formats.h"

namespace velto::core {

namespace {

// Turns LUTs into .cube, .3dl and CSV text and back. The writers append to a `TextOut` and hand
// its bytes over. The readers go through the file with `forEachLine`, .3dl and CSV by way of
// `forEachNumberRow`, and table values are converted by `parseDecimal`. In memory red varies
// fastest, an order .cube and three-column CSV share, while .3dl has blue fastest and is reordered
// both ways. Rows are gathered first and checked afterwards, so a reader returns a complete table
// or nullopt with `error` set.
constexpr int kMinLutSize = 2;
constexpr int kMaxLutSize = 129;
// No valid file holds more entries than a table of the largest size; readers
// count further rows for their messages without storing them.
constexpr std::size_t kMaxEntries = std::size_t{kMaxLutSize} * kMaxLutSize * kMaxLutSize;

std::size_t cubed(std::size_t n) { return n * n * n; }

std::string sizeRangeText() {
  return "[" + std::to_string(kMinLutSize) + "," + std::to_string(kMaxLutSize) + "]";
}

std::string lineCountMessage(std::size_t expected, std::size_t found) {
  return localizedMessage("falsche Zeilenzahl: erwartet ", "wrong number of lines: expected ") +
         std::to_string(expected) + localizedMessage(", gefunden ", ", found ") + std::to_string(found);
}

std::string rowMessage(std::size_t row, std::string_view german, std::string_view english) {
  return localizedMessage("Zeile ", "Row ") + std::to_string(row) + localizedMessage(german, english);
}

std::string lineMessage(std::size_t line, std::string_view german, std::string_view english) {
  return localizedMessage("Zeile ", "Line ") + std::to_string(line) + localizedMessage(german, english);
}

std::string invalidLineMessage(std::size_t line) { return lineMessage(line, ": ungültige Werte", ": invalid values"); }

// Text written straight into the file's bytes.
class TextOut {
 public:
  void reserve(std::size_t n) { bytes_.reserve(n); }
  void put(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
  void put(char c) { bytes_.push_back(static_cast<std::uint8_t>(c)); }
  void putInteger(long long value) {
    char buffer[24];
    // to_chars ignores the locale and writes no terminator, so the length comes from `result.ptr`.
    // 24 bytes hold the longest long long, 20 characters with its sign.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    put(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
  }
  // Fixed notation as the C library prints it ("nan" and "inf" included).
  void putFixed(double value, int decimals) {
    char buffer[400];  // the largest double has 309 integer digits
    // The writers clamp `decimals` to at most 9, so the longest text is sign, 309 digits, point
    // and 9 decimals: 320 characters.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    put(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
  }
  LutBytes take() { return std::move(bytes_); }

 private:
  LutBytes bytes_;
};

// The carriage return is in the set so that files with CRLF line ends read like those with LF.
bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the same text, empty if the line is blank; it is valid no longer than the
// file's bytes.
std::string_view trim(std::string_view line) {
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && isTrimmed(line[begin])) ++begin;
  while (end > begin && isTrimmed(line[end - 1])) --end;
  return line.substr(begin, end - begin);
}

// Calls fn(trimmed line, line number from 1) for every line, the last one
// without LF included; stops early when fn returns false.
template <class Fn>
void forEachLine(const LutBytes& bytes, Fn&& fn) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t start = 0;
  std::size_t number = 1;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (!fn(trim(text.substr(start, end - start)), number)) return;
    start = end + 1;
    ++number;
  }
}

// A comma separates values here, so "0,5" is two numbers, 0 and 5. LF is missing from the set
// because lines are split before.
bool isNumberSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == ',' || c == ';'; }

// Whether the first token of the line reads as a number: the line is then
// meant as a row of numbers, not a keyword line.
bool startsWithNumber(std::string_view line) {
  const char* p = line.data();
  const char* end = p + line.size();
  while (p < end && isNumberSeparator(*p)) ++p;
  const char* tokenEnd = p;
  while (tokenEnd < end && !isNumberSeparator(*tokenEnd)) ++tokenEnd;
  double value = 0.0;
  // The number has to reach the token's end: "0.1 x" starts with a number, "r_in,g_in" and
  // "3dmesh" do not.
  return p < tokenEnd && parseDecimal(p, tokenEnd, value) == tokenEnd;
}

// The number rows of a .3dl or CSV file: every line, blank lines and '#'
// comments aside, whose tokens all read as numbers; fn(values, hasPoint,
// line number). A line that starts like a row but does not read whole is a
// damaged row, not a keyword line to skip (skipping it would shift every row
// after it): false, with its line named in `error`.
template <class Fn>
bool forEachNumberRow(const LutBytes& bytes, std::string& error, Fn&& fn) {
  // Reused for every line, so `fn` has to copy what it wants to keep.
  std::vector<double> values;
  std::size_t damagedLine = 0;
  forEachLine(bytes, [&](std::string_view line, std::size_t number) {
    if (line.empty() || line.front() == '#') return true;
    bool hasPoint = false;
    if (parseNumberList(line.data(), line.size(), values, hasPoint)) {
      // A line of separators alone parses to no values and is not a row.
      if (!values.empty()) fn(values, hasPoint, number);
      return true;
    }
    if (!startsWithNumber(line)) return true;
    damagedLine = number;
    return false;
  });
  if (damagedLine == 0) return true;
  error = invalidLineMessage(damagedLine);
  return false;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The decimal exponent of the first significant digit of a number text
// (digits, an optional point, an optional exponent), for telling an underflow
// from an overflow.
long long leadingExponent(const char* first, const char* last) {
  // `position` starts at the power of ten of the first digit and falls by one per digit; the first
  // non-zero digit fixes `lead`, to which the written exponent is added. "0.00012e-400" gives -4 -
  // 400 = -404, "123e400" gives 2 + 400 = 402.
  long long position = 0;  // exponent of the digit at hand
  const char* p = first;
  const char* point = std::find(first, last, '.');
  const char* mantissaEnd = std::find_if(first, last, [](char c) { return c == 'e' || c == 'E'; });
  if (point > mantissaEnd) point = mantissaEnd;
  position = static_cast<long long>(point - first) - 1;
  long long lead = std::numeric_limits<long long>::min();
  for (; p < mantissaEnd; ++p) {
    if (*p == '.') continue;
    if (*p != '0') {
      lead = position;
      break;
    }
    --position;
  }
  // Nothing but zeros: returned before the exponent is added, because a negative one would
  // overflow the minimum.
  if (lead == std::numeric_limits<long long>::min()) return lead;
  long long exponent = 0;
  if (mantissaEnd < last) {
    const char* e = mantissaEnd + 1;
    bool negative = false;
    if (e < last && (*e == '+' || *e == '-')) negative = *e++ == '-';
    // Capped at each digit so that a long exponent cannot overflow.
    for (; e < last; ++e) exponent = std::min(exponent * 10 + (*e - '0'), 1000000000LL);
    if (negative) exponent = -exponent;
  }
  return lead + exponent;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// False for NaN and the infinities too. Callers test this before narrowing, as converting a double
// beyond float's range is undefined.
bool fitsFloat(double v) { return std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max()); }

}  // namespace

// Reads the number at `first` and returns the position behind it, or null with `value` untouched.
// Text may follow the number, so callers compare the result with their own end. The scan by hand
// fixes the accepted grammar before std::from_chars converts: a leading '+' is allowed, which
// from_chars rejects, while "nan" and "inf" have no digits and fail.
const char* parseDecimal(const char* first, const char* last, double& value) {
  const char* p = first;
  bool negative = false;
  if (p < last && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const char* numberStart = p;
  std::size_t digits = 0;
  while (p < last && isDigit(*p)) ++p, ++digits;
  if (p < last && *p == '.') {
    ++p;
    while (p < last && isDigit(*p)) ++p, ++digits;
  }
  if (digits == 0) return nullptr;
  if (p < last && (*p == 'e' || *p == 'E')) {
    const char* e = p + 1;
    if (e < last && (*e == '+' || *e == '-')) ++e;
    // The exponent is taken only if a digit follows; "1e" ends after the 1, which leaves the "e"
    // for the caller to refuse.
    if (e < last && isDigit(*e)) {
      while (e < last && isDigit(*e)) ++e;
      p = e;
    }
  }
  double magnitude = 0.0;
  const auto result = std::from_chars(numberStart, p, magnitude, std::chars_format::general);
  if (result.ptr != p) return nullptr;
  if (result.ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small alike. "1e-400" has leading exponent -400 and
    // becomes 0, "1e400" has 400 and is refused.
    if (leadingExponent(numberStart, p) >= 0) return nullptr;
    magnitude = 0.0;
  } else if (result.ec != std::errc()) {
    return nullptr;
  }
  if (!std::isfinite(magnitude)) return nullptr;
  value = negative ? -magnitude : magnitude;
  return p;
}

// Splits at runs of separators, so empty fields vanish: "1,,2" gives two values. On false `out`
// holds the values before the bad token. A text without tokens succeeds with an empty list.
bool parseNumberList(const char* text, std::size_t length, std::vector<double>& out, bool& hasPoint) {
  out.clear();
  hasPoint = false;
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    if (isNumberSeparator(*p)) {
      ++p;
      continue;
    }
    const char* tokenEnd = p;
    while (tokenEnd < end && !isNumberSeparator(*tokenEnd)) ++tokenEnd;
    double value = 0.0;
    if (parseDecimal(p, tokenEnd, value) != tokenEnd) return false;
    if (std::find(p, tokenEnd, '.') != tokenEnd) hasPoint = true;
    out.push_back(value);
    p = tokenEnd;
  }
  return true;
}

// Takes exactly three numbers, skipping white space around them but not commas; a fourth leaves
// text before `end` and fails. The targets are written one after another, so on false some may
// already have changed.
bool parseThreeFloats(std::string_view text, float& a, float& b, float& c) {
  const char* p = text.data();
  const char* end = p + text.size();
  float* targets[3] = {&a, &b, &c};
  for (float* target : targets) {
    while (p < end && nodes::detail::isCSpace(*p)) ++p;
    double value = 0.0;
    p = parseDecimal(p, end, value);
    if (p == nullptr || !fitsFloat(value)) return false;
    *target = static_cast<float>(value);
  }
  while (p < end && nodes::detail::isCSpace(*p)) ++p;
  return p == end;
}

// Maps 0..1 to the integers 0..scale, clamping what lies outside. NaN fails the first comparison
// and gives 0, so the cast stays in range. std::round takes halves upward here: 0.5 at scale 255
// is 127.5 and becomes 128.
std::uint32_t quantizeUnit(float value, double scale) {
  const double v = value > 0.0f ? (value < 1.0f ? static_cast<double>(value) : 1.0) : 0.0;
  return static_cast<std::uint32_t>(std::round(v * scale));
}

// ---- .cube ---------------------------------------------------------------------

LutBytes writeCubeLut(const Lut3d& lut, const LutWriteOptions& options) {
  const int decimals = std::clamp(options.decimals, 3, 9);
  const std::uint32_t preset = options.cubePreset <= 3 ? options.cubePreset : 0;
  // T: double quotes become apostrophes and control bytes are dropped (a line
  // break would end the TITLE line inside its quotes); UTF-8 stays.
  std::string quoted;
  std::string plain;  // S: printable ASCII without double quotes, '_' per byte above 0x7F
  for (const char ch : options.title) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte != 0x7F) quoted += ch == '"' ? '\'' : ch;
    if (byte >= 0x80) {
      plain += '_';
    } else if (byte >= 0x20 && byte <= 0x7E && ch != '"') {
      plain += ch;
    }
  }
  // For the title Süd "A" preset 0 writes Süd 'A', the others S__d A, as ü is two bytes in UTF-8.
  // An empty title is dropped for preset 0 and replaced by a default for the rest. The conditional
  // yields a temporary, which the reference keeps alive.
  const std::string& title = preset == 0 ? quoted : (plain.empty() ? std::string("VELTO LUT") : plain);

  TextOut out;
  const std::size_t n = static_cast<std::size_t>(std::max(lut.size, 0));
  out.reserve(cubed(n) * static_cast<std::size_t>(3 * (decimals + 4)) + 256);
  auto titleLine = [&] {
    out.put("TITLE \"");
    out.put(title);
    out.put("\"\n");
  };
  auto sizeLine = [&] {
    out.put("LUT_3D_SIZE ");
    out.putInteger(lut.size);
    out.put('\n');
  };
  auto domainLines = [&] { out.put("DOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n"); };
  switch (preset) {
    case 1:
      out.put("# Created by VELTO\n");
      titleLine();
      sizeLine();
      domainLines();
      break;
    case 2:
      titleLine();
      sizeLine();
      break;
    case 3:
      titleLine();
      sizeLine();
      domainLines();
      break;
    default:
      if (!title.empty()) titleLine();
      sizeLine();
      break;
  }
  // Cut to whole triples within the data, so a short table is not read past its end.
  const std::size_t count = std::min(cubed(n) * 3, lut.data.size()) / 3 * 3;
  for (std::size_t i = 0; i < count; i += 3) {
    for (std::size_t c = 0; c < 3; ++c) {
      float v = lut.data[i + c];
      // The presets get values clamped to 0..1, with NaN as 0; preset 0 keeps what lies outside.
      if (preset != 0) v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
      if (c > 0) out.put(' ');
      out.putFixed(v, decimals);
    }
    out.put('\n');
  }
  return out.take();
}

// Keywords and rows may come in any order, because size, domain and row count are checked after
// the whole file is read. A line that is neither a known keyword, a comment nor three numbers is
// an error, unlike in the .3dl and CSV readers, which skip text lines. Rows are already in table
// order, red fastest, and are stored as they come.
std::optional<Lut3d> readCubeLut(const LutBytes& bytes, LutFileInfo* info, std::string& error) {
  std::string title;
  int size = 0;
  float domainMin[3] = {0, 0, 0};
  float domainMax[3] = {1, 1, 1};
  std::vector<float> entries;
  std::size_t entryCount = 0;
  std::string failure;
  forEachLine(bytes, [&](std::string_view line, std::size_t number) {
    if (line.empty() || line.front() == '#') return true;
    if (startsWith(line, "TITLE")) {
      std::string_view rest = trim(line.substr(5));
      if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
      title.assign(rest);
      return true;
    }
    if (line.size() > 10 && startsWith(line, "LUT_1D_SIZE")) {
      failure = localizedMessage("1D-LUTs werden nicht unterstützt", "1D LUTs are not supported");
      return false;
    }
    if (line.size() > 10 && startsWith(line, "LUT_3D_SIZE")) {
      const char* p = line.data() + 11;
      const char* end = line.data() + line.size();
      while (p < end && nodes::detail::isCSpace(*p)) ++p;
      bool negative = false;
      if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
      if (p == end || !isDigit(*p)) {
        failure = invalidLineMessage(number);
        return false;
      }
      long long value = 0;
      // The cap avoids overflow and lies far above kMaxLutSize, so an oversized number is still
      // refused.
      for (; p < end && isDigit(*p); ++p) value = std::min(value * 10 + (*p - '0'), 1000000LL);
      if (negative) value = -value;
      if (value < kMinLutSize || value > kMaxLutSize) {
        failure = localizedMessage("LUT_3D_SIZE außerhalb des gültigen Bereichs ", "LUT_3D_SIZE outside the valid range ") +
                  sizeRangeText();
        return false;
      }
      size = static_cast<int>(value);
      return true;
    }
    if (startsWith(line, "DOMAIN_MIN") || startsWith(line, "DOMAIN_MAX")) {
      // Index 8 is the letter that differs: 'I' in MIN, 'A' in MAX.
      float* target = line[8] == 'I' ? domainMin : domainMax;
      if (!parseThreeFloats(line.substr(10), target[0], target[1], target[2])) {
        failure = invalidLineMessage(number);
        return false;
      }
      return true;
    }
    float r = 0, g = 0, b = 0;
    if (!parseThreeFloats(line, r, g, b)) {
      failure = invalidLineMessage(number);
      return false;
    }
    if (entryCount < kMaxEntries) entries.insert(entries.end(), {r, g, b});
    ++entryCount;
    return true;
  });
  if (!failure.empty()) {
    error = std::move(failure);
    return std::nullopt;
  }
  if (size == 0) {
    error = localizedMessage("LUT_3D_SIZE fehlt", "LUT_3D_SIZE is missing");
    return std::nullopt;
  }
  for (int c = 0; c < 3; ++c) {
    // Exact comparison works because 0 and 1 are exact as floats. The table is returned as size
    // and entries alone, so another domain would be lost.
    if (domainMin[c] != 0.0f || domainMax[c] != 1.0f) {
      error = localizedMessage("DOMAIN_MIN/MAX abweichend von 0..1 wird nicht unterstützt",
                               "DOMAIN_MIN/MAX other than 0..1 is not supported");
      return std::nullopt;
    }
  }
  const std::size_t expected = cubed(static_cast<std::size_t>(size));
  if (entryCount != expected) {
    error = lineCountMessage(expected, entryCount);
    return std::nullopt;
  }
  if (info != nullptr) {
    info->format = LutFileFormat::Cube;
    info->title = std::move(title);
  }
  return Lut3d{size, std::move(entries)};
}

// ---- .3dl ----------------------------------------------------------------------

LutBytes writeThreeDlLut(const Lut3d& lut, const LutWriteOptions& options) {
  const double scale = options.bitDepth == 10 ? 1023.0 : (options.bitDepth == 16 ? 65535.0 : 4095.0);
  // At least 2, so the division by n - 1 below is defined; a table with too few values ends after
  // the shaper line.
  const int n = std::max(lut.size, 2);
  const std::size_t s = static_cast<std::size_t>(n);
  TextOut out;
  out.reserve(cubed(s) * 18 + s * 5 + 16);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.put(' ');
    // The shaper line spans 0..1023 at every bit depth. For 17 points the second number is 1023 /
    // 16 = 63.94, rounded to 64. readThreeDlLut takes the table size from how many numbers stand
    // here.
    out.putInteger(std::lround(static_cast<double>(i) * 1023.0 / static_cast<double>(n - 1)));
  }
  out.put('\n');
  if (lut.data.size() < cubed(s) * 3) return out.take();
  for (std::size_t r = 0; r < s; ++r) {
    for (std::size_t g = 0; g < s; ++g) {
      for (std::size_t b = 0; b < s; ++b) {
        // The file has blue fastest, memory red fastest: with s = 33 the second data row (0, 0, 1)
        // comes from entry 1089.
        const float* e = lut.data.data() + ((b * s + g) * s + r) * 3;
        for (int c = 0; c < 3; ++c) {
          if (c > 0) out.put(' ');
          out.putInteger(quantizeUnit(e[c], scale));
        }
        out.put('\n');
      }
    }
  }
  return out.take();
}

// Works in two stages: the callback gathers rows and notes what they look like, then shape,
// completeness and scale are settled from those notes. `later` matches the data rows only if
// `laterNotThree` is false, which is why that check comes before its use.
std::optional<Lut3d> readThreeDlLut(const LutBytes& bytes, const LutReadOptions& options, LutFileInfo* info,
                                    std::string& error) {
  std::size_t rows = 0;
  std::size_t firstCount = 0;
  double first[3] = {0, 0, 0};
  double firstMax = 0.0;
  double laterMax = 0.0;
  bool laterNotThree = false;
  std::size_t pointLine = 0;  // the first line of a row with a decimal point
  // The first line of an integer row holding a value no normalised table
  // writes without a point (beyond -1..1): the first row's apart, since it may
  // be the shaper line.
  std::size_t firstWideLine = 0;
  std::size_t laterWideLine = 0;
  std::vector<double> later;  // the rows after the first, three values each
  auto isWide = [](const std::vector<double>& values) {
    return std::any_of(values.begin(), values.end(), [](double v) { return std::fabs(v) > 1.0; });
  };
  const bool read = forEachNumberRow(bytes, error, [&](const std::vector<double>& values, bool hasPoint, std::size_t line) {
    if (hasPoint && pointLine == 0) pointLine = line;
    const bool wide = !hasPoint && isWide(values);
    if (rows == 0) {
      firstCount = values.size();
      if (wide) firstWideLine = line;
      if (firstCount == 3) {
        std::copy(values.begin(), values.end(), first);
        firstMax = std::max({0.0, first[0], first[1], first[2]});
      }
    } else if (values.size() != 3) {
      laterNotThree = true;
    } else if (rows <= kMaxEntries) {
      if (wide && laterWideLine == 0) laterWideLine = line;
      later.insert(later.end(), values.begin(), values.end());
      laterMax = std::max({laterMax, values[0], values[1], values[2]});
    }
    ++rows;
  });
  if (!read) return std::nullopt;
  if (rows == 0) {
    error = localizedMessage("Keine Daten in der .3dl-Datei", "No data in the .3dl file");
    return std::nullopt;
  }
  // A 3-point table's shaper line has three numbers too: with 27 rows after
  // it, the first row cannot be data.
  const bool shaper = firstCount != 3 || rows == 28;
  // Without a shaper line the size is the cube root of the row count, rounded since std::cbrt may
  // be slightly off: 4913 rows give 17. A count that is no cube, such as 5000, also gives 17 and
  // fails the row check below.
  const std::size_t size =
      shaper ? firstCount : static_cast<std::size_t>(std::llround(std::cbrt(static_cast<double>(rows))));
  if (size < kMinLutSize || size > kMaxLutSize) {
    error = localizedMessage("LUT-Größe außerhalb des gültigen Bereichs ", "LUT size outside the valid range ") +
            sizeRangeText();
    return std::nullopt;
  }
  const std::size_t dataRows = shaper ? rows - 1 : rows;
  const std::size_t expected = cubed(size);
  if (dataRows != expected) {
    error = lineCountMessage(expected, dataRows);
    return std::nullopt;
  }
  if (laterNotThree) {
    error = localizedMessage("ungültige Datenzeile in der .3dl-Datei", "invalid data row in the .3dl file");
    return std::nullopt;
  }
  // A decimal point marks normalised values, which is how every row is then
  // read; integers beyond 1 among them are code values of another kind of
  // file (or of a row typed by hand), and reading either way would be wrong
  // for some rows.
  const std::size_t wideLine = shaper || firstWideLine == 0 ? laterWideLine : firstWideLine;
  if (pointLine != 0 && wideLine != 0) {
    error = lineMessage(wideLine, ": ganze Zahlen, aber Zeile ", ": integers, but line ") + std::to_string(pointLine) +
            localizedMessage(" hat Dezimalwerte", " holds decimal values");
    return std::nullopt;
  }
  // `first` is filled here, because without a shaper line the first row had three values.
  if (!shaper) later.insert(later.begin(), first, first + 3);
  // The shaper line has a scale of its own, 0..1023 in writeThreeDlLut at any depth, so it must
  // not take part.
  const double largest = shaper ? laterMax : std::max(firstMax, laterMax);
  double divisor = 1.0;
  if (pointLine == 0) {
    if (options.bitDepth == 10 || options.bitDepth == 12 || options.bitDepth == 16) {
      divisor = static_cast<double>((1u << options.bitDepth) - 1u);
    } else {
      // A largest value of 1000 means 10 bits, 4000 means 12, and above 4095 means 16. A table
      // that stops short of its range needs `options.bitDepth` to be read at its real depth.
      divisor = largest <= 1023.0 ? 1023.0 : (largest <= 4095.0 ? 4095.0 : 65535.0);
    }
  }
  Lut3d lut;
  lut.size = static_cast<std::int32_t>(size);
  lut.data.resize(expected * 3);
  // Row k counts with blue fastest. For size 17, k = 300 gives red 1, green 0 and blue 11, hence
  // entry (11 · 17 + 0) · 17 + 1 = 3180.
  for (std::size_t k = 0; k < expected; ++k) {
    const std::size_t red = k / (size * size);
    const std::size_t green = (k / size) % size;
    const std::size_t blue = k % size;
    float* e = lut.data.data() + ((blue * size + green) * size + red) * 3;
    for (std::size_t c = 0; c < 3; ++c) {
      const double v = later[k * 3 + c] / divisor;
      if (!fitsFloat(v)) {
        error = localizedMessage("ungültige Datenzeile in der .3dl-Datei", "invalid data row in the .3dl file");
        return std::nullopt;
      }
      e[c] = static_cast<float>(v);
    }
  }
  if (info != nullptr) info->format = LutFileFormat::ThreeDl;
  return lut;
}

// ---- CSV -----------------------------------------------------------------------

LutBytes writeCsvLut(const Lut3d& lut, const LutWriteOptions& options) {
  const int decimals = std::clamp(options.decimals, 3, 9);
  const int n = std::max(lut.size, 2);
  const std::size_t s = static_cast<std::size_t>(n);
  TextOut out;
  out.reserve(cubed(s) * static_cast<std::size_t>(6 * (decimals + 4)) + 40);
  out.put("r_in,g_in,b_in,r_out,g_out,b_out\n");
  if (lut.data.size() < cubed(s) * 3) return out.take();
  const double step = static_cast<double>(n - 1);
  const float* e = lut.data.data();
  for (std::size_t b = 0; b < s; ++b) {
    for (std::size_t g = 0; g < s; ++g) {
      for (std::size_t r = 0; r < s; ++r, e += 3) {
        // Three decimals, the fewest allowed, still tell 129 points apart: 1/128 is written as
        // 0.008, and readCsvLut turns 0.008 · 128 = 1.024 back into index 1.
        out.putFixed(static_cast<double>(r) / step, decimals);
        out.put(',');
        out.putFixed(static_cast<double>(g) / step, decimals);
        out.put(',');
        out.putFixed(static_cast<double>(b) / step, decimals);
        for (int c = 0; c < 3; ++c) {
          out.put(',');
          out.putFixed(e[c], decimals);
        }
        out.put('\n');
      }
    }
  }
  return out.take();
}

// The header line is skipped by forEachNumberRow because it does not start with a number. Rows in
// the messages built here are counted over number rows from 1, not over file lines.
std::optional<Lut3d> readCsvLut(const LutBytes& bytes, LutFileInfo* info, std::string& error) {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::size_t mismatchRow = 0;  // the first row whose column count differs, from 1
  std::vector<double> values;
  const bool read = forEachNumberRow(bytes, error, [&](const std::vector<double>& row, bool, std::size_t) {
    ++rows;
    if (rows == 1) columns = row.size();
    if (row.size() != columns) {
      if (mismatchRow == 0) mismatchRow = rows;
    } else if (rows <= kMaxEntries) {
      values.insert(values.end(), row.begin(), row.end());
    }
  });
  if (!read) return std::nullopt;
  if (rows == 0) {
    error = localizedMessage("Keine Daten in der CSV-Datei", "No data in the CSV file");
    return std::nullopt;
  }
  // Checked before `mismatchRow`, so if the first row itself has a wrong width, that is what gets
  // reported.
  if (columns != 3 && columns != 6) {
    error = localizedMessage("CSV braucht 3 (r,g,b) oder 6 Spalten (r_in,g_in,b_in,r_out,g_out,b_out)",
                             "CSV needs 3 (r,g,b) or 6 columns (r_in,g_in,b_in,r_out,g_out,b_out)");
    return std::nullopt;
  }
  if (mismatchRow != 0) {
    error = rowMessage(mismatchRow, ": falsche Spaltenzahl", ": wrong number of columns");
    return std::nullopt;
  }
  const std::size_t size = static_cast<std::size_t>(std::llround(std::cbrt(static_cast<double>(rows))));
  // The cube test also catches files beyond kMaxEntries, whose surplus rows were counted but not
  // stored, so the loop below stays inside `values`.
  if (size < kMinLutSize || size > kMaxLutSize || cubed(size) != rows) {
    error = localizedMessage("falsche Zeilenzahl: keine Kubikzahl im gültigen Bereich",
                             "wrong number of rows: not a cube number within the valid range");
    return std::nullopt;
  }
  Lut3d lut;
  lut.size = static_cast<std::int32_t>(size);
  lut.data.resize(rows * 3);
  // Used with six columns, where rows may come in any order. There are as many rows as grid
  // points, so with duplicates refused each point is filled exactly once and no further
  // completeness check is needed.
  std::vector<bool> filled(columns == 6 ? rows : 0, false);
  const double last = static_cast<double>(size - 1);
  for (std::size_t k = 0; k < rows; ++k) {
    const double* row = values.data() + k * columns;
    std::size_t entry = k;
    if (columns == 6) {
      std::size_t index[3] = {0, 0, 0};
      for (int c = 0; c < 3; ++c) {
        // Checked in double so NaN, infinities and huge values never reach the
        // conversion to an index.
        const double t = row[c] * last;
        // Inputs snap to the nearest point, with half a step of slack at both ends. For size 33,
        // 0.031 · 32 = 0.992 gives index 1.
        if (!(t > -0.5 && t < last + 0.5)) {
          error = rowMessage(k + 1, ": Eingangswert außerhalb 0..1", ": input value outside 0..1");
          return std::nullopt;
        }
        index[c] = static_cast<std::size_t>(std::round(t));
      }
      entry = (index[2] * size + index[1]) * size + index[0];
      if (filled[entry]) {
        error = rowMessage(k + 1, ": Gitterpunkt doppelt", ": grid point duplicated");
        return std::nullopt;
      }
      filled[entry] = true;
    }
    // The outputs are the last three columns: offset 0 of three, 3 of six.
    const double* out = row + (columns - 3);
    for (std::size_t c = 0; c < 3; ++c) {
      if (!fitsFloat(out[c])) {
        error = rowMessage(k + 1, ": ungültige Werte", ": invalid values");
        return std::nullopt;
      }
      lut.data[entry * 3 + c] = static_cast<float>(out[c]);
    }
  }
  if (info != nullptr) info->format = LutFileFormat::Csv;
  return lut;
}

}  // namespace velto::core
