#include "platform/view_window.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace velto::platform {
namespace {

bool holds(std::vector<std::shared_ptr<View>> const& views, View const* view) {
  return std::any_of(views.begin(), views.end(), [view](auto const& v) { return v.get() == view; });
}

cairo_status_t appendBytes(void* closure, unsigned char const* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<char const*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

ViewWindow::ViewWindow(Size contentSize) : size_(contentSize) {}

ViewWindow::~ViewWindow() {
  if (content_) content_->window_ = nullptr;
}

void ViewWindow::setContentView(std::shared_ptr<View> view) {
  if (content_) content_->window_ = nullptr;
  content_ = std::move(view);
  entered_.clear();
  pressed_.reset();
  if (content_) {
    content_->removeFromSuperview();
    content_->window_ = this;
    content_->setFrame({0, 0, size_.width, size_.height});
  }
  setNeedsDisplay();
}

void ViewWindow::setContentSize(Size size) {
  size_ = size;
  if (content_) content_->setFrame({0, 0, size_.width, size_.height});
  contentSizeChanged();
  setNeedsDisplay();
}

std::vector<std::shared_ptr<View>> ViewWindow::trackingChain(Point point) const {
  std::vector<std::shared_ptr<View>> chain;
  if (!content_) return chain;
  for (View* view = content_->hitTest(point); view != nullptr; view = view->superview()) {
    if (view->tracksPointer()) chain.push_back(view->shared_from_this());
  }
  return chain;
}

void ViewWindow::pointerMoved(Point point) {
  std::string const oldTip = toolTip();
  pointer_ = point;
  pointerKnown_ = true;
  std::vector<std::shared_ptr<View>> const chain = trackingChain(point);
  std::vector<std::weak_ptr<View>> const before = std::move(entered_);
  entered_.clear();
  for (auto const& weak : before) {
    std::shared_ptr<View> const view = weak.lock();
    // A view taken out of the window meanwhile simply loses its pointer state.
    if (view && !holds(chain, view.get()) && view->window() == this) view->mouseExited();
  }
  for (auto const& view : chain) {
    bool const wasInside = std::any_of(before.begin(), before.end(),
                                       [&view](auto const& weak) { return weak.lock() == view; });
    if (!wasInside) view->mouseEntered();
    entered_.push_back(view);
  }
  if (pressed_) pressed_->mouseDragged({point.x - pressOrigin_.x, point.y - pressOrigin_.y});
  if (toolTip() != oldTip) toolTipChanged();
}

void ViewWindow::pointerLeft() {
  std::string const oldTip = toolTip();
  pointerKnown_ = false;
  std::vector<std::weak_ptr<View>> const before = std::move(entered_);
  entered_.clear();
  for (auto const& weak : before) {
    if (std::shared_ptr<View> const view = weak.lock(); view && view->window() == this) view->mouseExited();
  }
  if (!oldTip.empty()) toolTipChanged();
}

bool ViewWindow::pointerPressed(Point point) {
  pointerMoved(point);
  if (!content_) return false;
  for (View* view = content_->hitTest(point); view != nullptr; view = view->superview()) {
    Point const origin = view->convertToWindow({0, 0});
    Point const local{point.x - origin.x, point.y - origin.y};
    if (!view->acceptsPress(local)) continue;
    pressed_ = view->shared_from_this();
    pressOrigin_ = origin;
    pressed_->mouseDown(local);
    return true;
  }
  return false;
}

void ViewWindow::pointerReleased(Point point) {
  if (!pressed_) return;
  // The view keeps the geometry it had when pressed, even when the content was
  // rebuilt meanwhile.
  std::shared_ptr<View> const view = std::move(pressed_);
  pressed_.reset();
  view->mouseUp({point.x - pressOrigin_.x, point.y - pressOrigin_.y});
}

void ViewWindow::wheel(Point point, double deltaY) {
  if (!content_ || !std::isfinite(deltaY)) return;
  for (View* view = content_->hitTest(point); view != nullptr; view = view->superview()) {
    if (view->scrollWheel(deltaY)) return;
  }
}

std::string ViewWindow::toolTip() const {
  if (!content_ || !pointerKnown_) return {};
  for (View* view = content_->hitTest(pointer_); view != nullptr; view = view->superview()) {
    std::string tip = view->toolTipText();
    if (!tip.empty()) return tip;
  }
  return {};
}

void ViewWindow::render(cairo_t* cr) const {
  if (content_) content_->drawTree(cr);
}

std::string ViewWindow::renderPng() const {
  int const width = std::max(1, static_cast<int>(std::lround(size_.width)));
  int const height = std::max(1, static_cast<int>(std::lround(size_.height)));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  render(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  std::string png;
  if (cairo_surface_write_to_png_stream(surface, appendBytes, &png) != CAIRO_STATUS_SUCCESS) png.clear();
  cairo_surface_destroy(surface);
  return png;
}

}  // namespace velto::platform
