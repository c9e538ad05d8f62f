#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/view_window.h"

// The on-screen side of the view layer: one GTK 3 window whose drawing area shows
// a ViewWindow's content and forwards drawing, pointer motion, presses and the
// wheel to it.
namespace velto::platform {

// Connects to the display; false when there is none.
bool openDisplay();

// A fixed-size window of the content size with a dark look. A press that no view
// takes moves the window; closing it calls `onClose` (the window stays until the
// object goes). Needs `openDisplay` first.
std::unique_ptr<ViewWindow> makeScreenWindow(Size contentSize, std::function<void()> onClose);

// Asks an application-modal question over `parent` with a confirming and a
// cancelling button; true when the confirming one was chosen. Without a window
// on screen the answer is no.
bool askOnScreen(ViewWindow& parent, std::string const& message, std::string const& detail, std::string const& confirm,
                 std::string const& cancel);

}  // namespace velto::platform
