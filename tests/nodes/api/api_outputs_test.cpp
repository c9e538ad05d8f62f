#include "nodes/api/api_outputs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "core/file_data.h"
#include "nodes/api/api_request.h"
#include "nodes/io/patch_container.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using json = nlohmann::json;
using velto::testing::MessageLocaleGuard;
using velto::testing::NodeTestEnv;
using velto::testing::TestEvalContext;

std::vector<std::uint8_t> bytesOf(std::string const& s) { return {s.begin(), s.end()}; }

class ApiOutputsTest : public ::testing::Test {
 protected:
  // Reads the outputs of `result` for the declared outputs; the context is
  // kept for its outputs and warnings.
  TestEvalContext& read(ApiResult const& result, runtime::PortList declared, float scale = 1.0f, bool outdated = false) {
    settings.outputs = std::move(declared);
    runtime::NodeDescriptor d;
    d.outputs = {{"ok", env.builtin.boolean.id}, {"error", env.builtin.text.id}, {"response", env.builtin.text.id}};
    for (auto const& [name, type] : settings.outputs) d.outputs.push_back({name, env.types.findByName(type).id});
    ctx = std::make_unique<TestEvalContext>(env, d);
    ctx->scale = scale;
    ctx->outputs.assign(d.outputs.size(), core::Value());
    ctx->written.assign(d.outputs.size(), false);
    readApiOutputs(*ctx, d, settings, result, outdated);
    return *ctx;
  }
  template <class T>
  T const& out(std::size_t index) {
    T const* value = ctx->outputs.at(index).getIf<T>();
    EXPECT_NE(value, nullptr) << index;
    static T const fallback{};
    return value ? *value : fallback;
  }
  ApiResult okResult(std::string const& body, std::string contentType = "application/json") {
    ApiResult r;
    r.ok = true;
    r.body = bytesOf(body);
    r.contentType = std::move(contentType);
    return r;
  }
  std::string pngBytes(int w, int h) {
    core::ImageBuffer image = velto::testing::makeImage(env.pool, w, h, 3, [](int x, int, int c) { return c == 0 ? x * 0.1f : 0.5f; });
    TestEvalContext scratch(env, runtime::NodeDescriptor{});
    std::vector<std::uint8_t> const png = encodeApiPng(scratch, image, 0, false);
    return std::string(png.begin(), png.end());
  }

  NodeTestEnv env;
  ApiNodeSettings settings;
  std::unique_ptr<TestEvalContext> ctx;
};

TEST_F(ApiOutputsTest, ConversionTable) {
  ApiResult const r = okResult(
      R"({"n":3,"f":2.5,"m":-2.5,"s":"12abc","h":" 0x10","no":"false","z":0,"o":{"b":[1,2]},"nul":null,"t":true,"e":""})");
  read(r, {{"n", "text"},    {"o", "text"},    {"nul", "text"},  {"s", "integer"}, {"f", "integer"}, {"m", "integer"},
           {"h", "scalar"},  {"t", "scalar"},  {"o", "scalar"},  {"no", "boolean"}, {"z", "boolean"}, {"o", "boolean"},
           {"nul", "boolean"}, {"e", "boolean"}, {"o.b.1", "integer"}, {"body", "text"}, {"body", "boolean"}});
  EXPECT_TRUE(out<bool>(0));
  EXPECT_EQ(out<std::string>(3), "3");
  EXPECT_EQ(out<std::string>(4), "{\"b\":[1,2]}");
  EXPECT_EQ(out<std::string>(5), "");
  EXPECT_EQ(out<long long>(6), 12);
  EXPECT_EQ(out<long long>(7), 3);
  EXPECT_EQ(out<long long>(8), -3);
  EXPECT_EQ(out<double>(9), 16.0);
  EXPECT_EQ(out<double>(10), 1.0);
  EXPECT_EQ(out<double>(11), 0.0);
  EXPECT_TRUE(out<bool>(12));
  EXPECT_FALSE(out<bool>(13));
  EXPECT_TRUE(out<bool>(14));
  EXPECT_FALSE(out<bool>(15));
  EXPECT_FALSE(out<bool>(16));
  EXPECT_EQ(out<long long>(17), 2);
  EXPECT_EQ(out<std::string>(18), std::string(r.body.begin(), r.body.end()));
  EXPECT_FALSE(out<bool>(19));
  EXPECT_TRUE(ctx->warnings.empty());

  // Missing fields, a body that is no JSON, a root that finds nothing.
  MessageLocaleGuard english(core::MessageLocale::English);
  read(okResult(R"({"a":1})"), {{"a", "integer"}, {"b", "text"}, {"c.0", "scalar"}});
  EXPECT_EQ(ctx->warnings, (std::vector<std::string>{"Field not in the response: b, c.0"}));
  read(okResult("12.5 apples", "text/plain"), {{"a", "text"}, {"body", "scalar"}, {"body", "integer"}});
  EXPECT_EQ(ctx->warnings, (std::vector<std::string>{"Field not in the response: a"}));
  EXPECT_EQ(out<double>(4), 12.5);
  EXPECT_EQ(out<long long>(5), 13);
  ApiResult rooted = okResult(R"({"data":{"x":"y"}})");
  rooted.resultRoot = "data";
  read(rooted, {{"x", "text"}});
  EXPECT_EQ(out<std::string>(3), "y");
  rooted.resultRoot = "nothing";
  read(rooted, {{"x", "text"}});
  EXPECT_EQ(ctx->warnings, (std::vector<std::string>{"Field not in the response: x"}));
  // Nesting beyond the limit is no JSON: nothing recurses over it.
  read(okResult(std::string(100000, '[') + std::string(100000, ']')), {{"a", "text"}});
  EXPECT_EQ(ctx->warnings, (std::vector<std::string>{"Field not in the response: a"}));
}

TEST_F(ApiOutputsTest, NotRunAndFailures) {
  MessageLocaleGuard english(core::MessageLocale::English);
  ApiResult notRun;
  notRun.error = "Not run yet";
  read(notRun, {{"t", "text"}, {"n", "scalar"}, {"b", "boolean"}, {"i", "image"}, {"f", "file"}, {"body", "text"}});
  EXPECT_TRUE(ctx->warnings.empty());
  EXPECT_FALSE(out<bool>(0));
  EXPECT_EQ(out<std::string>(1), "Not run yet");
  EXPECT_EQ(out<std::string>(2), "");
  EXPECT_EQ(out<std::string>(3), "");
  EXPECT_EQ(out<double>(4), 0.0);
  EXPECT_FALSE(out<bool>(5));
  EXPECT_EQ(out<core::ImageBuffer>(6).desc.width, 1);
  EXPECT_FALSE(out<core::FileData>(7).present);
  EXPECT_EQ(out<std::string>(8), "");

  ApiResult failed;
  failed.error = "HTTP 500: x";
  read(failed, {}, 1.0f, true);
  EXPECT_EQ(ctx->warnings, (std::vector<std::string>{"Result is outdated: the inputs changed since the last run", "HTTP 500: x"}));
}

TEST_F(ApiOutputsTest, ResponseText) {
  ApiResult r = okResult(std::string(1234, 'x'), "image/png");
  r.body[10] = 0;
  EXPECT_EQ(apiResponseText(r), "(1234 Bytes, image/png)");
  r.contentType.clear();
  EXPECT_EQ(apiResponseText(r), "(1234 Bytes, binär)");
  ApiResult big = okResult(std::string(2000000, 'a'), "text/plain");
  read(big, {{"body", "text"}});
  EXPECT_EQ(out<std::string>(2).size(), 1048576u);
  EXPECT_EQ(out<std::string>(3).size(), 2000000u);
  EXPECT_EQ(apiResponseText(ApiResult{}), "");
}

TEST_F(ApiOutputsTest, Base64) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  Case const cases[] = {
      {"aGVsbG8/Pz8+Pg==", "hello\?\?\?>>"},
      {"aGVsbG8_Pz8-Pg", "hello\?\?\?>>"},
      {"aGk=", "hi"},
      {"aGk", "hi"},
      {"aG\r\n k=ignored*", "hi"},
      {"", ""},
      {"aG*k", std::nullopt},
      {"a", ""},
  };
  for (Case const& c : cases) {
    std::optional<std::vector<std::uint8_t>> const decoded = decodeBase64(c.text.data(), c.text.size());
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
    }
  }
}

TEST_F(ApiOutputsTest, FileReferences) {
  ApiFileRef ref = substituteValuePlaceholder(json("data:image/png;base64,aGk="), "");
  EXPECT_EQ(ref.kind, ApiFileRefKind::inlineBytes);
  EXPECT_EQ(ref.mimeType, "image/png");
  EXPECT_EQ(ref.bytes, bytesOf("hi"));
  EXPECT_EQ(substituteValuePlaceholder(json("data:text/plain,aGk"), "").mimeType, "text/plain");
  EXPECT_EQ(substituteValuePlaceholder(json("data:nocomma"), "").kind, ApiFileRefKind::none);
  EXPECT_EQ(substituteValuePlaceholder(json(5), "").kind, ApiFileRefKind::none);
  ref = substituteValuePlaceholder(json("https://h/x.png"), "http://t/{{value}}");
  EXPECT_EQ(ref.kind, ApiFileRefKind::url);
  EXPECT_FALSE(ref.fromTemplate);
  ref = substituteValuePlaceholder(json("a b.png{{value}}"), "http://t/{{value}}?again={{value}}");
  EXPECT_EQ(ref.url, "http://t/a%20b.png%7B%7Bvalue%7D%7D?again=a%20b.png%7B%7Bvalue%7D%7D");
  EXPECT_TRUE(ref.fromTemplate);
  EXPECT_EQ(substituteValuePlaceholder(json("aGk="), "").kind, ApiFileRefKind::inlineBytes);
  EXPECT_EQ(substituteValuePlaceholder(json("a*"), "").kind, ApiFileRefKind::none);
  EXPECT_EQ(substituteValuePlaceholder(json(""), "").kind, ApiFileRefKind::none);
}

TEST_F(ApiOutputsTest, ImagesAndFiles) {
  MessageLocaleGuard english(core::MessageLocale::English);
  std::string const png = pngBytes(1001, 3);
  std::string const dataUrl = "data:image/png;base64," + encodeBase64(reinterpret_cast<std::uint8_t const*>(png.data()), png.size());
  std::string const plain = encodeBase64(reinterpret_cast<std::uint8_t const*>(png.data()), png.size());
  json body = {{"img", dataUrl}, {"raw", plain}, {"url", "https://files.test/a.png"}, {"bad", "data:image/png;base64,AAAA"}};
  ApiResult r = okResult(body.dump());
  read(r, {{"img", "image"}, {"img", "file"}, {"raw", "image"}, {"url", "image"}, {"bad", "image"}}, 0.5f);
  core::ImageBuffer const& decoded = out<core::ImageBuffer>(3);
  EXPECT_EQ(decoded.desc.width, 501);
  EXPECT_EQ(decoded.desc.height, 2);
  EXPECT_EQ(decoded.desc.channels, 4);
  core::FileData const& file = out<core::FileData>(4);
  EXPECT_TRUE(file.present);
  EXPECT_EQ(file.mimeType, "image/png");
  EXPECT_EQ(file.name, "img");
  EXPECT_EQ(file.size, png.size());
  EXPECT_EQ(out<core::ImageBuffer>(5).desc.width, 501);
  EXPECT_EQ(out<core::ImageBuffer>(6).desc.width, 1);
  EXPECT_EQ(out<core::ImageBuffer>(7).desc.width, 1);
  ASSERT_EQ(ctx->warnings.size(), 2u);
  EXPECT_EQ(ctx->warnings[0], "Output “url” is new: run again to download it");
  EXPECT_EQ(ctx->warnings[1].rfind("Image in the response is not readable: ", 0), 0u);

  // A downloaded file, and full size at a scale of 0.9995.
  r.downloads["https://files.test/a.png"] = {bytesOf(png), "image/png", ""};
  read(r, {{"url", "image"}, {"url", "file"}}, 0.9995f);
  EXPECT_EQ(out<core::ImageBuffer>(3).desc.width, 1001);
  EXPECT_EQ(out<core::FileData>(4).mimeType, "image/png");
  EXPECT_TRUE(ctx->warnings.empty());
  // The whole response as an image, and bytes with an unknown type.
  read(okResult(png, ""), {{"body", "image"}, {"body", "file"}});
  EXPECT_EQ(out<core::ImageBuffer>(3).desc.width, 1001);
  read(okResult(R"({"f":"AAEC"})"), {{"f", "file"}});
  EXPECT_EQ(out<core::FileData>(3).mimeType, "application/octet-stream");
}

TEST_F(ApiOutputsTest, ConcurrentInlineDecodesKeepApart) {
  std::string const png = pngBytes(40, 30);
  json body = {{"img", "data:image/png;base64," + encodeBase64(reinterpret_cast<std::uint8_t const*>(png.data()), png.size())}};
  ApiResult const r = okResult(body.dump());
  settings.outputs = {{"img", "image"}};
  runtime::NodeDescriptor d;
  d.outputs = {{"ok", env.builtin.boolean.id}, {"error", env.builtin.text.id}, {"response", env.builtin.text.id},
               {"img", env.builtin.image.id}};
  std::vector<int> widths(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < widths.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        TestEvalContext c(env, d);
        c.outputs.assign(4, core::Value());
        c.written.assign(4, false);
        readApiOutputs(c, d, settings, r, false);
        auto const* image = c.outputs[3].getIf<core::ImageBuffer>();
        if (image == nullptr || !c.warnings.empty()) return;
        widths[t] = image->desc.width;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(widths, std::vector<int>(8, 40));
}

TEST_F(ApiOutputsTest, CancellationStopsAfterTheCurrentOutput) {
  ApiResult const r = okResult(R"({"a":1})");
  settings.outputs = {{"a", "text"}, {"missing", "text"}};
  runtime::NodeDescriptor d;
  d.outputs = {{"ok", env.builtin.boolean.id}, {"error", env.builtin.text.id}, {"response", env.builtin.text.id},
               {"a", env.builtin.text.id}, {"missing", env.builtin.text.id}};
  TestEvalContext c(env, d);
  c.outputs.assign(5, core::Value());
  c.written.assign(5, false);
  c.cancelled = true;
  readApiOutputs(c, d, settings, r, false);
  EXPECT_TRUE(c.written[3]);
  EXPECT_FALSE(c.written[4]);
  EXPECT_TRUE(c.warnings.empty());
}

}  // namespace
}  // namespace velto::nodes::detail
