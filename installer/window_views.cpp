#include "installer/window_views.h"

#include <cairo.h>

#include <cmath>

#include "platform/app_fonts.h"

namespace velto::installer {
namespace {

using platform::setSourceColor;

// The installed faces, asked once: the fonts are registered before the first text.
platform::Font installedFont(bool bold, double size) {
  static platform::Font const boldFace = chooseFont(true, 0, platform::hasFontFace);
  static platform::Font const regularFace = chooseFont(false, 0, platform::hasFontFace);
  platform::Font font = bold ? boldFace : regularFace;
  font.size = size;
  return font;
}

}  // namespace

platform::Font chooseFont(bool bold, double size, FaceCheck const& installed) {
  if (bold && installed("Lato", "Bold")) return {"Lato", true, size};
  if (installed("Lato", "Regular")) return {"Lato", false, size};
  return {platform::kSystemFontFamily, bold, size};
}

platform::Font boldFont(double size) { return installedFont(true, size); }
platform::Font regularFont(double size) { return installedFont(false, size); }

void OBRoot::draw(cairo_t* cr) {
  platform::Rect const b = bounds();
  cairo_rectangle(cr, b.x, b.y, b.width, b.height);
  setSourceColor(cr, palette::kWindowBackground);
  cairo_fill(cr);
}

void OBCard::draw(cairo_t* cr) {
  platform::addRoundedRect(cr, bounds(), 4);
  setSourceColor(cr, palette::kCardBackground);
  cairo_fill(cr);
}

std::vector<platform::Point> logoPoints(double w, double h) {
  double const a = w / 2 - 1.5;  // half the width less room for the stroke
  double const cx = w / 2;
  double const cy = h / 2;
  std::vector<platform::Point> points{{cx + a, cy}};
  for (int k = 2; k <= 240; k += 2) {
    double const t = k * M_PI / 120;
    double const s = std::sin(t);
    double const c = std::cos(t);
    points.push_back({cx + a * c / (1 + s * s), cy + 1.9 * a * s * c / (1 + s * s)});
  }
  return points;
}

void OBLogo::draw(cairo_t* cr) {
  std::vector<platform::Point> const points = logoPoints(bounds().width, bounds().height);
  cairo_move_to(cr, points[0].x, points[0].y);
  for (std::size_t i = 1; i < points.size(); ++i) cairo_line_to(cr, points[i].x, points[i].y);
  cairo_close_path(cr);
  cairo_set_line_width(cr, 2.4);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  setSourceColor(cr, palette::kAccentBlue);
  cairo_stroke(cr);
}

ButtonLook buttonLook(int style, bool enabled, bool pressed, bool hovering) {
  ButtonLook look;
  if (style == kButtonPrimary) {
    if (!enabled) {
      look.fill = palette::kWarningOrange.withAlpha(0.3);
    } else if (pressed) {
      look.fill = palette::kPressedOrange;
    } else if (hovering) {
      look.fill = palette::kHoverOrange;
    } else {
      look.fill = palette::kWarningOrange;
    }
    look.title = enabled ? palette::kWindowBackground : palette::kTextWhite.withAlpha(0.45);
    look.boldTitle = true;
  } else if (style == kButtonSecondary) {
    if (hovering && enabled) look.fill = palette::kWhite.withAlpha(pressed ? 0.16 : 0.08);
    look.outline = palette::kWhite.withAlpha(enabled ? 0.85 : 0.3);
    look.title = palette::kTextWhite.withAlpha(enabled ? 1 : 0.4);
  } else {
    look.title = palette::kTextWhite.withAlpha(!enabled ? 0.3 : hovering ? 1 : 0.62);
  }
  look.alignment = style == kButtonText ? platform::TextAlignment::Left : platform::TextAlignment::Center;
  return look;
}

OBButton::OBButton(platform::Rect frame) : platform::Button(frame) {
  // Always covers the visible part, whether or not the window is focused.
  addTrackingArea();
}

void OBButton::mouseEntered() {
  hovering = true;
  setNeedsDisplay();
}

void OBButton::mouseExited() {
  hovering = false;
  setNeedsDisplay();
}

void OBButton::draw(cairo_t* cr) {
  bool const pressed = isHighlighted();
  ButtonLook const look = buttonLook(style, isEnabled(), pressed, hovering);
  platform::Rect const b = bounds();
  platform::Rect const shape{0.5, 0.5, b.width - 1, b.height - 1};
  if (look.fill) {
    platform::addRoundedRect(cr, shape, 4);
    setSourceColor(cr, *look.fill);
    cairo_fill(cr);
  }
  if (look.outline) {
    platform::addRoundedRect(cr, shape, 4);
    cairo_set_line_width(cr, 1);
    setSourceColor(cr, *look.outline);
    cairo_stroke(cr);
  }
  platform::TextStyle const text{look.boldTitle ? boldFont(13) : regularFont(13), look.title, look.alignment, 0};
  double const titleHeight = platform::measureText(title(), text.font).height;
  platform::drawText(cr, title(), text, {0, (b.height - titleHeight) / 2, b.width, titleHeight});
}

}  // namespace velto::installer
