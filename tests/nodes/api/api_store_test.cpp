#include "nodes/api/api_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "nodes/api/api_node.h"
#include "tests/support/temp_folder.h"

namespace velto::nodes::detail {
namespace {

using velto::testing::TempFolder;

std::string const kKey = "0123456789abcdef0123456789abcdef";

std::string readText(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeText(std::filesystem::path const& path, std::string const& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> filesIn(std::filesystem::path const& dir) {
  std::set<std::string> names;
  for (auto const& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

ApiResult answer() {
  ApiResult r;
  r.ok = true;
  r.contentKey = kKey;
  r.body = {'{', '}'};
  r.contentType = "application/json";
  return r;
}

TEST(ApiStore, FilesDescriptionAndLink) {
  TempFolder folder("api_store");
  std::string const dir = (folder.path() / "sub" / "store").string();  // created on the way
  ApiResult r = answer();
  r.downloads["https://b/2.png"] = {{'B'}, "image/png", ""};
  r.downloads["https://a/1.png"] = {{'A'}, "", ""};
  r.downloads["https://c/3"] = {{}, "text/plain", ""};
  std::string const link = "fedcba9876543210fedcba9876543210";
  ASSERT_TRUE(storeApiResult(dir, r, link));
  EXPECT_EQ(filesIn(dir), (std::set<std::string>{kKey + ".body", kKey + "-d0.bin", kKey + "-d1.bin", kKey + "-d2.bin",
                                                  kKey + ".json", "L-" + link + ".json"}));
  EXPECT_EQ(readText(std::filesystem::path(dir) / (kKey + "-d0.bin")), "A");
  EXPECT_EQ(readText(std::filesystem::path(dir) / (kKey + "-d1.bin")), "B");
  EXPECT_EQ(r.bodyPath, (std::filesystem::path(dir) / (kKey + ".body")).string());
  EXPECT_EQ(r.downloads["https://b/2.png"].path, (std::filesystem::path(dir) / (kKey + "-d1.bin")).string());
  EXPECT_EQ(readText(std::filesystem::path(dir) / (kKey + ".json")),
            "{\n"
            "  \"contentType\": \"application/json\",\n"
            "  \"downloadUrl\": \"\",\n"
            "  \"downloads\": {\n"
            "    \"https://a/1.png\": {\n"
            "      \"blob\": \"" + kKey + "-d0.bin\",\n"
            "      \"mime\": \"\"\n"
            "    },\n"
            "    \"https://b/2.png\": {\n"
            "      \"blob\": \"" + kKey + "-d1.bin\",\n"
            "      \"mime\": \"image/png\"\n"
            "    },\n"
            "    \"https://c/3\": {\n"
            "      \"blob\": \"" + kKey + "-d2.bin\",\n"
            "      \"mime\": \"text/plain\"\n"
            "    }\n"
            "  },\n"
            "  \"resultRoot\": \"\",\n"
            "  \"scale\": 1.0,\n"
            "  \"version\": 1\n"
            "}");
  EXPECT_EQ(readText(std::filesystem::path(dir) / ("L-" + link + ".json")), "{\"content\":\"" + kKey + "\"}");
  EXPECT_EQ(linkedContentKey("{\"content\":\"" + kKey + "\"}"), kKey);

  std::optional<ApiResult> const loaded = loadApiResult(dir, kKey);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->ok);
  EXPECT_EQ(loaded->body, r.body);
  EXPECT_EQ(loaded->contentType, "application/json");
  EXPECT_EQ(loaded->bodyPath, r.bodyPath);
  ASSERT_EQ(loaded->downloads.size(), 3u);
  EXPECT_EQ(loaded->downloads.at("https://b/2.png").bytes, std::vector<std::uint8_t>{'B'});
  EXPECT_EQ(loaded->downloads.at("https://b/2.png").mimeType, "image/png");
  EXPECT_TRUE(loaded->downloads.at("https://c/3").bytes.empty());

  // Storing again replaces every file and leaves no temporary one behind.
  r.body = {'x'};
  ASSERT_TRUE(storeApiResult(dir, r, ""));
  EXPECT_EQ(filesIn(dir).size(), 6u);
  EXPECT_EQ(loadApiResult(dir, kKey)->body, std::vector<std::uint8_t>{'x'});

  // A download file gone: the answer loads without it.
  std::filesystem::remove(std::filesystem::path(dir) / (kKey + "-d1.bin"));
  EXPECT_EQ(loadApiResult(dir, kKey)->downloads.size(), 2u);
  // The body gone: nothing is stored.
  std::filesystem::remove(std::filesystem::path(dir) / (kKey + ".body"));
  EXPECT_FALSE(loadApiResult(dir, kKey));
}

TEST(ApiStore, NothingWrittenForFailuresOrWithoutFolder) {
  TempFolder folder("api_store");
  ApiResult failed = answer();
  failed.ok = false;
  EXPECT_FALSE(storeApiResult(folder.path().string(), failed, ""));
  ApiResult unnamed = answer();
  unnamed.contentKey.clear();
  EXPECT_FALSE(storeApiResult(folder.path().string(), unnamed, ""));
  ApiResult fine = answer();
  EXPECT_FALSE(storeApiResult("", fine, ""));
  EXPECT_TRUE(filesIn(folder.path()).empty());
  EXPECT_FALSE(loadApiResult("", kKey));

  ApiResult empty = answer();
  empty.body.clear();
  ASSERT_TRUE(storeApiResult(folder.path().string(), empty, ""));
  EXPECT_EQ(filesIn(folder.path()).size(), 2u);
  std::optional<ApiResult> const loaded = loadApiResult(folder.path().string(), kKey);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->body.empty());
}

TEST(ApiStore, TextsThatAreNotUtf8AreStoredReplaced) {
  TempFolder folder("api_store");
  ApiResult r = answer();
  r.contentType = "text/\xff\xfe";
  r.downloads[std::string("https://a/\xc3")] = {{'1'}, "image/\x80", ""};
  ASSERT_TRUE(storeApiResult(folder.path().string(), r, ""));
  std::optional<ApiResult> const loaded = loadApiResult(folder.path().string(), kKey);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->contentType, "text/\xef\xbf\xbd\xef\xbf\xbd");
  ASSERT_EQ(loaded->downloads.size(), 1u);
  EXPECT_EQ(loaded->downloads.begin()->second.mimeType, "image/\xef\xbf\xbd");
}

TEST(ApiStore, DescriptionsFromOutsideAreChecked) {
  TempFolder folder("api_store");
  std::filesystem::path const dir = folder.path();
  writeText(dir / (kKey + ".body"), "b");
  writeText(dir / "secret.txt", "secret");
  writeText(dir / (kKey + "-d0.bin"), "ok");
  std::string const absolute = (dir / "secret.txt").string();
  struct Case {
    std::string description;
    bool loads;
    std::size_t downloads;
    double scale;
  };
  Case const cases[] = {
      {"{}", true, 0, 1.0},
      {"{\"scale\":0.5,\"version\":7}", true, 0, 0.5},
      {"{\"downloads\":{\"u\":{\"blob\":\"" + kKey + "-d0.bin\",\"mime\":\"x\"}}}", true, 1, 1.0},
      // A blob outside the store's own names is never read.
      {"{\"downloads\":{\"u\":{\"blob\":\"../secret.txt\"}}}", true, 0, 1.0},
      {"{\"downloads\":{\"u\":{\"blob\":\"" + absolute + "\"}}}", true, 0, 1.0},
      {"{\"downloads\":{\"u\":{\"blob\":\"secret.txt\"}}}", true, 0, 1.0},
      {"{\"downloads\":{\"u\":{\"blob\":\"" + kKey + "-d00.bin\"}}}", true, 0, 1.0},
      {"{\"downloads\":{\"u\":{}}}", true, 0, 1.0},
      {"{\"downloads\":[1]}", true, 0, 1.0},
      // Members of the wrong type: nothing stored, nothing thrown.
      {"{\"contentType\":5}", false, 0, 1.0},
      {"{\"scale\":\"1\"}", false, 0, 1.0},
      {"{\"resultRoot\":null}", false, 0, 1.0},
      {"{\"downloadUrl\":[]}", false, 0, 1.0},
      {"{\"downloads\":{\"u\":3}}", false, 0, 1.0},
      {"{\"downloads\":{\"u\":{\"blob\":1}}}", false, 0, 1.0},
      {"{\"downloads\":{\"u\":{\"mime\":true}}}", false, 0, 1.0},
      {"[1]", false, 0, 1.0},
      {"7", false, 0, 1.0},
      {"not json", false, 0, 1.0},
      {std::string(5000, '[') + std::string(5000, ']'), false, 0, 1.0},
  };
  for (Case const& c : cases) {
    writeText(dir / (kKey + ".json"), c.description);
    std::optional<ApiResult> loaded;
    ASSERT_NO_THROW(loaded = loadApiResult(dir.string(), kKey)) << c.description;
    ASSERT_EQ(loaded.has_value(), c.loads) << c.description;
    if (!loaded) continue;
    EXPECT_EQ(loaded->downloads.size(), c.downloads) << c.description;
    EXPECT_EQ(loaded->scale, c.scale) << c.description;
    EXPECT_EQ(loaded->contentKey, kKey);
  }
  // Keys that are not 32 lower-case hex digits are never turned into paths.
  writeText(dir / "x.json", "{}");
  writeText(dir / "x.body", "");
  for (std::string const& key : std::vector<std::string>{"x", "../x", std::string(32, 'A'), absolute}) {
    EXPECT_FALSE(loadApiResult(dir.string(), key)) << key;
    EXPECT_FALSE(linkedContentKey("{\"content\":\"" + key + "\"}")) << key;
  }
  EXPECT_FALSE(linkedContentKey("{\"content\":5}"));
  EXPECT_FALSE(linkedContentKey("[]"));
}

ApiNodeSettings defaultSettings() {
  ApiNodeSettings s;
  s.url = "http://127.0.0.1:8000/run";
  s.method = "POST";
  s.body = "{\n  \"prompt\": {{prompt}}\n}";
  s.sendMaxEdge = 2048;
  s.jobPath = "id";
  s.statusPath = "status";
  s.doneValue = "succeeded";
  s.failValue = "failed, canceled";
  s.inputs = {{"prompt", "text"}};
  s.outputs = {{"body", "text"}};
  return s;
}

TEST(ApiStore, FingerprintTextAndKeys) {
  ApiNodeSettings s = defaultSettings();
  ApiInputValue cat;
  cat.kind = ApiValueKind::text;
  cat.typeName = "text";
  cat.text = "cat";
  std::string const text = apiInputsFingerprintText(s, {cat});
  EXPECT_EQ(text,
            "L1\nhttp://127.0.0.1:8000/run\nPOST\n\n{\n  \"prompt\": {{prompt}}\n}\n0\n\n8\n2048\n0\nid\n\nstatus\n"
            "succeeded\n\n\nprompt:text\nrun=0\ntext:3:cat\n");
  EXPECT_EQ(apiInputsFingerprint(s, {cat}), "44c0c7aa18ecaa59867f1e9ccbd057bf");

  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:8000/run";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{\n  \"prompt\": \"cat\"\n}";
  EXPECT_EQ(apiRequestKeyText(request, s),
            "POST\nhttp://127.0.0.1:8000/run\nContent-Type: application/json\n\n{\n  \"prompt\": \"cat\"\n}\n"
            "credential=\n0\nid\n\nstatus\nsucceeded\n\n\n");
  EXPECT_EQ(apiContentKey(request, s), "4a1b9f71cf14df9dd94528c8a32a7370");
  s.alwaysNew = true;
  s.run = 3;
  EXPECT_EQ(apiRequestKeyText(request, s).substr(apiRequestKeyText(request, s).size() - 6), "run=3\n");
}

TEST(ApiStore, FingerprintInvariants) {
  ApiNodeSettings const base = defaultSettings();
  ApiInputValue text;
  text.kind = ApiValueKind::text;
  text.typeName = "text";
  text.text = "ä";
  ApiInputValue image;
  image.kind = ApiValueKind::file;
  image.typeName = "image";
  image.bytes = {1, 2, 3};
  ApiInputValue file = image;
  file.typeName = "file";
  file.contentHash = 77;
  std::vector<ApiInputValue> const values = {text, image, file};
  std::string const reference = apiInputsFingerprint(base, values);
  EXPECT_NE(apiInputsFingerprintText(base, values).find("text:2:ä\nimage:image\nfile:77\n"), std::string::npos);

  auto changed = [&](auto edit) {
    ApiNodeSettings s = base;
    std::vector<ApiInputValue> v = values;
    edit(s, v);
    return apiInputsFingerprint(s, v) != reference;
  };
  EXPECT_FALSE(changed([](ApiNodeSettings&, std::vector<ApiInputValue>& v) { v[1].bytes = {9}; }));
  EXPECT_FALSE(changed([](ApiNodeSettings& s, std::vector<ApiInputValue>&) { s.timeout = 3; }));
  EXPECT_FALSE(changed([](ApiNodeSettings& s, std::vector<ApiInputValue>&) { s.retries = 9; }));
  EXPECT_FALSE(changed([](ApiNodeSettings& s, std::vector<ApiInputValue>&) { s.failValue = "x"; }));
  EXPECT_FALSE(changed([](ApiNodeSettings& s, std::vector<ApiInputValue>&) { s.pollInterval = 9; }));
  EXPECT_FALSE(changed([](ApiNodeSettings& s, std::vector<ApiInputValue>&) { s.alwaysNew = true; }));
  EXPECT_FALSE(changed([](ApiNodeSettings& s, std::vector<ApiInputValue>&) { s.outputs.clear(); }));
  EXPECT_TRUE(changed([](ApiNodeSettings&, std::vector<ApiInputValue>& v) { v[0].text = "b"; }));
  EXPECT_TRUE(changed([](ApiNodeSettings&, std::vector<ApiInputValue>& v) { v[2].contentHash = 78; }));
  EXPECT_TRUE(changed([](ApiNodeSettings& s, std::vector<ApiInputValue>&) { s.run = 1; }));
  EXPECT_TRUE(changed([](ApiNodeSettings& s, std::vector<ApiInputValue>&) { s.body = "x"; }));
  EXPECT_TRUE(changed([](ApiNodeSettings& s, std::vector<ApiInputValue>&) { s.credential = "k"; }));
}

}  // namespace
}  // namespace velto::nodes::detail
