/*
 * Checks two JSON path lookups against one small document, and the parser against malformed or
 * deeply nested text. Each table row holds a path and the text expected from either lookup, so a
 * row shows where the bracket, slash and "$" forms are understood by one lookup and not by the
 * other. The lookups return pointers into the document, with null for not found, and describe
 * turns these into comparable text.
 */
#include "nodes/file/json_path.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace velto::nodes::detail {
namespace {

using Json = nlohmann::json;

const Json kDoc = Json::parse(R"({"a":{"b":[10,{"c":true}]},"x.y":1,"$":2,"":3})");

// What a lookup found, written plainly: "-" for not found, "root" for the
// document itself, else the value's compact text.
std::string describe(const Json* found) {
  if (found == nullptr) return "-";
  // Compares addresses, so a pointer to an equal copy of the document would print its whole text
  // and fail the row.
  if (found == &kDoc) return "root";
  return found->dump();
}

struct PathCase {
  const char* path;
  const char* field;   // findJsonField
  const char* dotted;  // findJsonDottedField
};

TEST(JsonPath, TableOfPaths) {
  // Leading zeros depend on the form: "a.b.01" reaches element 1 in both lookups, while "/a/b/01"
  // finds nothing.
  const PathCase cases[] = {
      {"", "root", "root"},
      {"$", "root", "2"},
      {"$.a.b", R"([10,{"c":true}])", "-"},
      {"a.b[1].c", "true", "-"},
      {"a.b.1.c", "true", "true"},
      {"a..b.0", "10", "10"},
      {"a.b[01]", R"({"c":true})", "-"},
      {"a.b.01", R"({"c":true})", R"({"c":true})"},
      {"a.b[2]", "-", "-"},
      {"a.b[x]", "-", "-"},
      {"a.b[0", "-", "-"},
      {"/a/b/1/c", "true", "-"},
      {"/a/b/01", "-", "-"},
      {"/x.y", "1", "-"},
      {"x.y", "-", "-"},
      {"/", "3", "-"},
      {"/a~2", "-", "-"},
      {"a.b.c", "-", "-"},
      {"a.b.0.c", "-", "-"},
      {".", "root", "root"},
      {"...", "root", "root"},
      // Digit runs beyond 64 bits are "not found", never an abort.
      {"a.b[123456789012345678901234567890]", "-", "-"},
      {"a.b.123456789012345678901234567890", "-", "-"},
      {"/a/b/123456789012345678901234567890", "-", "-"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(describe(findJsonField(kDoc, c.path)), c.field) << c.path;
    EXPECT_EQ(describe(findJsonDottedField(kDoc, c.path)), c.dotted) << c.path;
  }
}

TEST(JsonPath, ParseIsStrictAndBoundsNesting) {
  Json out;
  EXPECT_TRUE(parseJsonDocument(" {\"a\": [1, 2]} \n", out));
  EXPECT_EQ(out["a"][1], 2);
  for (const char* bad : {"", "   ", "{\"a\":1} x", "/* c */ 1", "{'a':1}", "[1,]", "nul"}) {
    EXPECT_FALSE(parseJsonDocument(bad, out)) << bad;
  }
  // nested(2) gives "[[]]", two characters per level, which is also the size the compact dump must
  // have.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseJsonDocument(nested(kJsonNestingLimit), out));
  EXPECT_EQ(out.dump().size(), 2u * kJsonNestingLimit);
  EXPECT_FALSE(parseJsonDocument(nested(kJsonNestingLimit + 1), out));
  EXPECT_FALSE(parseJsonDocument(nested(1000000), out));
  // Brackets inside strings do not count, escaped quotes do not end them.
  EXPECT_TRUE(parseJsonDocument("[\"" + std::string(5000, '[') + "\\\"\"]", out));
}

}  // namespace
}  // namespace velto::nodes::detail
