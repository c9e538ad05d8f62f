#include "platform/screen_window.h"

#include <gtk/gtk.h>

#include <cmath>

namespace velto::platform {
namespace {

constexpr double kWheelStep = 40;  // view units per wheel notch

class GtkViewWindow : public ViewWindow {
 public:
  GtkViewWindow(Size contentSize, std::function<void()> onClose)
      : ViewWindow(contentSize), onClose_(std::move(onClose)) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    // The window's top left corner stays put when the content size changes.
    gtk_window_set_gravity(GTK_WINDOW(window_), GDK_GRAVITY_NORTH_WEST);
    area_ = gtk_drawing_area_new();
    applySize();
    gtk_widget_add_events(area_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                     GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_LEAVE_NOTIFY_MASK);
    gtk_container_add(GTK_CONTAINER(window_), area_);
    g_signal_connect(area_, "draw", G_CALLBACK(onDraw), this);
    g_signal_connect(area_, "motion-notify-event", G_CALLBACK(onMotion), this);
    g_signal_connect(area_, "leave-notify-event", G_CALLBACK(onLeave), this);
    g_signal_connect(area_, "button-press-event", G_CALLBACK(onPress), this);
    g_signal_connect(area_, "button-release-event", G_CALLBACK(onRelease), this);
    g_signal_connect(area_, "scroll-event", G_CALLBACK(onScroll), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  }

  ~GtkViewWindow() override {
    GtkWidget* const window = window_;
    window_ = nullptr;
    area_ = nullptr;
    gtk_widget_destroy(window);
  }

  GtkWindow* gtkWindow() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }

  void setTitle(std::string const& title) override {
    if (window_ != nullptr) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  }

  void present() override {
    if (window_ == nullptr) return;
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  void setNeedsDisplay() override {
    if (area_ != nullptr) gtk_widget_queue_draw(area_);
  }

 protected:
  void contentSizeChanged() override { applySize(); }

  void toolTipChanged() override {
    if (area_ == nullptr) return;
    std::string const tip = toolTip();
    gtk_widget_set_tooltip_text(area_, tip.empty() ? nullptr : tip.c_str());
  }

 private:
  void applySize() {
    if (area_ == nullptr) return;
    Size const size = contentSize();
    gtk_widget_set_size_request(area_, static_cast<int>(std::lround(size.width)),
                                static_cast<int>(std::lround(size.height)));
  }

  static gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer self) {
    static_cast<GtkViewWindow*>(self)->render(cr);
    return TRUE;
  }

  static gboolean onMotion(GtkWidget*, GdkEventMotion* event, gpointer self) {
    static_cast<GtkViewWindow*>(self)->pointerMoved({event->x, event->y});
    return TRUE;
  }

  static gboolean onLeave(GtkWidget*, GdkEventCrossing*, gpointer self) {
    static_cast<GtkViewWindow*>(self)->pointerLeft();
    return FALSE;
  }

  static gboolean onPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* const self = static_cast<GtkViewWindow*>(data);
    if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return TRUE;
    if (!self->pointerPressed({event->x, event->y}) && self->window_ != nullptr) {
      // The background moves the window.
      gtk_window_begin_move_drag(GTK_WINDOW(self->window_), static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    }
    return TRUE;
  }

  static gboolean onRelease(GtkWidget*, GdkEventButton* event, gpointer self) {
    if (event->button == 1) static_cast<GtkViewWindow*>(self)->pointerReleased({event->x, event->y});
    return TRUE;
  }

  static gboolean onScroll(GtkWidget*, GdkEventScroll* event, gpointer self) {
    double deltaY = 0;
    if (event->direction == GDK_SCROLL_SMOOTH) {
      double deltaX = 0;
      gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), &deltaX, &deltaY);
    } else if (event->direction == GDK_SCROLL_UP) {
      deltaY = -1;
    } else if (event->direction == GDK_SCROLL_DOWN) {
      deltaY = 1;
    }
    if (deltaY != 0) static_cast<GtkViewWindow*>(self)->wheel({event->x, event->y}, deltaY * kWheelStep);
    return TRUE;
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* const window = static_cast<GtkViewWindow*>(self);
    if (window->onClose_) window->onClose_();
    return TRUE;  // the window goes with this object
  }

  std::function<void()> onClose_;
  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
};

}  // namespace

bool openDisplay() {
  // The process locale stays as the program set it: every text here is UTF-8,
  // and numbers are read and written independent of the locale anyway.
  gtk_disable_setlocale();
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

std::unique_ptr<ViewWindow> makeScreenWindow(Size contentSize, std::function<void()> onClose) {
  return std::make_unique<GtkViewWindow>(contentSize, std::move(onClose));
}

bool askOnScreen(ViewWindow& parent, std::string const& message, std::string const& detail, std::string const& confirm,
                 std::string const& cancel) {
  auto* const screen = dynamic_cast<GtkViewWindow*>(&parent);
  if (screen == nullptr || screen->gtkWindow() == nullptr) return false;
  GtkWidget* dialog = gtk_message_dialog_new(screen->gtkWindow(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), confirm.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gint const response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_ACCEPT;
}

}  // namespace velto::platform
