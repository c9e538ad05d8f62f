/*
 * Reads outlines from text in two notations: SVG path data, whose curves are flattened to line
 * points, and a plain list of "x,y" items separated by semicolons. For path data one reader object
 * walks the text with a single position, dispatches on each command letter and appends points to
 * the newest outline, while the current point, start point and last control point carry over from
 * command to command. The point list is cut into items first, and each coordinate is then
 * converted on its own and limited to [0, 1]. Both report malformed text by returning false, and
 * what was read before the error stays in the caller's container.
 */
#include "nodes/mask/outline_readers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace velto::nodes::detail {

namespace {

// Plain comparisons keep these tests independent of the locale and defined for negative char
// values, which the C library's character functions are not.
bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isSeparator(char c) { return isWhitespace(c) || c == ','; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Takes any run of separators, so "1,,2" reads like "1 2".
void skipSeparators(const std::string& text, std::size_t& pos) {
  while (pos < text.size() && isSeparator(text[pos])) ++pos;
}

// After separators, a digit, sign or point: a number starts there.
bool numberFollows(const std::string& text, std::size_t pos) {
  // The position is a copy, so looking ahead moves nothing in the reader.
  skipSeparators(text, pos);
  if (pos >= text.size()) return false;
  const char c = text[pos];
  return isDigit(c) || c == '+' || c == '-' || c == '.';
}

bool finite(const PathPoint& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// The state of one path reading.
class PathReader {
 public:
  // At least one segment per curve: with 0 the flattening loops would add no point at all, not
  // even the curve's end. Text and outlines are held by reference and have to outlive the reader.
  PathReader(const std::string& text, PathOutlines& outlines, int segments)
      : text_(text), outlines_(outlines), segments_(segments < 1 ? 1 : segments) {}

  // The text has to open with a move, which guarantees that an outline exists before any other
  // command uses outlines_.back().
  bool read() {
    outlines_.clear();
    skipSeparators(text_, pos_);
    if (pos_ >= text_.size() || (text_[pos_] != 'M' && text_[pos_] != 'm')) return false;
    while (true) {
      skipSeparators(text_, pos_);
      if (pos_ >= text_.size()) break;
      const char letter = text_[pos_];
      // A number left over here, such as one after Z, fails the whole path.
      if (!isLetter(letter)) return false;
      ++pos_;
      const bool relative = letter >= 'a' && letter <= 'z';
      const char command = relative ? static_cast<char>(letter - 'a' + 'A') : letter;
      if (!runCommand(command, relative)) return false;
    }
    return !outlines_.empty();
  }

 private:
  enum class Curve { None, Cubic, Quadratic };

  bool number(float& v) { return readSvgNumber(text_, pos_, v); }

  // Adds the origin only after both numbers are read. Callers pass the point where the group
  // began, so all points of a relative curve are offsets from the curve's start and not from each
  // other.
  bool point(PathPoint& p, bool relative, PathPoint origin) {
    if (!number(p.x) || !number(p.y)) return false;
    if (relative) {
      p.x += origin.x;
      p.y += origin.y;
    }
    return true;
  }

  // Every point enters an outline through here except the closing one of Z, which repeats a start
  // already checked. The test is needed although each number read is in range, because a relative
  // sum or a reflected control point can still overflow to infinity.
  bool append(PathPoint p) {
    if (!finite(p)) return false;
    outlines_.back().push_back(p);
    return true;
  }

  bool runCommand(char command, bool relative) {
    // Z takes no numbers. The start is added only when the last point differs from it, so a path
    // that already returned to its start gets no duplicate.
    if (command == 'Z') {
      std::vector<PathPoint>& current = outlines_.back();
      if (!current.empty() && !(current.back() == start_)) current.push_back(start_);
      current_ = start_;
      previous_ = Curve::None;
      return true;
    }
    // A command needs at least one group and repeats while numbers follow, so "L 1 1 2 2" draws
    // two lines and a bare "L" fails.
    bool first = true;
    do {
      if (!group(command, relative, first)) return false;
      first = false;
    } while (numberFollows(text_, pos_));
    return true;
  }

  // One group of numbers of a command.
  bool group(char command, bool relative, bool first) {
    // Copied because current_ changes within the group while relative numbers and curves still
    // refer to the old point.
    const PathPoint c = current_;
    switch (command) {
      case 'M': {
        PathPoint p;
        // Only the first pair opens a new outline; further pairs are lines, so "M 0 0 10 0 10 10"
        // gives one outline of three points. A leading "m" is read as absolute, as nothing has
        // been moved to yet.
        if (first) {
          if (!point(p, relative && movedTo_, c)) return false;
          outlines_.emplace_back();
          if (!append(p)) return false;
          current_ = start_ = p;
          movedTo_ = true;
        } else {
          if (!point(p, relative, c) || !append(p)) return false;
          current_ = p;
        }
        previous_ = Curve::None;
        return true;
      }
      case 'L': {
        PathPoint p;
        if (!point(p, relative, c) || !append(p)) return false;
        current_ = p;
        previous_ = Curve::None;
        return true;
      }
      case 'H':
      case 'V': {
        float v = 0.0f;
        if (!number(v)) return false;
        PathPoint p = c;
        if (command == 'H') {
          p.x = relative ? v + c.x : v;
        } else {
          p.y = relative ? v + c.y : v;
        }
        if (!append(p)) return false;
        current_ = p;
        previous_ = Curve::None;
        return true;
      }
      case 'C':
      case 'S': {
        PathPoint p1 = c;
        if (command == 'C') {
          if (!point(p1, relative, c)) return false;
        } else if (previous_ == Curve::Cubic) {
          p1 = {2.0f * c.x - control_.x, 2.0f * c.y - control_.y};
        }
        PathPoint p2;
        PathPoint p3;
        if (!point(p2, relative, c) || !point(p3, relative, c)) return false;
        if (!cubic(c, p1, p2, p3)) return false;
        control_ = p2;
        current_ = p3;
        previous_ = Curve::Cubic;
        return true;
      }
      case 'Q':
      case 'T': {
        PathPoint p1 = c;
        if (command == 'Q') {
          if (!point(p1, relative, c)) return false;
        } else if (previous_ == Curve::Quadratic) {
          p1 = {2.0f * c.x - control_.x, 2.0f * c.y - control_.y};
        }
        PathPoint p2;
        if (!point(p2, relative, c)) return false;
        if (!quadratic(c, p1, p2)) return false;
        // Keeps the control point even when T derived it by mirroring, so a chain of T commands
        // mirrors each time from the one before.
        control_ = p1;
        current_ = p2;
        previous_ = Curve::Quadratic;
        return true;
      }
      default:
        return false;  // the arcs A and a among them
    }
  }

  // Starts at i = 1 because p0 is already the outline's last point. With 4 segments t runs 0.25,
  // 0.5, 0.75, 1; at 0.5 the weights are 0.125, 0.375, 0.375, 0.125, and at 1 only p3 counts.
  bool cubic(PathPoint p0, PathPoint p1, PathPoint p2, PathPoint p3) {
    for (int i = 1; i <= segments_; ++i) {
      const float t = static_cast<float>(i) / static_cast<float>(segments_);
      const float u = 1.0f - t;
      const float b0 = u * u * u;
      const float b1 = 3.0f * t * u * u;
      const float b2 = 3.0f * t * t * u;
      const float b3 = t * t * t;
      if (!append({b0 * p0.x + b1 * p1.x + b2 * p2.x + b3 * p3.x, b0 * p0.y + b1 * p1.y + b2 * p2.y + b3 * p3.y})) {
        return false;
      }
    }
    return true;
  }

  bool quadratic(PathPoint p0, PathPoint p1, PathPoint p2) {
    for (int i = 1; i <= segments_; ++i) {
      const float t = static_cast<float>(i) / static_cast<float>(segments_);
      const float u = 1.0f - t;
      const float b0 = u * u;
      const float b1 = 2.0f * t * u;
      const float b2 = t * t;
      if (!append({b0 * p0.x + b1 * p1.x + b2 * p2.x, b0 * p0.y + b1 * p1.y + b2 * p2.y})) return false;
    }
    return true;
  }

  const std::string& text_;
  PathOutlines& outlines_;
  int segments_;
  std::size_t pos_ = 0;
  PathPoint current_{};
  PathPoint start_{};
  PathPoint control_{};
  // Which kind of curve control_ belongs to; every command other than a curve resets it, so S and
  // T never mirror a stale point.
  Curve previous_ = Curve::None;
  bool movedTo_ = false;
};

// Narrower than isWhitespace: vertical tab and form feed may lead a coordinate but not follow it.
bool isItemBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One coordinate of a point list: what the C library's string-to-double
// conversion accepts (leading whitespace, a sign, decimal or hexadecimal
// floating point, infinity), then only blanks. NaN and values out of double
// range fail.
bool readCoordinate(std::string_view text, double& value) {
  std::size_t pos = 0;
  while (pos < text.size() && isWhitespace(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // from_chars takes a minus itself, so without this test a second sign as in "+-5" would pass.
  if (pos >= text.size() || text[pos] == '+' || text[pos] == '-') return false;
  const char* first = text.data() + pos;
  const char* last = text.data() + text.size();
  std::chars_format format = std::chars_format::general;
  if (last - first >= 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) {
    const char* digits = first + 2;
    const bool hexDigit = digits < last && (isDigit(*digits) || (*digits >= 'a' && *digits <= 'f') ||
                                            (*digits >= 'A' && *digits <= 'F') ||
                                            (*digits == '.' && digits + 1 < last &&
                                             (isDigit(digits[1]) || (digits[1] >= 'a' && digits[1] <= 'f') ||
                                              (digits[1] >= 'A' && digits[1] <= 'F'))));
    // "0x" without hex digits reads as the number 0 followed by an 'x'.
    if (hexDigit) {
      // from_chars reads hexadecimal digits without their "0x", so the prefix is skipped here.
      first = digits;
      format = std::chars_format::hex;
    }
  }
  double v = 0.0;
  const std::from_chars_result r = std::from_chars(first, last, v, format);
  if (r.ec != std::errc() || std::isnan(v)) return false;
  // Rejects trailing text, which is also how an item with a third value fails: in "0.1,0.2,0.3"
  // the second coordinate is "0.2,0.3".
  for (const char* p = r.ptr; p < last; ++p) {
    if (!isItemBlank(*p)) return false;
  }
  value = negative ? -v : v;
  return true;
}

// An infinite coordinate ends up at 0 or 1 according to its sign.
float clampUnitCoordinate(double v) {
  const auto f = static_cast<float>(v);
  return f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
}

}  // namespace

// Finds the extent of the number by hand, then converts exactly that range. pos and value change
// only on success. Since a number ends where its grammar does, "1.5.5" yields 1.5 and then .5, and
// "10-5" yields 10 and then -5.
bool readSvgNumber(const std::string& text, std::size_t& pos, float& value) {
  std::size_t p = pos;
  skipSeparators(text, p);
  const std::size_t begin = p;
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    negative = text[p] == '-';
    ++p;
  }
  const std::size_t digitsBegin = p;
  while (p < text.size() && isDigit(text[p])) ++p;
  const bool integerDigits = p > digitsBegin;
  bool fractionDigits = false;
  if (p < text.size() && text[p] == '.') {
    if (p + 1 < text.size() && isDigit(text[p + 1])) {
      ++p;
      while (p < text.size() && isDigit(text[p])) ++p;
      fractionDigits = true;
    } else if (integerDigits) {
      // A point without digits after it belongs to the number only if digits came before: "1." is
      // accepted, "." is not.
      ++p;
    }
  }
  if (!integerDigits && !fractionDigits) return false;
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    std::size_t e = p + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
    // An 'e' without digits is left unread, so in "1e" the number is 1 and the letter goes to the
    // caller.
    if (e < text.size() && isDigit(text[e])) {
      while (e < text.size() && isDigit(text[e])) ++e;
      p = e;
    }
  }
  // The sign is taken off first: the conversion accepts no '+'.
  const std::size_t numberBegin = begin + ((p > begin && (text[begin] == '+' || text[begin] == '-')) ? 1 : 0);
  float v = 0.0f;
  const std::from_chars_result r = std::from_chars(text.data() + numberBegin, text.data() + p, v);
  // Values outside the float range fail here.
  if (r.ec != std::errc() || r.ptr != text.data() + p) return false;
  value = negative ? -v : v;
  pos = p;
  return true;
}

bool parseSvgPathData(const std::string& text, PathOutlines& outlines, int segments) {
  return PathReader(text, outlines, segments).read();
}

// Appends to points without clearing them. Empty items are skipped, so "0.1,0.2;;0.3,0.4;" gives
// two points, and an empty text succeeds with none.
bool parsePointList(const std::string& text, std::vector<PathPoint>& points) {
  const std::string_view all(text);
  std::size_t start = 0;
  while (start <= all.size()) {
    // find gives npos when no semicolon is left, and the minimum turns that into the end of the
    // text.
    const std::size_t end = std::min(all.find(';', start), all.size());
    std::string_view item = all.substr(start, end - start);
    start = end + 1;
    while (!item.empty() && isItemBlank(item.front())) item.remove_prefix(1);
    while (!item.empty() && isItemBlank(item.back())) item.remove_suffix(1);
    if (item.empty()) {
      if (end >= all.size()) break;
      continue;
    }
    const std::size_t comma = item.find(',');
    if (comma == std::string_view::npos) return false;
    double x = 0.0;
    double y = 0.0;
    if (!readCoordinate(item.substr(0, comma), x) || !readCoordinate(item.substr(comma + 1), y)) return false;
    points.push_back({clampUnitCoordinate(x), clampUnitCoordinate(y)});
    if (end >= all.size()) break;
  }
  return true;
}

}  // namespace velto::nodes::detail
