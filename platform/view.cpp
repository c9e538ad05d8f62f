/*
 * Keeps a tree of views, draws it with cairo and pango, and carries pointer positions through it.
 * Parents own their children through shared pointers, and children point back with a plain pointer
 * that adding, removing and destroying keep in step. Redraw requests climb to the root and pass to
 * its window when it has one. Drawing goes down the tree, shifting cairo's origin by the child's
 * frame and the parent's content origin. Hit testing and coordinate conversion use the same two
 * offsets, so a scrolled document is hit where it is drawn.
 */
#include "platform/view.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "platform/view_window.h"

namespace velto::platform {
namespace {

// A layout of the text in the font, wrapped at `width` when that is above 0.
PangoLayout* makeLayout(cairo_t* cr, std::string const& text, Font const& font, double kern, double width,
                        TextAlignment alignment) {
  // The caller owns the returned layout and releases it with g_object_unref.
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, font.family.c_str());
  pango_font_description_set_weight(description, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  // Sizes are in view units, as the window toolkit's points are, not in points of
  // the screen's resolution.
  pango_font_description_set_absolute_size(description, font.size * PANGO_SCALE);
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);
  if (kern != 0) {
    PangoAttrList* attributes = pango_attr_list_new();
    // The list takes over the attribute, so only the list is released below. Pango counts 1024
    // units to one view unit: a kern of 0.5 becomes 512.
    pango_attr_list_insert(attributes, pango_attr_letter_spacing_new(static_cast<int>(std::lround(kern * PANGO_SCALE))));
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
  }
  if (width > 0) {
    pango_layout_set_width(layout, static_cast<int>(std::lround(width * PANGO_SCALE)));
    // Breaks between words, and inside a word only when it is too long for a line.
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  pango_layout_set_alignment(layout, alignment == TextAlignment::Center ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  return layout;
}

}  // namespace

void setSourceColor(cairo_t* cr, Rgba const& color) {
  cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
}

Size measureText(std::string const& text, Font const& font, double kern) {
  // Measured on an image surface, the surface the content is rendered to.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  // Width 0 leaves wrapping off, so only line breaks in the text itself add lines.
  PangoLayout* layout = makeLayout(cr, text, font, kern, 0, TextAlignment::Left);
  PangoRectangle logical{};
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

void drawText(cairo_t* cr, std::string const& text, TextStyle const& style, Rect const& rect) {
  if (rect.width <= 0 || rect.height <= 0 || text.empty()) return;
  cairo_save(cr);
  cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
  cairo_clip(cr);
  PangoLayout* layout = makeLayout(cr, text, style.font, style.kern, rect.width, style.alignment);
  setSourceColor(cr, style.color);
  cairo_move_to(cr, rect.x, rect.y);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  cairo_restore(cr);
}

void addRoundedRect(cairo_t* cr, Rect const& rect, double radius) {
  // A radius of 20 on a 100 by 30 rectangle becomes 15; a negative one becomes 0 and gives plain
  // corners.
  double const r = std::max(0.0, std::min({radius, rect.width / 2, rect.height / 2}));
  if (r <= 0) {
    cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
    return;
  }
  double const left = rect.x;
  double const top = rect.y;
  double const right = rect.x + rect.width;
  double const bottom = rect.y + rect.height;
  // Without a new sub-path cairo would draw a line from the current point to the first arc. The
  // arcs run clockwise from the top right, and cairo joins them with the straight sides.
  cairo_new_sub_path(cr);
  cairo_arc(cr, right - r, top + r, r, -M_PI / 2, 0);
  cairo_arc(cr, right - r, bottom - r, r, 0, M_PI / 2);
  cairo_arc(cr, left + r, bottom - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, left + r, top + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// ---- View

View::View(Rect frame) : frame_(frame) {}

View::~View() {
  // A child can outlive this view through another shared pointer; its back pointer must not lead
  // to a destroyed parent.
  for (auto const& child : subviews_) child->superview_ = nullptr;
}

void View::setFrame(Rect const& frame) {
  frame_ = frame;
  setNeedsDisplay();
}

void View::addSubview(std::shared_ptr<View> view) {
  if (!view) return;
  // Leaving the old parent first keeps a view in one list only. Adding a present child again moves
  // it to the end, which is on top.
  view->removeFromSuperview();
  view->superview_ = this;
  subviews_.push_back(std::move(view));
  setNeedsDisplay();
}

void View::removeFromSuperview() {
  View* const parent = superview_;
  if (parent == nullptr) return;
  auto& siblings = parent->subviews_;
  auto const it = std::find_if(siblings.begin(), siblings.end(), [this](auto const& v) { return v.get() == this; });
  superview_ = nullptr;
  if (it == siblings.end()) return;
  std::shared_ptr<View> const keep = std::move(*it);  // lives until the parent is told
  siblings.erase(it);
  // The request goes through the parent, since this view no longer has a path to the window.
  parent->setNeedsDisplay();
}

void View::removeAllSubviews() {
  // The moved list keeps the children alive until the function ends, so their destructors run
  // after this view is already consistent.
  std::vector<std::shared_ptr<View>> const removed = std::move(subviews_);
  subviews_.clear();
  for (auto const& child : removed) child->superview_ = nullptr;
  setNeedsDisplay();
}

ViewWindow* View::window() const {
  View const* top = this;
  while (top->superview_ != nullptr) top = top->superview_;
  return top->window_;
}

void View::setNeedsDisplay() {
  if (ViewWindow* const w = window()) w->setNeedsDisplay();
}

void View::draw(cairo_t* cr) {
  Rect const b = bounds();
  if (backgroundColor) {
    addRoundedRect(cr, b, cornerRadius);
    setSourceColor(cr, *backgroundColor);
    cairo_fill(cr);
  }
  if (borderColor && borderWidth > 0) {
    // The border lies inside the bounds, as a layer's does.
    double const inset = borderWidth / 2;
    // The stroke reaches half its width to either side of the path. A border of 2 on a 100 by 50
    // view runs along a 98 by 48 rectangle at (1, 1), and its outer edge meets the bounds.
    addRoundedRect(cr, {inset, inset, b.width - borderWidth, b.height - borderWidth},
                   std::max(cornerRadius - inset, 0.0));
    cairo_set_line_width(cr, borderWidth);
    setSourceColor(cr, *borderColor);
    cairo_stroke(cr);
  }
}

void View::drawTree(cairo_t* cr) {
  // Keeps a clip set by draw(), such as a label's, from reaching the subviews.
  cairo_save(cr);
  draw(cr);
  cairo_restore(cr);
  Point const origin = contentOrigin();
  // Iterating over a copy keeps the loop valid and the children alive if drawing changes the list.
  for (auto const& child : std::vector<std::shared_ptr<View>>(subviews_)) {
    cairo_save(cr);
    cairo_translate(cr, child->frame_.x + origin.x, child->frame_.y + origin.y);
    child->drawTree(cr);
    cairo_restore(cr);
  }
}

View* View::hitTest(Point point) {
  if (!frame_.contains(point)) return nullptr;
  Point const origin = contentOrigin();
  Point const local{point.x - frame_.x - origin.x, point.y - frame_.y - origin.y};
  // Later subviews are drawn on top, so they are tried first.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    if (View* const hit = (*it)->hitTest(local)) return hit;
  }
  return this;
}

// Climbs to the root, adding frames and content origins. With a document at (0, 0) in a scroll
// view at (10, 20) that is scrolled by 30 and is the root, the document's point (5, 40) becomes
// (15, 30).
Point View::convertToWindow(Point point) const {
  View const* view = this;
  while (view != nullptr) {
    point.x += view->frame_.x;
    point.y += view->frame_.y;
    if (view->superview_ != nullptr) {
      Point const origin = view->superview_->contentOrigin();
      point.x += origin.x;
      point.y += origin.y;
    }
    view = view->superview_;
  }
  return point;
}

Point View::convertFromWindow(Point point) const {
  // The conversion is a pure shift, so the converted origin is all that must be subtracted.
  Point const origin = convertToWindow({0, 0});
  return {point.x - origin.x, point.y - origin.y};
}

// ---- Label

Label::Label(Rect frame, std::string text, TextStyle style) : View(frame), text_(std::move(text)), style_(std::move(style)) {}

void Label::setText(std::string text) {
  text_ = std::move(text);
  setNeedsDisplay();
}

void Label::setStyle(TextStyle style) {
  style_ = std::move(style);
  setNeedsDisplay();
}

void Label::draw(cairo_t* cr) {
  View::draw(cr);
  // A text field keeps two units free on each side of its text.
  constexpr double kPadding = 2;
  Rect const b = bounds();
  cairo_rectangle(cr, 0, 0, b.width, b.height);
  cairo_clip(cr);
  drawText(cr, text_, style_, {kPadding, 0, b.width - 2 * kPadding, b.height});
}

// ---- Button

Button::Button(Rect frame) : View(frame) {}

void Button::setTitle(std::string title) {
  title_ = std::move(title);
  setNeedsDisplay();
}

void Button::setEnabled(bool enabled) {
  enabled_ = enabled;
  // Dropping the highlight also cancels a press in progress: mouseUp() clicks only when the button
  // was highlighted.
  if (!enabled_) highlighted_ = false;
  setNeedsDisplay();
}

void Button::performClick() {
  if (!enabled_ || !action_) return;
  Action const action = action_;  // the action may remove this button
  action(*this);
}

void Button::mouseDown(Point) {
  if (!enabled_) return;
  highlighted_ = true;
  setNeedsDisplay();
}

void Button::mouseDragged(Point point) {
  if (!enabled_) return;
  bool const inside = bounds().contains(point);
  if (inside == highlighted_) return;
  highlighted_ = inside;
  setNeedsDisplay();
}

void Button::mouseUp(Point point) {
  // The state is cleared before the click because the action may remove this button.
  bool const wasHighlighted = highlighted_;
  highlighted_ = false;
  setNeedsDisplay();
  if (wasHighlighted && bounds().contains(point)) performClick();
}

// ---- ScrollView

namespace {
constexpr double kScrollerInset = 2;
constexpr double kKnobWidth = 6;
constexpr double kKnobMinHeight = 20;
constexpr double kScrollerGrip = 12;  // width along the right edge that takes presses
}  // namespace

ScrollView::ScrollView(Rect frame) : View(frame) { addTrackingArea(); }

void ScrollView::setDocumentView(std::shared_ptr<View> view) {
  removeAllSubviews();
  document_ = view;
  addSubview(std::move(view));
  // The old offset is clamped to the new document's range. A null view leaves no document, and the
  // offset returns to 0.
  scrollTo(offsetY_);
}

double ScrollView::maxOffsetY() const {
  if (!document_) return 0;
  return std::max(document_->frame().height - frame().height, 0.0);
}

void ScrollView::scrollTo(double y) {
  // A document 500 high in a view 200 high allows offsets from 0 to 300; NaN or infinity goes to
  // 0.
  double const clamped = std::isfinite(y) ? std::clamp(y, 0.0, maxOffsetY()) : 0.0;
  if (clamped == offsetY_) return;
  offsetY_ = clamped;
  setNeedsDisplay();
}

void ScrollView::drawTree(cairo_t* cr) {
  Rect const b = bounds();
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, b.width, b.height);
  cairo_clip(cr);
  View::drawTree(cr);
  // Drawn after the tree and in the view's own coordinates, so the knob lies over the document and
  // does not scroll with it.
  if (scrollerShown()) {
    addRoundedRect(cr, knobFrame(), kKnobWidth / 2);
    setSourceColor(cr, {1, 1, 1, 0.35});
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

bool ScrollView::scrollWheel(double deltaY) {
  if (maxOffsetY() <= 0) return false;
  scrollTo(offsetY_ + deltaY);
  // The wheel is consumed even at either end of the range, so it does not pass to the superview
  // there.
  return true;
}

void ScrollView::mouseEntered() {
  pointerInside_ = true;
  setNeedsDisplay();
}

void ScrollView::mouseExited() {
  pointerInside_ = false;
  setNeedsDisplay();
}

Rect ScrollView::knobFrame() const {
  double const maxOffset = maxOffsetY();
  if (maxOffset <= 0) return {};
  Rect const b = bounds();
  double const track = b.height - 2 * kScrollerInset;
  // The knob takes the visible share of the track. A view 204 high over a document of 816 has a
  // track of 200 and a knob of 50; at offset 306 of 612 its top is at 77.
  double const knob = std::min(track, std::max(track * b.height / document_->frame().height, kKnobMinHeight));
  double const y = kScrollerInset + (track - knob) * offsetY_ / maxOffset;
  return {b.width - kScrollerInset - kKnobWidth - 1, y, kKnobWidth, knob};
}

bool ScrollView::acceptsPress(Point point) const {
  return scrollerShown() && point.x >= bounds().width - kScrollerGrip;
}

void ScrollView::mouseDown(Point point) {
  Rect const knob = knobFrame();
  // Only the height of the press counts, as the test uses the knob's own x. A press off the knob
  // grabs it by the middle, so it jumps there.
  grabY_ = knob.contains({knob.x, point.y}) ? point.y - knob.y : knob.height / 2;
  mouseDragged(point);
}

void ScrollView::mouseDragged(Point point) {
  Rect const knob = knobFrame();
  // Here the track is the knob's free travel, and the sum reverses knobFrame(): with travel 150
  // and grab 25, a pointer at 102 gives half of 612, offset 306. Zero travel would divide by zero.
  double const track = bounds().height - 2 * kScrollerInset - knob.height;
  if (track <= 0) return;
  scrollTo((point.y - grabY_ - kScrollerInset) / track * maxOffsetY());
}

}  // namespace velto::platform
