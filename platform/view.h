#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;

// A small retained view tree drawn with cairo and pango: the stand-in for the
// window toolkit's views, text fields, buttons and scroll views. Every frame is
// given in its superview's flipped coordinates (origin top left, y grows
// downwards). Views are used on the main thread only.
namespace velto::platform {

struct Point {
  double x = 0;
  double y = 0;
};

struct Size {
  double width = 0;
  double height = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height; }
};

// sRGB components from 0 to 1.
struct Rgba {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  static constexpr Rgba fromBytes(int r, int g, int b, double alpha = 1) {
    return {r / 255.0, g / 255.0, b / 255.0, alpha};
  }
  constexpr Rgba withAlpha(double a) const { return {red, green, blue, a}; }
  bool operator==(Rgba const&) const = default;
};

// A face asked for by family and weight; the size is in view units.
struct Font {
  std::string family;
  bool bold = false;
  double size = 13;
  bool operator==(Font const&) const = default;
};

enum class TextAlignment { Left, Center };

struct TextStyle {
  Font font;
  Rgba color;
  TextAlignment alignment = TextAlignment::Left;
  double kern = 0;  // extra space after every character
};

// The extent of the text set in one line.
Size measureText(std::string const& text, Font const& font, double kern = 0);

// Sets the text from the top of `rect`, wrapped at its width and clipped to it.
// The text is shown as it stands (no markup).
void drawText(cairo_t* cr, std::string const& text, TextStyle const& style, Rect const& rect);

// Sets the colour as cairo's source.
void setSourceColor(cairo_t* cr, Rgba const& color);

// A rounded rectangle path (radius clamped to half the shorter side).
void addRoundedRect(cairo_t* cr, Rect const& rect, double radius);

class ViewWindow;

class View : public std::enable_shared_from_this<View> {
 public:
  explicit View(Rect frame = {});
  virtual ~View();
  View(View const&) = delete;
  View& operator=(View const&) = delete;

  Rect frame() const { return frame_; }
  void setFrame(Rect const& frame);
  Rect bounds() const { return {0, 0, frame_.width, frame_.height}; }

  void addSubview(std::shared_ptr<View> view);
  void removeFromSuperview();
  void removeAllSubviews();
  View* superview() const { return superview_; }
  std::vector<std::shared_ptr<View>> const& subviews() const { return subviews_; }
  // The window whose content tree holds this view; null when it is in none.
  ViewWindow* window() const;

  // The layer look every view can have: a background fill, rounded corners and a
  // border drawn inside the bounds.
  std::optional<Rgba> backgroundColor;
  double cornerRadius = 0;
  std::optional<Rgba> borderColor;
  double borderWidth = 0;

  // Asks the window to draw again.
  void setNeedsDisplay();

  // Draws this view's own content; cr's origin is the view's top left corner.
  virtual void draw(cairo_t* cr);
  // Draws the view and then its subviews.
  virtual void drawTree(cairo_t* cr);

  // The deepest view under `point` (in the superview's coordinates), or null
  // when the point is outside this view.
  View* hitTest(Point point);
  // Where the subviews' coordinate space starts inside this view.
  virtual Point contentOrigin() const { return {}; }

  // Pointer: a view with a tracking area is told when the pointer enters and
  // leaves its visible part.
  void addTrackingArea() { tracksPointer_ = true; }
  bool tracksPointer() const { return tracksPointer_; }
  virtual void mouseEntered() {}
  virtual void mouseExited() {}
  // A press the view takes receives the drags and the release (in this view's
  // coordinates); a press no view takes lands on the window's background.
  virtual bool acceptsPress(Point) const { return false; }
  virtual void mouseDown(Point) {}
  virtual void mouseDragged(Point) {}
  virtual void mouseUp(Point) {}
  // False when the wheel should go on to the superview.
  virtual bool scrollWheel(double) { return false; }
  virtual std::string toolTipText() const { return {}; }

  // Converts between this view's coordinates and the window's content.
  Point convertToWindow(Point point) const;
  Point convertFromWindow(Point point) const;

 private:
  friend class ViewWindow;

  Rect frame_;
  View* superview_ = nullptr;
  ViewWindow* window_ = nullptr;  // set on a window's content view only
  std::vector<std::shared_ptr<View>> subviews_;
  bool tracksPointer_ = false;
};

// A text field used as a label: not selectable, no background, no bezel; the text
// wraps to the frame's width and is clipped to the frame.
class Label : public View {
 public:
  Label(Rect frame, std::string text, TextStyle style);

  std::string const& text() const { return text_; }
  TextStyle const& style() const { return style_; }
  void setText(std::string text);
  void setStyle(TextStyle style);

  void draw(cairo_t* cr) override;

 private:
  std::string text_;
  TextStyle style_;
};

// A push button's behaviour: title, target action, enabled flag, the pressed
// (highlighted) state while the pointer is held down inside it, identifier and
// tool tip. How it looks is up to the subclass.
class Button : public View {
 public:
  using Action = std::function<void(Button&)>;

  explicit Button(Rect frame);

  std::string const& title() const { return title_; }
  void setTitle(std::string title);
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  bool isHighlighted() const { return highlighted_; }
  void setAction(Action action) { action_ = std::move(action); }
  std::string identifier;
  std::string toolTip;

  // Sends the action as a click would.
  void performClick();

  bool acceptsPress(Point) const override { return true; }
  void mouseDown(Point point) override;
  void mouseDragged(Point point) override;
  void mouseUp(Point point) override;
  std::string toolTipText() const override { return toolTip; }

 private:
  std::string title_;
  Action action_;
  bool enabled_ = true;
  bool highlighted_ = false;
};

// Clips its one document view to its bounds and shows it from a vertical offset;
// the wheel scrolls, and an overlay scroller appears while the pointer is over a
// list taller than the view (its knob can be dragged).
class ScrollView : public View {
 public:
  explicit ScrollView(Rect frame);

  void setDocumentView(std::shared_ptr<View> view);
  View* documentView() const { return document_.get(); }
  // The document's vertical position shown at the top; kept within the document.
  double offsetY() const { return offsetY_; }
  void scrollTo(double y);
  double maxOffsetY() const;

  Point contentOrigin() const override { return {0, -offsetY_}; }
  void drawTree(cairo_t* cr) override;
  bool scrollWheel(double deltaY) override;
  void mouseEntered() override;
  void mouseExited() override;
  bool acceptsPress(Point point) const override;
  void mouseDown(Point point) override;
  void mouseDragged(Point point) override;

  // The scroller knob's frame; empty when nothing scrolls.
  Rect knobFrame() const;
  bool scrollerShown() const { return pointerInside_ && maxOffsetY() > 0; }

 private:
  std::shared_ptr<View> document_;
  double offsetY_ = 0;
  bool pointerInside_ = false;
  double grabY_ = 0;  // pointer's distance from the knob's top while dragging
};

}  // namespace velto::platform
