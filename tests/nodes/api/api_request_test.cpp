#include "nodes/api/api_request.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "core/file_data.h"
#include "engine/area_downsample.h"
#include "tests/support/node_test_support.h"
#include "tests/support/test_image.h"

namespace velto::nodes::detail {
namespace {

using velto::testing::NodeTestEnv;
using velto::testing::TestEvalContext;

std::uint32_t bigEndian(std::uint8_t const* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A PNG taken apart: chunk types in order (each CRC checked), the header
// fields and the inflated rows.
struct PngParts {
  std::vector<std::string> chunks;
  std::uint32_t width = 0, height = 0;
  int depth = 0, colourType = 0;
  std::vector<std::uint8_t> rows;
  std::vector<std::uint8_t> idat;  // the zlib stream
};

PngParts takeApart(std::vector<std::uint8_t> const& png) {
  PngParts parts;
  std::vector<std::uint8_t> const signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  EXPECT_TRUE(png.size() > 8 && std::equal(signature.begin(), signature.end(), png.begin()));
  std::vector<std::uint8_t> idat;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    std::uint32_t const length = bigEndian(&png[at]);
    std::string const type(png.begin() + static_cast<long>(at) + 4, png.begin() + static_cast<long>(at) + 8);
    std::uint8_t const* data = &png[at + 8];
    uLong crc = crc32(0, &png[at + 4], length + 4);
    EXPECT_EQ(crc, bigEndian(data + length)) << type;
    parts.chunks.push_back(type);
    if (type == "IHDR") {
      parts.width = bigEndian(data);
      parts.height = bigEndian(data + 4);
      parts.depth = data[8];
      parts.colourType = data[9];
      EXPECT_EQ(data[10] + data[11] + data[12], 0);
    } else if (type == "sRGB") {
      EXPECT_EQ(length, 1u);
      EXPECT_EQ(data[0], 0);
    } else if (type == "IDAT") {
      idat.insert(idat.end(), data, data + length);
    }
    at += 12 + length;
  }
  EXPECT_EQ(at, png.size());
  std::size_t const bytesPerPixel = static_cast<std::size_t>(parts.depth / 8 * 4);
  parts.rows.resize((1 + parts.width * bytesPerPixel) * parts.height);
  uLongf size = static_cast<uLongf>(parts.rows.size());
  EXPECT_EQ(uncompress(parts.rows.data(), &size, idat.data(), static_cast<uLong>(idat.size())), Z_OK);
  EXPECT_EQ(size, parts.rows.size());
  parts.idat = std::move(idat);
  return parts;
}

class ApiRequestTest : public ::testing::Test {
 protected:
  ApiRequestTest() : ctx(env, runtime::NodeDescriptor{}) {}

  ApiInputValue valueOf(core::Value const& value, std::string const& name, std::string const& type) {
    return makeApiInputValue(value, name, type, settings, ctx);
  }
  ApiInputValue text(std::string const& t, std::string const& name = "prompt") {
    return valueOf(core::makeValue(env.builtin.text, t), name, "text");
  }
  ApiInputValue number(double v, std::string const& name) { return valueOf(core::makeValue(env.builtin.scalar, v), name, "scalar"); }
  core::Value image(int w, int h, int channels, float v) {
    return velto::testing::imageValue(env, velto::testing::makeImage(env.pool, w, h, channels, [v](int, int, int) { return v; }));
  }

  NodeTestEnv env;
  TestEvalContext ctx;
  ApiNodeSettings settings;
};

TEST_F(ApiRequestTest, DefaultJsonBodyQuotesThePrompt) {
  settings.url = "http://127.0.0.1:8000/run";
  settings.body = "{\n  \"prompt\": {{prompt}}\n}";
  settings.inputs = {{"prompt", "text"}};
  HttpRequest const request = buildApiRequest(settings, {text("say \"hi\"\n")}, "");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "http://127.0.0.1:8000/run");
  EXPECT_EQ(request.body, "{\n  \"prompt\": \"say \\\"hi\\\"\\n\"\n}");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(request.timeoutMs, 60000);
  EXPECT_TRUE(request.resolve.empty());
}

TEST_F(ApiRequestTest, JsonPlaceholdersByPlace) {
  settings.inputs = {{"n", "scalar"}, {"prompt", "text"}, {"none", "text"}};
  settings.run = 7;
  std::vector<ApiInputValue> const values = {number(2.50, "n"), text("a\"b"), valueOf(core::Value(), "none", "text")};
  struct Case {
    char const* body;
    char const* expected;
  };
  Case const cases[] = {
      {"{\"v\": {{n}}, \"s\": \"x{{n}}\"}", "{\"v\": 2.5, \"s\": \"x2.5\"}"},
      {"[{{none}}, \"{{none}}\"]", "[null, \"null\"]"},
      {"[{{ prompt }}, {{prompt}}, {{Prompt}}]", "[\"a\\\"b\", \"a\\\"b\", {{Prompt}}]"},
      {"[{{run}}, \"{{run}}\"]", "[7, \"7\"]"},
      // The string state follows the template, not the inserted text; an
      // escaped quote inside a string does not end it.
      {"{\"a\\\"{{prompt}}\": {{prompt}}}", "{\"a\\\"a\\\"b\": \"a\\\"b\"}"},
      {"{{prompt", "{{prompt"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(expandPlaceholders(c.body, PlaceholderPlace::jsonBody, settings, values, "k"), c.expected) << c.body;
  }
  EXPECT_EQ(expandPlaceholders("http://h/?k={{key}}&p={{prompt}}", PlaceholderPlace::url, settings, values, "a b/ä"),
            "http://h/?k=a%20b%2F%C3%A4&p=a%22b");
  EXPECT_EQ(expandPlaceholders("{{key}}", PlaceholderPlace::header, settings, values, "a b/ä"), "a b/ä");
  EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percentEncode(""), "");
}

TEST_F(ApiRequestTest, NumberTexts) {
  struct Case {
    double value;
    char const* text;
  };
  Case const cases[] = {
      {2.5, "2.5"}, {3.0, "3"}, {0.0000004, "0"}, {-0.0000004, "0"}, {-1.25, "-1.25"}, {NAN, "0"}, {INFINITY, "0"},
      // Beyond what six decimals hold in 64 bits: the shortest exact form,
      // never the saturated 9223372036854.775807.
      {1e13, "1e+13"}, {-2.5e300, "-2.5e+300"}, {9e12, "9000000000000"},
  };
  for (Case const& c : cases) EXPECT_EQ(formatNumberText(c.value), c.text) << c.value;
}

TEST_F(ApiRequestTest, HeaderLines) {
  settings.inputs = {{"prompt", "text"}};
  struct Case {
    char const* templateText;
    char const* key;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  Case const cases[] = {
      {"", "k", {}},
      {"  X-B : 2 \r\nX-C: 3", "k", {{"  X-B", "2"}, {"X-C", "3"}}},
      {": x\nNoColon\nEmpty:   ", "k", {}},
      {"   : x\nX-E: 1", "k", {{"X-E", "1"}}},
      {"Authorization: Bearer {{key}}\nX-Key: {{key}}", "", {{"Authorization", "Bearer"}}},
      {"Authorization: Bearer {{key}}", "s3cr3t", {{"Authorization", "Bearer s3cr3t"}}},
      // An inserted line break never starts a header of its own; the header
      // that holds it is dropped.
      {"X-P: {{prompt}}\nX-D: 1", "k", {{"X-D", "1"}}},
      {"X-{{prompt}}: v", "k", {}},
  };
  std::vector<ApiInputValue> const values = {text("a\r\nInjected: yes")};
  for (Case const& c : cases) {
    EXPECT_EQ(parseApiHeaders(c.templateText, settings, values, c.key), c.headers) << c.templateText;
  }
  EXPECT_EQ(parseApiHeaders("X-N: {{prompt}}", settings, {text(std::string("a\0b", 3))}, "k").size(), 0u);

  settings.headers = "content-type: text/plain";
  settings.body = "x";
  HttpRequest request = buildApiRequest(settings, values, "k");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].first, "content-type");
  settings.method = "GET";
  settings.headers = "";
  request = buildApiRequest(settings, values, "k");
  EXPECT_TRUE(request.headers.empty());
  EXPECT_TRUE(request.body.empty());
  settings.method = "POST";
  settings.bodyMode = 2;
  request = buildApiRequest(settings, values, "k");
  EXPECT_TRUE(request.headers.empty());
  EXPECT_TRUE(request.body.empty());
}

TEST_F(ApiRequestTest, MultipartBodyByteForByte) {
  settings.bodyMode = 1;
  settings.body = "mode=fast\n=skipped\nnofield\na=b=c\r";
  settings.inputs = {{"image", "image"}};
  settings.sendMaxEdge = 0;
  std::vector<ApiInputValue> const values = {valueOf(image(2, 1, 3, 0.5f), "image", "image")};
  ASSERT_EQ(values[0].kind, ApiValueKind::file);
  HttpRequest const request = buildApiRequest(settings, values, "");
  std::string const b = "VELTOformBoundary7d3f9a2c1e";
  std::string const png(values[0].bytes.begin(), values[0].bytes.end());
  std::string const expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nfast\r\n" + "--" + b +
                               "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nb=c\r\r\n" + "--" + b +
                               "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"image.png\"\r\n"
                               "Content-Type: image/png\r\n\r\n" +
                               png + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(request.body, expected);
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].second, "multipart/form-data; boundary=" + b);
}

TEST_F(ApiRequestTest, MultipartBoundaryAndQuotedNames) {
  std::string const stem = "VELTOformBoundary7d3f9a2c1e";
  EXPECT_EQ(multipartBoundary({text("x")}), stem);
  EXPECT_EQ(multipartBoundary({text("x"), text("--" + stem + "--")}), stem + "0");
  EXPECT_EQ(multipartBoundary({text(stem + "0"), text("y")}), stem + "01");

  settings.bodyMode = 1;
  settings.body = "";
  settings.inputs = {{"f\"x", "file"}};
  core::FileData file = core::FileData::fromBytes({'a', 'b'}, "evil\"\r\nX-Injected: 1.txt", "");
  std::vector<ApiInputValue> const values = {valueOf(core::makeValue(env.builtin.file, file), "f\"x", "file")};
  EXPECT_EQ(values[0].mimeType, "application/octet-stream");
  std::string const body = buildMultipartBody(settings, values, "", stem);
  EXPECT_NE(body.find("name=\"f%22x\"; filename=\"evil%22%0D%0AX-Injected: 1.txt\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\nab\r\n"),
            std::string::npos)
      << body;

  core::FileData unnamed = core::FileData::fromBytes({'z'}, "", "text/plain");
  ApiInputValue const v = valueOf(core::makeValue(env.builtin.file, unnamed), "f", "file");
  EXPECT_EQ(v.fileName, "datei");
  EXPECT_EQ(v.mimeType, "text/plain");
  EXPECT_EQ(v.contentHash, unnamed.hash);
}

TEST_F(ApiRequestTest, InputValues) {
  EXPECT_EQ(valueOf(core::Value(), "p", "text").kind, ApiValueKind::none);
  ApiInputValue const i = valueOf(core::makeValue(env.builtin.integer, -42LL), "p", "integer");
  EXPECT_EQ(i.kind, ApiValueKind::json);
  EXPECT_EQ(i.text, "-42");
  EXPECT_EQ(valueOf(core::makeValue(env.builtin.boolean, true), "p", "boolean").text, "true");
  EXPECT_EQ(valueOf(core::makeValue(env.builtin.color, core::Color{}), "p", "text").kind, ApiValueKind::none);
  EXPECT_EQ(valueOf(core::makeValue(env.builtin.file, core::FileData{}), "p", "file").kind, ApiValueKind::none);
  // A file value whose file is gone warns and sends nothing.
  std::string error;
  core::FileData missing;
  missing.present = true;
  missing.path = "/nonexistent/velto-api-missing.bin";
  ApiInputValue const gone = valueOf(core::makeValue(env.builtin.file, missing), "p", "file");
  EXPECT_EQ(gone.kind, ApiValueKind::none);
  EXPECT_EQ(ctx.warnings.size(), 1u);
  // A file placeholder in the form template gives base64 text.
  settings.inputs = {{"f", "file"}};
  core::FileData bytes = core::FileData::fromBytes({'a', 'b', 'c'}, "f.bin", "");
  std::vector<ApiInputValue> const values = {valueOf(core::makeValue(env.builtin.file, bytes), "f", "file")};
  EXPECT_EQ(expandPlaceholders("f={{f}}", PlaceholderPlace::formBody, settings, values, ""), "f=YWJj");
}

TEST_F(ApiRequestTest, PngSamplesAndSize) {
  // 0.5 linear is 0.7354 in sRGB: 188 in 8 bits, 48192 in 16 bits (big-endian).
  for (bool sixteen : {false, true}) {
    settings.sixteenBitImages = sixteen;
    PngParts const parts = takeApart(valueOf(image(1, 1, 1, 0.5f), "i", "image").bytes);
    EXPECT_EQ(parts.chunks, (std::vector<std::string>{"IHDR", "sRGB", "IDAT", "IEND"}));
    EXPECT_EQ(parts.width, 1u);
    EXPECT_EQ(parts.colourType, 6);
    EXPECT_EQ(parts.depth, sixteen ? 16 : 8);
    if (sixteen) {
      EXPECT_EQ(parts.rows, (std::vector<std::uint8_t>{0, 0xBC, 0x40, 0xBC, 0x40, 0xBC, 0x40, 0xFF, 0xFF}));
    } else {
      EXPECT_EQ(parts.rows, (std::vector<std::uint8_t>{0, 188, 188, 188, 255}));
    }
  }
  settings.sixteenBitImages = false;
  // Above 1 and below 0, two channels (grey and alpha).
  core::Value const twoChannels = velto::testing::imageValue(
      env, velto::testing::makeImage(env.pool, 2, 1, 2, [](int x, int, int c) { return c == 0 ? (x ? 2.0f : -1.0f) : 0.25f; }));
  EXPECT_EQ(takeApart(valueOf(twoChannels, "i", "image").bytes).rows,
            (std::vector<std::uint8_t>{0, 0, 0, 0, 64, 255, 255, 255, 64}));

  EXPECT_EQ(apiSendSize(4000, 2000, 1024), (std::pair<int, int>{1024, 512}));
  EXPECT_EQ(apiSendSize(4000, 2000, 0), (std::pair<int, int>{4000, 2000}));
  EXPECT_EQ(apiSendSize(3000, 1, 1024), (std::pair<int, int>{1024, 1}));
  settings.sendMaxEdge = 100;
  PngParts const reduced = takeApart(valueOf(image(300, 260, 4, 0.25f), "i", "image").bytes);
  EXPECT_EQ(reduced.width, 100u);
  EXPECT_EQ(reduced.height, 87u);
}

// Every sample of the sent rows, for each channel count, sent as it is (read
// from the tiles, edge tiles included) and reduced, in 8 and 16 bits, against
// an encoding written out here: RGBA expansion, clamp, sRGB curve on colour,
// rounding half up.
TEST_F(ApiRequestTest, PngRowsSampleBySample) {
  constexpr int kWidth = 300;
  constexpr int kHeight = 260;
  const auto sample = [](int x, int y, int c) {
    if (x == 7 && y == 3) return c == 0 ? -0.5f : 1.5f;  // outside 0..1
    return static_cast<float>((x * 37 + y * 101 + c * 53) % 1000) / 999.0f;
  };
  for (int channels = 1; channels <= 4; ++channels) {
    const core::Value input = velto::testing::imageValue(
        env, velto::testing::makeImage(env.pool, kWidth, kHeight, channels, sample));
    std::vector<float> rgba(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        float* o = rgba.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
        const float grey = sample(x, y, 0);
        o[0] = grey;
        o[1] = channels >= 3 ? sample(x, y, 1) : grey;
        o[2] = channels >= 3 ? sample(x, y, 2) : grey;
        o[3] = channels == 2 ? sample(x, y, 1) : channels == 4 ? sample(x, y, 3) : 1.0f;
      }
    }
    for (std::uint32_t maxEdge : {0u, 200u}) {
      for (bool sixteen : {false, true}) {
        SCOPED_TRACE(::testing::Message() << channels << " channels, edge " << maxEdge << (sixteen ? ", 16" : ", 8"));
        settings.sendMaxEdge = maxEdge;
        settings.sixteenBitImages = sixteen;
        const auto [w, h] = apiSendSize(kWidth, kHeight, maxEdge);
        const std::vector<float> sent = maxEdge == 0 ? rgba : engine::areaDownsample(rgba, kWidth, kHeight, w, h, 4);
        const float top = sixteen ? 65535.0f : 255.0f;
        std::vector<std::uint8_t> expected;
        for (int y = 0; y < h; ++y) {
          expected.push_back(0);
          for (int i = 0; i < w * 4; ++i) {
            float v = sent[static_cast<std::size_t>(y) * w * 4 + i];
            v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
            if (i % 4 != 3) v = encodeSrgbMirrored(v);
            const auto q = static_cast<std::uint32_t>(v > 0.0f ? v * top + 0.5f : 0.0f);
            if (sixteen) expected.push_back(static_cast<std::uint8_t>(q >> 8));
            expected.push_back(static_cast<std::uint8_t>(q & 0xff));
          }
        }
        const PngParts parts = takeApart(valueOf(input, "i", "image").bytes);
        EXPECT_EQ(parts.width, static_cast<std::uint32_t>(w));
        EXPECT_EQ(parts.height, static_cast<std::uint32_t>(h));
        EXPECT_TRUE(parts.rows == expected);
        // The stream is the one zlib's one-call compression makes of the rows.
        std::vector<std::uint8_t> oneCall(compressBound(static_cast<uLong>(expected.size())));
        uLongf oneCallSize = static_cast<uLongf>(oneCall.size());
        ASSERT_EQ(compress2(oneCall.data(), &oneCallSize, expected.data(), static_cast<uLong>(expected.size()), 6), Z_OK);
        oneCall.resize(oneCallSize);
        EXPECT_TRUE(parts.idat == oneCall);
      }
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
