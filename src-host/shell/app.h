// The shell's application: a builder that takes plugins and a set-up step, the application
// built from it (GTK started, plugins initialised), and the event loop with the one window.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "assets.h"
#include "shell/plugin.h"
#include "shell/result.h"

namespace lunaro::shell {

struct WindowSettings {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
};

// Everything the shell needs from the compiled-in context.
struct ShellSettings {
  std::string identifier;         // names the website-data and cache folders
  std::string scheme;             // "lunaro"
  std::string page_origin;        // "lunaro://localhost"
  std::string start_url;          // what the window opens
  WindowSettings window;
  const assets::AssetTable* assets = nullptr;
  std::span<const unsigned char> window_icon_rgba;  // 32 x 32 x 4 bytes
};

class App;

class Builder {
 public:
  Builder& plugin(Plugin p);
  Builder& setup(SetupStep step);

  // Starts GTK, registers the core groups then the plugins, and runs every plugin's set-up
  // step in that order.
  Result<std::unique_ptr<App>> build(ShellSettings settings);

 private:
  std::vector<Plugin> plugins_;
  SetupStep setup_;
};

class App {
 public:
  ~App();
  // Runs the event loop: its first turn opens the window, then runs the set-up step.
  // Returns when the window has closed. Fatal failures end the process with status 101.
  void run();

  AppHandle& handle() { return handle_; }

 private:
  friend class Builder;
  App() = default;
  struct Window;
  void open_window();

  ShellSettings settings_;
  std::vector<Plugin> plugins_;
  SetupStep setup_;
  AppHandle handle_;
  InvokeSink sink_;
  std::unique_ptr<Window> window_;
};

// Routes GLib, GTK and WebKit log messages of this process nowhere: the host has no logger.
void discard_log_messages();

// Writes `message` and a newline to standard error and ends the process with status 101.
[[noreturn]] void fatal(const std::string& message);

}  // namespace lunaro::shell
