#include "platform/isolated_svg_drawing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/svg_renderer.h"
#include "tests/support/env_guard.h"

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

// The picture handed over in runs of rows: the runs cover it once each, none
// crosses a multiple of the run's rows, and together they are the bytes the
// same drawing draws in this process. Pictures of one band, of bands side by
// side, of a band of one row after a full one, and of two row bands whose
// border falls inside a run's rows (4100 × 4200: the first band ends at row
// 4091), each in runs of 1, 5, 256 and more rows than the picture has.
TEST(IsolatedSvgDrawing, RunsOfRowsAreThePictureOnceEach) {
  struct Case {
    std::string text;
    int width, height;
    std::vector<int> runRows;
  };
  const std::string shapes =
      svg("width=\"95\" height=\"71\"",
          "<rect x=\"3.3\" y=\"2.7\" width=\"60\" height=\"31\" fill=\"#ff8000\" fill-opacity=\"0.4\"/>"
          "<circle cx=\"55\" cy=\"38\" r=\"29.5\" fill=\"none\" stroke=\"#2040c0\" stroke-width=\"2.5\"/>");
  const std::string wide =
      svg("width=\"8200\" height=\"3\"", "<rect x=\"8180\" width=\"15\" height=\"3\" fill=\"#00ff00\"/>");
  const std::string tall = svg("width=\"4\" height=\"8193\"",
                               "<rect y=\"8180\" width=\"3.5\" height=\"13\" fill=\"#ff00ff\" fill-opacity=\"0.7\"/>");
  const std::string large =
      svg("width=\"4100\" height=\"4200\"",
          "<circle cx=\"2050\" cy=\"4091.5\" r=\"2000.3\" fill=\"#3060c0\" fill-opacity=\"0.8\"/>");
  const Case cases[] = {
      {shapes, 95, 71, {1, 5, 256, 1000}},
      {wide, 8200, 3, {1, 256}},
      {tall, 4, 8193, {5, 256, 9000}},
      {large, 4100, 4200, {256}},
  };
  const SvgHelperSettings settings{.program = VELTO_SVG_HELPER};
  for (const Case& c : cases) {
    const Bytes bytes = bytesOf(c.text);
    const std::unique_ptr<SvgDrawing> local = SvgDrawing::parse(bytes.data(), bytes.size());
    ASSERT_NE(local, nullptr);
    const std::size_t size = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height) * 4;
    Bytes expected(size, 0);
    ASSERT_TRUE(local->render(1.0, c.width, c.height, expected.data()));
    for (int runRows : c.runRows) {
      IsolatedSvgDrawing isolated(bytes.data(), bytes.size(), settings);
      ASSERT_EQ(isolated.result(), SvgHelperResult::Done);
      Bytes drawn(size, 0xAB);
      std::vector<int> times(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height), 0);
      bool crossed = false;
      const SvgHelperResult result =
          isolated.render(1.0, c.width, c.height, runRows, [&](const IsolatedSvgDrawing::Rows& run) {
            ASSERT_TRUE(run.x0 >= 0 && run.y0 >= 0 && run.columns >= 1 && run.rows >= 1 &&
                        run.x0 + run.columns <= c.width && run.y0 + run.rows <= c.height);
            crossed = crossed || run.y0 / runRows != (run.y0 + run.rows - 1) / runRows;
            for (int y = 0; y < run.rows; ++y) {
              const std::size_t at = static_cast<std::size_t>(run.y0 + y) * static_cast<std::size_t>(c.width) +
                                     static_cast<std::size_t>(run.x0);
              std::memcpy(drawn.data() + at * 4, run.pixels + static_cast<std::size_t>(y) * run.columns * 4,
                          static_cast<std::size_t>(run.columns) * 4);
              for (int x = 0; x < run.columns; ++x) times[at + static_cast<std::size_t>(x)] += 1;
            }
          });
      ASSERT_EQ(result, SvgHelperResult::Done) << c.width << " x " << c.height << " in runs of " << runRows;
      EXPECT_FALSE(crossed) << c.width << " x " << c.height << " in runs of " << runRows;
      EXPECT_EQ(std::count(times.begin(), times.end(), 1), static_cast<std::ptrdiff_t>(times.size()))
          << c.width << " x " << c.height << " in runs of " << runRows;
      EXPECT_TRUE(drawn == expected) << c.width << " x " << c.height << " in runs of " << runRows;
    }
  }
}

// A helper that breaks off or lies about its bands partway through the
// picture: the library reports it broken (or, when it stalls, timed out),
// and no run it hands on lies outside the picture or repeats a pixel. A
// helper that keeps to the protocol gives its bytes through the same path.
TEST(IsolatedSvgDrawing, AHelperBreakingOffMidPictureFailsClearly) {
  struct Case {
    const char* mode;
    SvgHelperResult result;
  };
  const Case cases[] = {
      {"mid-band", SvgHelperResult::Broke},   {"past-bottom", SvgHelperResult::Broke},
      {"twice", SvgHelperResult::Broke},      {"early-done", SvgHelperResult::Broke},
      {"stall", SvgHelperResult::TimedOut},   {"whole", SvgHelperResult::Done},
  };
  constexpr int kW = 300, kH = 70;
  const Bytes bytes = bytesOf("<svg/>");
  for (const Case& c : cases) {
    const velto::testing::EnvGuard mode("VELTO_SVG_STANDIN", c.mode);
    IsolatedSvgDrawing isolated(bytes.data(), bytes.size(),
                                {.program = VELTO_SVG_HELPER_STANDIN, .timeLimit = std::chrono::milliseconds(300)});
    ASSERT_EQ(isolated.result(), SvgHelperResult::Done) << c.mode;
    std::vector<int> times(static_cast<std::size_t>(kW) * kH, 0);
    bool outside = false;
    bool sameBytes = true;
    const SvgHelperResult result = isolated.render(1.0, kW, kH, 16, [&](const IsolatedSvgDrawing::Rows& run) {
      if (run.x0 < 0 || run.y0 < 0 || run.columns < 1 || run.rows < 1 || run.x0 + run.columns > kW ||
          run.y0 + run.rows > kH) {
        outside = true;
        return;
      }
      for (int y = 0; y < run.rows; ++y) {
        for (int x = 0; x < run.columns; ++x) {
          times[static_cast<std::size_t>(run.y0 + y) * kW + static_cast<std::size_t>(run.x0 + x)] += 1;
        }
      }
      const std::size_t n = static_cast<std::size_t>(run.columns) * static_cast<std::size_t>(run.rows) * 4;
      sameBytes = sameBytes && std::all_of(run.pixels, run.pixels + n, [](std::uint8_t b) { return b == 0x5A; });
    });
    EXPECT_EQ(result, c.result) << c.mode;
    EXPECT_FALSE(outside) << c.mode;
    EXPECT_LE(*std::max_element(times.begin(), times.end()), 1) << c.mode;
    EXPECT_TRUE(sameBytes) << c.mode;
    if (c.result == SvgHelperResult::Done) {
      EXPECT_EQ(std::count(times.begin(), times.end(), 1), static_cast<std::ptrdiff_t>(times.size()));
    }
  }
}

// The time limit bounds the helper, not the sink: a sink slower than the
// limit over the whole picture (eight runs, each taken in 100 ms, under a
// 400 ms limit) still gets every run, from the real helper and from one
// that only keeps to the protocol. The runs of 250 KiB each fill the socket,
// so the helper waits on the sink.
TEST(IsolatedSvgDrawing, TimeTheSinkTakesIsNotCountedAgainstTheHelper) {
  struct Case {
    const char* program;
    const char* mode;
    std::string text;
  };
  const Case cases[] = {
      {VELTO_SVG_HELPER_STANDIN, "whole", "<svg/>"},
      {VELTO_SVG_HELPER, "", svg("width=\"4000\" height=\"128\"", "<rect width=\"2000\" height=\"90\"/>")},
  };
  for (const Case& c : cases) {
    const velto::testing::EnvGuard mode("VELTO_SVG_STANDIN", c.mode);
    const Bytes bytes = bytesOf(c.text);
    IsolatedSvgDrawing isolated(bytes.data(), bytes.size(),
                                {.program = c.program, .timeLimit = std::chrono::milliseconds(400)});
    ASSERT_EQ(isolated.result(), SvgHelperResult::Done) << c.program;
    int runs = 0;
    const SvgHelperResult result = isolated.render(1.0, 4000, 128, 16, [&](const IsolatedSvgDrawing::Rows&) {
      runs += 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    EXPECT_EQ(result, SvgHelperResult::Done) << c.program;
    EXPECT_EQ(runs, 8) << c.program;
  }
}

// Band surfaces large enough to be mapped up front, one band and several,
// with a drawing whose every byte is known: an opaque red block on whole
// pixels, nothing else. Uncovered pixels stay (0, 0, 0, 0), as on the
// zeroed surface cairo gives.
TEST(IsolatedSvgDrawing, MappedBandSurfacesStayZeroWhereNothingIsDrawn) {
  struct Case {
    int width, height;
  };
  const Case cases[] = {{1500, 1000}, {4100, 4200}, {8200, 700}};
  const SvgHelperSettings settings{.program = VELTO_SVG_HELPER};
  for (const Case& c : cases) {
    const int left = c.width / 3, top = c.height / 4, right = c.width - 7, bottom = c.height - 2;
    const Bytes bytes = bytesOf(svg("width=\"" + std::to_string(c.width) + "\" height=\"" +
                                        std::to_string(c.height) + "\"",
                                    "<rect x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(top) +
                                        "\" width=\"" + std::to_string(right - left) + "\" height=\"" +
                                        std::to_string(bottom - top) + "\" fill=\"#ff0000\"/>"));
    IsolatedSvgDrawing isolated(bytes.data(), bytes.size(), settings);
    ASSERT_EQ(isolated.result(), SvgHelperResult::Done);
    Bytes drawn(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height) * 4, 0xAB);
    ASSERT_EQ(isolated.render(1.0, c.width, c.height, drawn.data()), SvgHelperResult::Done);
    std::size_t wrong = 0;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const bool inside = x >= left && x < right && y >= top && y < bottom;
        const std::uint8_t* px = drawn.data() + (static_cast<std::size_t>(y) * c.width + x) * 4;
        const std::uint8_t want[4] = {static_cast<std::uint8_t>(inside ? 255 : 0), 0, 0,
                                      static_cast<std::uint8_t>(inside ? 255 : 0)};
        wrong += std::memcmp(px, want, 4) != 0;
      }
    }
    EXPECT_EQ(wrong, 0u) << c.width << " x " << c.height;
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
