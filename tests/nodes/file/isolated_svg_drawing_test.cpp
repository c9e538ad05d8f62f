#include "platform/isolated_svg_drawing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/svg_renderer.h"

namespace velto::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string svg(const std::string& size, const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" " + size + ">" + body + "</svg>";
}

// Drawings of every kind the rasteriser treats differently (anti-aliased
// edges, half coverage, gradients, filters, a size from the drawn extent),
// and pictures that take several bands: each comes out of the helper byte
// for byte as the same drawing drawn in this process.
TEST(IsolatedSvgDrawing, DrawsWhatTheDrawingDrawsInProcess) {
  struct Case {
    std::string text;
    double scale;
    int width, height;
  };
  const std::string shapes =
      svg("width=\"40\" height=\"30\"",
          "<rect x=\"3.3\" y=\"2.7\" width=\"20\" height=\"11\" fill=\"#ff8000\" fill-opacity=\"0.4\"/>"
          "<circle cx=\"25\" cy=\"18\" r=\"9.5\" fill=\"none\" stroke=\"#2040c0\" stroke-width=\"2.5\"/>"
          "<path d=\"M2 28 C 10 5, 30 40, 38 2\" stroke=\"green\" fill=\"none\" stroke-dasharray=\"3 2\"/>");
  const std::string gradient =
      svg("viewBox=\"0 0 10 10\"",
          "<defs><linearGradient id=\"g\"><stop offset=\"0\" stop-color=\"red\"/>"
          "<stop offset=\"1\" stop-color=\"blue\" stop-opacity=\"0.2\"/></linearGradient>"
          "<filter id=\"b\"><feGaussianBlur stdDeviation=\"0.8\"/></filter></defs>"
          "<rect width=\"10\" height=\"10\" fill=\"url(#g)\"/>"
          "<circle cx=\"5\" cy=\"5\" r=\"3\" fill=\"yellow\" filter=\"url(#b)\"/>");
  const std::string extent = svg("", "<rect x=\"1\" y=\"2\" width=\"6\" height=\"5\" fill=\"#123456\"/>");
  const std::string wide =
      svg("width=\"8200\" height=\"3\"", "<rect x=\"8180\" width=\"15\" height=\"3\" fill=\"#00ff00\"/>");
  const std::string tall = svg("width=\"4\" height=\"8193\"",
                               "<rect y=\"8180\" width=\"3.5\" height=\"13\" fill=\"#ff00ff\" fill-opacity=\"0.7\"/>");
  const Case cases[] = {
      {shapes, 1.0, 40, 30}, {shapes, 2.37, 95, 71}, {gradient, 5.3, 53, 53},
      {extent, 3.0, 21, 21}, {wide, 1.0, 8200, 3},   {tall, 1.0, 4, 8193},
  };
  const SvgHelperSettings settings{.program = VELTO_SVG_HELPER};
  for (const Case& c : cases) {
    const Bytes bytes = bytesOf(c.text);
    const std::unique_ptr<SvgDrawing> local = SvgDrawing::parse(bytes.data(), bytes.size());
    ASSERT_NE(local, nullptr) << c.text;
    IsolatedSvgDrawing isolated(bytes.data(), bytes.size(), settings);
    ASSERT_EQ(isolated.result(), SvgHelperResult::Done) << c.text;
    EXPECT_EQ(isolated.width(), local->width());
    EXPECT_EQ(isolated.height(), local->height());
    const std::size_t size = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height) * 4;
    Bytes expected(size, 0);
    Bytes drawn(size, 0xAB);
    ASSERT_TRUE(local->render(c.scale, c.width, c.height, expected.data()));
    ASSERT_EQ(isolated.render(c.scale, c.width, c.height, drawn.data()), SvgHelperResult::Done);
    EXPECT_TRUE(drawn == expected) << c.text << " at " << c.scale;
  }
}

// The row conversion against the rule for one pixel, kept here: every
// opaque word and every transparent one (runs of eight of a kind, the vector
// width, and single ones among others), every colour byte under every other
// alpha, and rows of lengths off the vector width.
TEST(SvgUnpremultiply, EveryWordAsThePixelRuleTurnsIt) {
  const auto rule = [](std::uint32_t p, std::uint8_t* px) {
    const unsigned a = p >> 24;
    const unsigned premultiplied[3] = {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
    for (int k = 0; k < 3; ++k) {
      px[k] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (premultiplied[k] * 255 + a / 2) / a));
    }
    px[3] = static_cast<std::uint8_t>(a);
  };
  // Rows of words from `word(i)`, converted in rows of `length` pixels.
  const auto check = [&](std::size_t count, int length, const auto& word, const char* name) {
    std::vector<std::uint8_t> got(count * 4), expected(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t p = word(i);
      std::memcpy(&got[i * 4], &p, 4);
      rule(p, &expected[i * 4]);
    }
    for (std::size_t i = 0; i < count; i += static_cast<std::size_t>(length)) {
      unpremultiplyRow(&got[i * 4], static_cast<int>(std::min<std::size_t>(length, count - i)));
    }
    const auto at = std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
    EXPECT_EQ(static_cast<std::size_t>(at), got.size()) << name << ", rows of " << length << ", pixel " << at / 4;
  };
  for (int length : {4096, 13}) {
    check(std::size_t{1} << 24, length, [](std::size_t i) { return 0xFF000000u | static_cast<std::uint32_t>(i); },
          "opaque");
    check(std::size_t{1} << 24, length, [](std::size_t i) { return static_cast<std::uint32_t>(i * 2654435761u) & 0xFFFFFFu; },
          "transparent");
  }
  // Every alpha with every colour byte in each place, alone and with opaque
  // and transparent words mixed in, one in eight, one in three and one in two.
  for (int length : {4096, 8, 21}) {
    for (std::uint32_t every : {0u, 8u, 3u, 2u}) {
      check(std::size_t{256} * 256 * 3, length,
            [every](std::size_t i) {
              const auto a = static_cast<std::uint32_t>(i / 768 % 256);
              const auto c = static_cast<std::uint32_t>(i / 3 % 256);
              const std::uint32_t word = (a << 24) | (c << (8 * (i % 3))) | ((c * 37u & 0xFFu) << (8 * ((i + 1) % 3)));
              if (every == 0) return word;
              if (i % every == 0) return word | 0xFF000000u;
              if (i % every == 1 && every > 2) return word & 0xFFFFFFu;
              return word;
            },
            "mixed");
    }
  }
}

TEST(IsolatedSvgDrawing, WhatDoesNotParseIsNotDrawable) {
  const SvgHelperSettings settings{.program = VELTO_SVG_HELPER};
  for (const std::string& text : {std::string("not svg at all"), svg("", ""), std::string("<svg")}) {
    const Bytes bytes = bytesOf(text);
    EXPECT_EQ(IsolatedSvgDrawing(bytes.data(), bytes.size(), settings).result(), SvgHelperResult::NotDrawable)
        << text;
  }
  EXPECT_EQ(IsolatedSvgDrawing(nullptr, 0, settings).result(), SvgHelperResult::NotDrawable);
}

// A picture larger than the helper's address space allows: the helper runs
// out of memory, the library reports it, and nothing of it reaches the host.
TEST(IsolatedSvgDrawing, AHelperOutOfAddressSpaceBreaksCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer builds draw without the address-space limit";
#endif
  // The helper starts in about 70 MiB; this picture's one band alone takes 64.
  const Bytes bytes = bytesOf(svg("width=\"4096\" height=\"4096\"", "<rect width=\"4096\" height=\"4096\"/>"));
  IsolatedSvgDrawing isolated(bytes.data(), bytes.size(),
                              {.program = VELTO_SVG_HELPER, .addressSpaceBytes = std::uint64_t{96} << 20});
  ASSERT_EQ(isolated.result(), SvgHelperResult::Done);
  Bytes drawn(std::size_t{4096} * 4096 * 4);
  const SvgHelperResult result = isolated.render(1.0, 4096, 4096, drawn.data());
  EXPECT_TRUE(result == SvgHelperResult::Broke || result == SvgHelperResult::DrawFailed);
}

}  // namespace
}  // namespace velto::platform
