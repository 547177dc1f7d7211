/*
 * Answers questions about the window by asking GTK, GDK or WebKit afresh on each call, so no
 * answer is cached and none can go stale. What the widget API does not offer, such as the frame or
 * the minimised state, comes from the underlying GdkWindow. That exists only once the widget is
 * realised, so the helpers turn its absence into an empty optional or a zero state, and the
 * getters fall back to plainer answers.
 */
#include "shell/window.h"

#include <optional>

namespace lunaro::shell {

namespace {

GdkWindow* gdk_window_of(GtkWindow* window) { return gtk_widget_get_window(GTK_WIDGET(window)); }

// The window with the window manager's frame, when the window is realised.
std::optional<GdkRectangle> frame_of(GtkWindow* window) {
  GdkWindow* w = gdk_window_of(window);
  if (!w) return std::nullopt;
  GdkRectangle r;
  gdk_window_get_frame_extents(w, &r);
  return r;
}

GdkWindowState state_of(GtkWindow* window) {
  GdkWindow* w = gdk_window_of(window);
  return w ? gdk_window_get_state(w) : static_cast<GdkWindowState>(0);
}

}  // namespace

std::string MainWindow::title() const {
  // GTK returns null when no title was set, and a std::string must not be built from null.
  const char* t = gtk_window_get_title(window_);
  return t ? t : "";
}

std::string MainWindow::url() const {
  const char* u = webkit_web_view_get_uri(view_);
  return u ? u : "";
}

Size MainWindow::inner_size() const {
  Size s;
  gtk_window_get_size(window_, &s.width, &s.height);
  return s;
}

Size MainWindow::outer_size() const {
  // Without a frame the outer size equals the inner size.
  if (auto r = frame_of(window_)) return {r->width, r->height};
  return inner_size();
}

Position MainWindow::inner_position() const {
  // Stays at 0,0 until the window is realised.
  Position p;
  if (GdkWindow* w = gdk_window_of(window_)) gdk_window_get_origin(w, &p.x, &p.y);
  return p;
}

Position MainWindow::outer_position() const {
  if (auto r = frame_of(window_)) return {r->x, r->y};
  return inner_position();
}

int MainWindow::scale_factor() const { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

bool MainWindow::is_maximized() const { return gtk_window_is_maximized(window_); }

bool MainWindow::is_minimized() const { return state_of(window_) & GDK_WINDOW_STATE_ICONIFIED; }

bool MainWindow::is_fullscreen() const { return state_of(window_) & GDK_WINDOW_STATE_FULLSCREEN; }

bool MainWindow::is_focused() const { return gtk_window_is_active(window_); }

bool MainWindow::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

bool MainWindow::is_decorated() const { return gtk_window_get_decorated(window_); }

bool MainWindow::is_resizable() const { return gtk_window_get_resizable(window_); }

}  // namespace lunaro::shell
