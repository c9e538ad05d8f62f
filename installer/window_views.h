#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/view.h"

// The installer window's look: its palette, the font rule and the views that
// draw themselves (background, card, logo and the three-style button).
namespace velto::installer {

namespace palette {
inline constexpr platform::Rgba kWindowBackground = platform::Rgba::fromBytes(28, 37, 46);
inline constexpr platform::Rgba kCardBackground = platform::Rgba::fromBytes(38, 50, 62);
inline constexpr platform::Rgba kTextWhite = platform::Rgba::fromBytes(241, 241, 241);
inline constexpr platform::Rgba kAccentBlue = platform::Rgba::fromBytes(16, 182, 239);
inline constexpr platform::Rgba kWarningOrange = platform::Rgba::fromBytes(255, 161, 0);
inline constexpr platform::Rgba kPressedOrange = platform::Rgba::fromBytes(224, 143, 0);
inline constexpr platform::Rgba kHoverOrange = platform::Rgba::fromBytes(255, 177, 38);
inline constexpr platform::Rgba kErrorRed = platform::Rgba::fromBytes(255, 107, 94);
inline constexpr platform::Rgba kWhite{1, 1, 1, 1};
}  // namespace palette

// The font rule: the bold face is "Lato-Bold", else "Lato-Regular", else the bold
// system font; the regular face "Lato-Regular", else the system font. `installed`
// answers whether a face of a family and style is there.
using FaceCheck = std::function<bool(std::string const& family, std::string const& style)>;
platform::Font chooseFont(bool bold, double size, FaceCheck const& installed);
// The rule over the installed fonts (looked up once).
platform::Font boldFont(double size);
platform::Font regularFont(double size);

// A flipped view; dots, separators, bars, markers and the list's document view.
class OBView : public platform::View {
 public:
  using View::View;
};

// The window's content view, filled with the window background.
class OBRoot : public OBView {
 public:
  using OBView::OBView;
  void draw(cairo_t* cr) override;
};

// A rounded panel in the card background.
class OBCard : public OBView {
 public:
  using OBView::OBView;
  void draw(cairo_t* cr) override;
};

// The logo: a figure eight lying on its side, scaled to the bounds.
class OBLogo : public OBView {
 public:
  using OBView::OBView;
  void draw(cairo_t* cr) override;
};

// The logo's polygon for bounds of w by h: its start and 120 further points, the
// last one the start again.
std::vector<platform::Point> logoPoints(double w, double h);

enum ButtonStyle : int { kButtonPrimary = 0, kButtonSecondary = 1, kButtonText = 2 };

// How a button of a style looks in a state.
struct ButtonLook {
  std::optional<platform::Rgba> fill;
  std::optional<platform::Rgba> outline;
  platform::Rgba title;
  platform::TextAlignment alignment = platform::TextAlignment::Center;
  bool boldTitle = false;
};
ButtonLook buttonLook(int style, bool enabled, bool pressed, bool hovering);

// A borderless button drawn in one of three styles (any other value draws as a
// text button with a centred title) that lights up under the pointer.
class OBButton : public platform::Button {
 public:
  explicit OBButton(platform::Rect frame);

  bool hovering = false;
  int style = kButtonPrimary;

  void mouseEntered() override;
  void mouseExited() override;
  void draw(cairo_t* cr) override;
};

}  // namespace velto::installer
