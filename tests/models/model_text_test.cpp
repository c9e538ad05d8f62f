#include "models/model_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using velto::core::compareVersions;
using velto::models::formatBytes;
using velto::models::isSafeName;
using velto::models::urlDirectory;

TEST(CompareVersions, Table) {
  struct Case {
    char const* a;
    char const* b;
    int expected;
  };
  Case const cases[] = {
      {"1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},
      {"2.0-rc1", "2.0", 0},
      {"", "0", 0},
      {"r2", "1", -1},
      {"1", "1.0.1", -1},
      {"1.", "1.0", 0},
      {"1..3", "1.0.3", 0},
      {" 1", "0", 0},
      {"-1", "0", 0},
      {"1.2-beta", "1.2", 0},
      {"r1.2", "0.2", 0},
      {"0.9", "1.2", -1},
      {"1.2", "1.2", 0},
      // Parts beyond the range of long long saturate and then compare equal.
      {"1234567890123456789012345", "9999999999999999999999999", 0},
      {"1.1234567890123456789012345", "1.9223372036854775807", 0},
      {"1.1234567890123456789012345", "1.9223372036854775806", 1},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << "'" << c.a << "' vs '" << c.b << "'";
    EXPECT_EQ(compareVersions(c.b, c.a), -c.expected) << "'" << c.b << "' vs '" << c.a << "'";
  }
}

TEST(SafeName, Table) {
  for (char const* name : {"", ".hidden", "a/b", "a\\b", "a..b", "..", ".", "/abs", "x/"}) {
    EXPECT_FALSE(isSafeName(name)) << name;
  }
  for (char const* name : {"a.b", "x.mlmodelc", "with space", "c:d", "\xC3\xA4", "a.", "x.mlpackage"}) {
    EXPECT_TRUE(isSafeName(name)) << name;
  }
  // A NUL byte anywhere: the file system would read a shorter name.
  using namespace std::string_literals;
  for (std::string const& name : {"a\0b"s, "model\0.mlpackage"s, "\0"s, "x\0"s}) {
    EXPECT_FALSE(isSafeName(name)) << name.size();
  }
}

TEST(FormatBytes, EnglishTable) {
  struct Case {
    unsigned long long bytes;
    char const* expected;
  };
  Case const cases[] = {
      {0, "0.0 KB"},
      {999, "1.0 KB"},
      {9999, "10.0 KB"},
      {10000, "10 KB"},
      {999999, "1000 KB"},
      {1000000, "1.0 MB"},
      {999999999, "1000 MB"},
      {1000000000, "1.0 GB"},
      {1234567890, "1.2 GB"},
      {18446744073709551615ULL, "18446744074 GB"},
  };
  for (Case const& c : cases) EXPECT_EQ(formatBytes(c.bytes, true), c.expected) << c.bytes;
}

TEST(FormatBytes, GermanUsesComma) {
  EXPECT_EQ(formatBytes(1234567890, false), "1,2 GB");
  EXPECT_EQ(formatBytes(0, false), "0,0 KB");
  EXPECT_EQ(formatBytes(10000, false), "10 KB");
}

TEST(UrlDirectory, Table) {
  struct Case {
    char const* url;
    char const* expected;
  };
  Case const cases[] = {
      {"s://h/a/models.json?x=1", "s://h/a/"},
      {"s://h", ""},
      {"s://h/", "s://h/"},
      {"/srv/list.json", "/srv/"},
      {"models.json", ""},
      {"s://h/dir/sub?q=/x", "s://h/dir/"},
      {"s://h/dir/sub#frag/x", "s://h/dir/"},
      {"", ""},
      {"?a/b", ""},
      {"https://example.org/wp-content/uploads/VELTO/models/models.json",
       "https://example.org/wp-content/uploads/VELTO/models/"},
  };
  for (Case const& c : cases) EXPECT_EQ(urlDirectory(c.url), c.expected) << c.url;
}

}  // namespace
