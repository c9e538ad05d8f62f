// The installer window's own views: button styles and states, title alignment,
// the logo curve and the font rule.
#include <algorithm>

#include "installer/window_views.h"
#include "tests/installer/window_test_support.h"

namespace {

using namespace velto::installer::test;
using velto::installer::OBButton;
using velto::installer::OBRoot;
using velto::platform::Rect;
using velto::platform::Rgba;
namespace palette = velto::installer::palette;

enum class State { Normal, Hover, Pressed };

// A button of 150 by 34 alone in a window of the window background, in a state
// reached through the pointer.
struct ButtonScene {
  ButtonScene(int style, bool enabled, State state, std::string const& title = "Go") : window({150, 34}) {
    auto root = std::make_shared<OBRoot>();
    window.setContentView(root);
    button = std::make_shared<OBButton>(Rect{0, 0, 150, 34});
    button->style = style;
    button->setTitle(title);
    button->setEnabled(enabled);
    root->addSubview(button);
    if (state != State::Normal) window.pointerMoved({140, 17});
    if (state == State::Pressed) window.pointerPressed({140, 17});
  }

  std::unique_ptr<Image> image() { return Image::render(*window.contentView()); }

  velto::platform::ViewWindow window;
  std::shared_ptr<OBButton> button;
};

TEST(WindowViewsTest, ButtonFillByStyleAndState) {
  Pixel const background{28, 37, 46, 255};
  struct Row {
    int style;
    bool enabled;
    State state;
    Pixel inner;  // at (138, 17), away from the title
  };
  Row const rows[] = {
      {0, true, State::Normal, {255, 161, 0, 255}},
      {0, true, State::Hover, {255, 177, 38, 255}},
      {0, true, State::Pressed, {224, 143, 0, 255}},
      {0, false, State::Normal, {96, 74, 32, 255}},
      {0, false, State::Hover, {96, 74, 32, 255}},
      {0, false, State::Pressed, {96, 74, 32, 255}},
      {1, true, State::Normal, background},
      {1, true, State::Hover, over(palette::kWhite.withAlpha(0.08), palette::kWindowBackground)},
      {1, true, State::Pressed, over(palette::kWhite.withAlpha(0.16), palette::kWindowBackground)},
      {1, false, State::Hover, background},
      {1, false, State::Pressed, background},
      {2, true, State::Normal, background},
      {2, true, State::Pressed, background},
      {2, false, State::Hover, background},
      {7, true, State::Hover, background},
  };
  for (Row const& row : rows) {
    ButtonScene scene(row.style, row.enabled, row.state);
    EXPECT_EQ(scene.button->hovering, row.state != State::Normal);
    Pixel const inner = scene.image()->at(138, 17);
    EXPECT_TRUE(near(inner, row.inner.red, row.inner.green, row.inner.blue))
        << "style " << row.style << " enabled " << row.enabled << " state " << static_cast<int>(row.state) << ": "
        << inner;
  }
}

TEST(WindowViewsTest, SecondaryOutline) {
  for (bool const enabled : {true, false}) {
    ButtonScene scene(1, enabled, State::Normal);
    Pixel const edge = scene.image()->at(0, 17);
    Pixel const expected = over(palette::kWhite.withAlpha(enabled ? 0.85 : 0.3), palette::kWindowBackground);
    EXPECT_TRUE(near(edge, expected.red, expected.green, expected.blue)) << edge;
  }
}

TEST(WindowViewsTest, TitleColours) {
  struct Row {
    int style;
    bool enabled;
    bool hovering;
    Rgba title;
  };
  Row const rows[] = {
      {0, true, false, palette::kWindowBackground},
      {0, true, true, palette::kWindowBackground},
      {0, false, true, palette::kTextWhite.withAlpha(0.45)},
      {1, true, true, palette::kTextWhite},
      {1, false, true, palette::kTextWhite.withAlpha(0.4)},
      {2, true, false, palette::kTextWhite.withAlpha(0.62)},
      {2, true, true, palette::kTextWhite},
      {2, false, true, palette::kTextWhite.withAlpha(0.3)},
      {5, true, false, palette::kTextWhite.withAlpha(0.62)},
  };
  for (Row const& row : rows) {
    velto::installer::ButtonLook const look = velto::installer::buttonLook(row.style, row.enabled, false, row.hovering);
    EXPECT_EQ(look.title, row.title) << row.style << " " << row.enabled << " " << row.hovering;
    EXPECT_EQ(look.boldTitle, row.style == 0);
  }
}

// The first and last columns where the title leaves marks on the fill.
std::pair<int, int> titleColumns(Image const& image) {
  Pixel const fill = image.at(146, 4);
  int first = image.width();
  int last = -1;
  for (int x = 2; x < image.width() - 2; ++x) {
    for (int y = 4; y < image.height() - 4; ++y) {
      if (!near(image.at(x, y), fill.red, fill.green, fill.blue, 40)) {
        first = std::min(first, x);
        last = std::max(last, x);
      }
    }
  }
  return {first, last};
}

TEST(WindowViewsTest, TextTitlesStartLeftOthersAreCentred) {
  for (int const style : {0, 1, 2, 9}) {
    ButtonScene scene(style, true, State::Hover, "Install anyway");
    auto const [first, last] = titleColumns(*scene.image());
    ASSERT_LT(first, last) << style;
    if (style == 2) {
      EXPECT_LE(first, 3) << style;
    } else {
      EXPECT_GT(first, 20) << style;
      EXPECT_NEAR(first, 149 - last, 3) << style;
    }
  }
}

TEST(WindowViewsTest, LogoSpansItsFrame) {
  for (double const width : {38.0, 100.0, 17.0}) {
    for (double const height : {20.0, 60.0}) {
      std::vector<velto::platform::Point> const points = velto::installer::logoPoints(width, height);
      ASSERT_EQ(points.size(), 121u);
      double left = width;
      double right = 0;
      double top = height;
      double bottom = 0;
      for (auto const& p : points) {
        left = std::min(left, p.x);
        right = std::max(right, p.x);
        top = std::min(top, p.y);
        bottom = std::max(bottom, p.y);
      }
      double const a = width / 2 - 1.5;
      EXPECT_NEAR(left, width / 2 - a, 1e-9);
      EXPECT_NEAR(right, width / 2 + a, 1e-9);
      // The height follows from the width alone, centred in the frame.
      EXPECT_NEAR(bottom - height / 2, height / 2 - top, 1e-9);
      EXPECT_NEAR(bottom - top, 2 * 1.9 * a * 0.35355339, 0.02 * a);
      EXPECT_NEAR(points.back().x, points.front().x, 1e-9);
      EXPECT_NEAR(points.back().y, points.front().y, 1e-9);
    }
  }
  auto logo = std::make_shared<velto::installer::OBLogo>(Rect{0, 0, 100, 40});
  auto image = Image::render(*logo);
  EXPECT_TRUE(near(image->at(1, 20), 16, 182, 239, 2)) << image->at(1, 20);   // left tip
  EXPECT_TRUE(near(image->at(98, 20), 16, 182, 239, 2)) << image->at(98, 20);  // right tip
  EXPECT_TRUE(near(image->at(50, 20), 16, 182, 239, 2)) << image->at(50, 20);  // the crossing
  EXPECT_EQ(image->at(50, 3).alpha, 0);
  EXPECT_EQ(image->at(25, 20).alpha, 0);  // inside a loop
}

TEST(WindowViewsTest, FontRule) {
  struct Row {
    std::vector<std::string> installed;  // "family/style"
    bool bold;
    velto::platform::Font expected;
  };
  Row const rows[] = {
      {{"Lato/Bold", "Lato/Regular"}, true, {"Lato", true, 13}},
      {{"Lato/Bold", "Lato/Regular"}, false, {"Lato", false, 13}},
      {{"Lato/Regular"}, true, {"Lato", false, 13}},
      {{"Lato/Bold"}, false, {"Sans", false, 13}},
      {{}, true, {"Sans", true, 13}},
      {{}, false, {"Sans", false, 13}},
  };
  for (Row const& row : rows) {
    auto const installed = [&](std::string const& family, std::string const& style) {
      return std::find(row.installed.begin(), row.installed.end(), family + "/" + style) != row.installed.end();
    };
    velto::platform::Font const font = velto::installer::chooseFont(row.bold, 13, installed);
    EXPECT_EQ(font, row.expected) << font.family << " " << font.bold;
  }
  EXPECT_EQ(velto::installer::boldFont(26).size, 26);
  EXPECT_EQ(velto::installer::regularFont(11.5).size, 11.5);
}

}  // namespace
