#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/view.h"

typedef struct _cairo cairo_t;

namespace velto::platform {

// A window's content: one view tree of a fixed content size, the routing of
// pointer events into it (tracking areas, presses, the wheel) and its drawing.
// This base class keeps no window on screen, so a program can run, be clicked
// through by tests and render its content without a display; the on-screen
// window overrides the window-system hooks.
class ViewWindow {
 public:
  explicit ViewWindow(Size contentSize);
  virtual ~ViewWindow();
  ViewWindow(ViewWindow const&) = delete;
  ViewWindow& operator=(ViewWindow const&) = delete;

  // The content view fills the content size.
  void setContentView(std::shared_ptr<View> view);
  View* contentView() const { return content_.get(); }
  Size contentSize() const { return size_; }
  // Changes the content size; the window's top edge stays where it is.
  void setContentSize(Size size);

  // Pointer events in content coordinates. A press that no view takes returns
  // false: it landed on the window's background.
  void pointerMoved(Point point);
  void pointerLeft();
  bool pointerPressed(Point point);
  void pointerReleased(Point point);
  void wheel(Point point, double deltaY);
  // The tool tip of the innermost view under the pointer that has one.
  std::string toolTip() const;

  // Draws the content at one pixel per unit.
  void render(cairo_t* cr) const;
  // The content as PNG bytes; empty when cairo could not make them.
  std::string renderPng() const;

  // Window-system side.
  virtual void setTitle(std::string const&) {}
  virtual void present() {}
  virtual void setNeedsDisplay() {}

 protected:
  virtual void contentSizeChanged() {}
  virtual void toolTipChanged() {}

 private:
  std::vector<std::shared_ptr<View>> trackingChain(Point point) const;

  Size size_;
  std::shared_ptr<View> content_;
  std::vector<std::weak_ptr<View>> entered_;  // views whose tracking area holds the pointer
  std::shared_ptr<View> pressed_;              // the view that took the press until its release
  Point pressOrigin_;                          // its top left in the window when pressed
  Point pointer_{-1, -1};
  bool pointerKnown_ = false;
};

}  // namespace velto::platform
