// The application's one window and its web view, kept in the app's managed state so that
// commands can answer questions about it. Every call must happen on the main thread.
#pragma once

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace lunaro::shell {

struct Size {
  int width = 0;
  int height = 0;
};

struct Position {
  int x = 0;
  int y = 0;
};

class MainWindow {
 public:
  MainWindow(std::string label, GtkWindow* window, WebKitWebView* view)
      : label_(std::move(label)), window_(window), view_(view) {}

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

  std::string title() const;
  std::string url() const;  // the main frame's current URI
  // Sizes and positions in logical pixels; multiply by scale_factor() for physical ones.
  Size inner_size() const;
  Size outer_size() const;  // including the window manager's frame when it is known
  Position inner_position() const;
  Position outer_position() const;
  int scale_factor() const;
  bool is_maximized() const;
  bool is_minimized() const;
  bool is_fullscreen() const;
  bool is_focused() const;
  bool is_visible() const;
  bool is_decorated() const;
  bool is_resizable() const;

 private:
  std::string label_;
  GtkWindow* window_;
  WebKitWebView* view_;
};

}  // namespace lunaro::shell
