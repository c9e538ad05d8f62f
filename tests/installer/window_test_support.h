#pragma once

#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "installer/command_line.h"
#include "platform/main_loop.h"
#include "platform/view.h"
#include "platform/view_window.h"

// Reading and driving the installer window without a display: the view tree's
// texts and buttons, clicks by point, the main loop pumped until something
// happened, and the pixels of rendered content.
namespace velto::installer::test {

struct Pixel {
  int red = 0;
  int green = 0;
  int blue = 0;
  int alpha = 0;
};

inline std::ostream& operator<<(std::ostream& out, Pixel const& p) {
  return out << "(" << p.red << ", " << p.green << ", " << p.blue << ", " << p.alpha << ")";
}

// An ARGB image from cairo (rendered content or a PNG file).
class Image {
 public:
  explicit Image(cairo_surface_t* surface) : surface_(surface) { cairo_surface_flush(surface_); }
  ~Image() { cairo_surface_destroy(surface_); }
  Image(Image const&) = delete;
  Image& operator=(Image const&) = delete;

  static std::unique_ptr<Image> fromPng(std::string const& path) {
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      return nullptr;
    }
    return std::make_unique<Image>(surface);
  }

  // The view's tree drawn on a canvas of its size, after `under` painted it.
  static std::unique_ptr<Image> render(platform::View& view, std::function<void(cairo_t*)> const& under = {}) {
    platform::Rect const frame = view.frame();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(frame.width),
                                                          static_cast<int>(frame.height));
    cairo_t* cr = cairo_create(surface);
    if (under) under(cr);
    view.drawTree(cr);
    cairo_destroy(cr);
    return std::make_unique<Image>(surface);
  }

  int width() const { return cairo_image_surface_get_width(surface_); }
  int height() const { return cairo_image_surface_get_height(surface_); }

  Pixel at(int x, int y) const {
    unsigned char const* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    std::uint32_t const value = reinterpret_cast<std::uint32_t const*>(row)[x];
    Pixel p{static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
            static_cast<int>(value & 0xFF), static_cast<int>(value >> 24)};
    if (p.alpha > 0 && p.alpha < 255) {  // stored premultiplied
      p.red = p.red * 255 / p.alpha;
      p.green = p.green * 255 / p.alpha;
      p.blue = p.blue * 255 / p.alpha;
    }
    return p;
  }

 private:
  cairo_surface_t* surface_;
};

inline bool near(Pixel const& p, int red, int green, int blue, int tolerance = 1) {
  return std::abs(p.red - red) <= tolerance && std::abs(p.green - green) <= tolerance &&
         std::abs(p.blue - blue) <= tolerance;
}

// The colour `top` at its alpha over an opaque `bottom`, as 0–255 components.
inline Pixel over(platform::Rgba const& top, platform::Rgba const& bottom) {
  auto mix = [&](double a, double b) { return static_cast<int>(std::lround((a * top.alpha + b * (1 - top.alpha)) * 255)); };
  return {mix(top.red, bottom.red), mix(top.green, bottom.green), mix(top.blue, bottom.blue), 255};
}

// Every view of the tree in drawing order.
inline void visit(platform::View& view, std::function<void(platform::View&)> const& each) {
  each(view);
  for (auto const& child : std::vector<std::shared_ptr<platform::View>>(view.subviews())) visit(*child, each);
}

template <typename T>
std::vector<T*> viewsOf(platform::View& root) {
  std::vector<T*> found;
  visit(root, [&](platform::View& view) {
    if (auto* typed = dynamic_cast<T*>(&view)) found.push_back(typed);
  });
  return found;
}

inline std::vector<std::string> labelTexts(platform::View& root) {
  std::vector<std::string> texts;
  for (platform::Label* label : viewsOf<platform::Label>(root)) texts.push_back(label->text());
  return texts;
}

inline std::vector<std::string> buttonTitles(platform::View& root) {
  std::vector<std::string> titles;
  for (platform::Button* button : viewsOf<platform::Button>(root)) titles.push_back(button->title());
  return titles;
}

inline platform::Label* findLabel(platform::View& root, std::string const& text) {
  for (platform::Label* label : viewsOf<platform::Label>(root)) {
    if (label->text() == text) return label;
  }
  return nullptr;
}

inline platform::Button* findButton(platform::View& root, std::string const& title) {
  for (platform::Button* button : viewsOf<platform::Button>(root)) {
    if (button->title() == title) return button;
  }
  return nullptr;
}

// Whether some label's text holds `part`.
inline bool showsText(platform::View& root, std::string const& part) {
  for (std::string const& text : labelTexts(root)) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

// The fill of the view drawn just before this one in its superview (a row's dot).
inline std::optional<platform::Rgba> colourBefore(platform::View const* view) {
  if (view == nullptr || view->superview() == nullptr) return std::nullopt;
  auto const& siblings = view->superview()->subviews();
  for (std::size_t i = 1; i < siblings.size(); ++i) {
    if (siblings[i].get() == view) return siblings[i - 1]->backgroundColor;
  }
  return std::nullopt;
}

// The view's centre in the window's content coordinates.
inline platform::Point centreInWindow(platform::View const& view) {
  platform::Rect const frame = view.frame();
  return view.convertToWindow({frame.width / 2, frame.height / 2});
}

// Moves the pointer to the point, presses and releases there.
inline void clickAt(platform::ViewWindow& window, platform::Point point) {
  window.pointerMoved(point);
  window.pointerPressed(point);
  window.pointerReleased(point);
}

inline void click(platform::ViewWindow& window, platform::View const& view) { clickAt(window, centreInWindow(view)); }

// Pumps the main loop until `done` answers true or the time runs out.
inline bool pumpUntil(std::function<bool()> const& done, double seconds = 10) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!platform::runPendingMainLoopWork()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// English and German text of one thing on the screen.
struct Text {
  char const* en;
  char const* de;
  std::string in(bool english) const { return english ? en : de; }
};

// Sets the window's language for one test and restores it.
class UiLanguage {
 public:
  explicit UiLanguage(bool english) : saved_(gEnglishUi) { gEnglishUi = english; }
  ~UiLanguage() { gEnglishUi = saved_; }
  UiLanguage(UiLanguage const&) = delete;
  UiLanguage& operator=(UiLanguage const&) = delete;

 private:
  bool saved_;
};

}  // namespace velto::installer::test
