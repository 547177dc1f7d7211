/*
 * Builds the command groups that the shell itself brings, each as a Plugin whose handler compares
 * the command name with the ones it knows. A handler returns true once it has answered through the
 * responder, be it with a value or a refusal, and false, leaving the responder untouched, for a
 * name it does not know. Commands that are known but not offered are therefore refused by name
 * instead of being passed over. The groups keep no state of their own; the window and webview
 * groups look up the main window on every call.
 */
#include "shell/core/core_plugins.h"

#include <glib.h>

#include "lunaro/config.h"
#include "shell/args.h"
#include "shell/handles.h"
#include "shell/window.h"

namespace lunaro::shell {
namespace {

using json = nlohmann::json;

void not_supported(Invoke& invoke) {
  invoke.responder->reject("command " + invoke.command + " is not supported by this shell");
}

// A group whose granted commands exist but that this shell does not offer.
Plugin unsupported_group(std::string name, std::vector<std::string> commands) {
  // The handler owns the command list, because it runs long after this function has returned.
  return Plugin{std::move(name), [commands = std::move(commands)](Invoke& invoke) {
                  if (std::find(commands.begin(), commands.end(), invoke.command) == commands.end()) return false;
                  not_supported(invoke);
                  return true;
                }, {}, {}, {}, {}};
}

// An empty result means the refusal has already been sent: the caller must stop and return true
// without answering again.
std::optional<std::string> path_arg(Invoke& invoke) {
  auto path = Args(invoke.command, invoke.args).text("path");
  if (!path) {
    invoke.responder->reject(path.error());
    return std::nullopt;
  }
  return std::move(*path);
}

Plugin path_group() {
  return Plugin{"path", [](Invoke& invoke) {
                  const std::string& c = invoke.command;
                  if (c == "join") {
                    auto parts = Args(c, invoke.args).texts("paths");
                    if (!parts) {
                      invoke.responder->reject(parts.error());
                      return true;
                    }
                    // The array only borrows the strings' buffers, so `parts` must stay alive and
                    // unchanged until the path is built. GLib finds the end by the closing null
                    // pointer.
                    std::vector<const gchar*> argv;
                    for (const auto& p : *parts) argv.push_back(p.c_str());
                    argv.push_back(nullptr);
                    // GLib puts exactly one separator between neighbouring parts, so "a/" and "/b"
                    // give "a/b"; a later part with a leading slash does not start the path
                    // afresh.
                    invoke.responder->resolve(take_text(g_build_filenamev(const_cast<gchar**>(argv.data()))));
                  } else if (c == "dirname" || c == "basename" || c == "extname" || c == "is_absolute" ||
                             c == "normalize") {
                    auto path = path_arg(invoke);
                    if (!path) return true;
                    if (c == "dirname") {
                      invoke.responder->resolve(take_text(g_path_get_dirname(path->c_str())));
                    } else if (c == "basename") {
                      invoke.responder->resolve(take_text(g_path_get_basename(path->c_str())));
                    } else if (c == "is_absolute") {
                      invoke.responder->resolve(static_cast<bool>(g_path_is_absolute(path->c_str())));
                    } else if (c == "normalize") {
                      // Works on the text alone, without following symbolic links or needing the
                      // file to exist. The result is always absolute, as a relative path is taken
                      // from "/": "a/../b" becomes "/b".
                      invoke.responder->resolve(take_text(g_canonicalize_filename(path->c_str(), "/")));
                    } else {
                      std::string base = take_text(g_path_get_basename(path->c_str()));
                      // Only the last component is searched, so a dot in a folder name does not
                      // count. "x/archive.tar.gz" gives "gz"; "Makefile" and ".profile", whose
                      // only dot is at position 0, give an empty text, and so does "name.".
                      auto dot = base.rfind('.');
                      invoke.responder->resolve(dot == std::string::npos || dot == 0 ? "" : base.substr(dot + 1));
                    }
                  } else if (c == "resolve_directory" || c == "resolve") {
                    not_supported(invoke);
                  } else {
                    return false;
                  }
                  return true;
                }, {}, {}, {}, {}};
}

Plugin window_group() {
  return Plugin{"window", [](Invoke& invoke) {
                  // Looked up anew for each command and null while there is no main window; the
                  // branches below must cope with that.
                  auto window = invoke.app ? invoke.app->state<MainWindow>() : nullptr;
                  const std::string& c = invoke.command;
                  static const std::vector<std::string> kOther = {
                      "available_monitors", "current_monitor", "primary_monitor", "monitor_from_point",
                      "cursor_position", "is_maximizable", "is_minimizable", "is_closable", "is_enabled",
                      "is_always_on_top", "is_always_on_bottom", "is_on_all_workspaces", "theme"};
                  // Sizes and positions are multiplied by the window's scale factor before they
                  // are sent: at scale 2, a size of 800 x 600 is answered as 1600 x 1200.
                  auto size = [](Size s, int scale) { return json{{"width", s.width * scale}, {"height", s.height * scale}}; };
                  auto pos = [](Position p, int scale) { return json{{"x", p.x * scale}, {"y", p.y * scale}}; };
                  json answer;
                  if (c == "get_all_windows") {
                    // Needs no open window: without one the list still holds the label "main".
                    answer = json::array({window ? window->label() : std::string("main")});
                  } else if (std::find(kOther.begin(), kOther.end(), c) != kOther.end()) {
                    not_supported(invoke);
                    return true;
                  } else if (c != "title" && c != "scale_factor" && c != "inner_size" && c != "outer_size" &&
                             c != "inner_position" && c != "outer_position" && c != "is_maximized" &&
                             c != "is_minimized" && c != "is_fullscreen" && c != "is_focused" && c != "is_visible" &&
                             c != "is_decorated" && c != "is_resizable" && c != "internal_toggle_maximize") {
                    // Unknown names have to be sorted out before the check for a missing window;
                    // otherwise a command that is not in this group would be refused with "the
                    // window is not open" instead of returning false.
                    return false;
                  } else if (!window) {
                    invoke.responder->reject("the window is not open");
                    return true;
                  } else {
                    // From here the command is one of those listed in the condition above and the
                    // window exists. The names are mutually exclusive, so just one of these tests
                    // matches. A name added to that condition without a test here would be
                    // answered with null.
                    int scale = window->scale_factor();
                    if (c == "title") answer = window->title();
                    if (c == "scale_factor") answer = scale;
                    if (c == "inner_size") answer = size(window->inner_size(), scale);
                    if (c == "outer_size") answer = size(window->outer_size(), scale);
                    if (c == "inner_position") answer = pos(window->inner_position(), scale);
                    if (c == "outer_position") answer = pos(window->outer_position(), scale);
                    if (c == "is_maximized") answer = window->is_maximized();
                    if (c == "is_minimized") answer = window->is_minimized();
                    if (c == "is_fullscreen") answer = window->is_fullscreen();
                    if (c == "is_focused") answer = window->is_focused();
                    if (c == "is_visible") answer = window->is_visible();
                    if (c == "is_decorated") answer = window->is_decorated();
                    if (c == "is_resizable") answer = window->is_resizable();
                    if (c == "internal_toggle_maximize") {
                      // The title bar's double click: only for a window the user may resize.
                      if (window->is_resizable()) {
                        // Reads the current state at the time of the call, so repeated calls
                        // alternate between the two. A window that is not resizable is left as it
                        // is, and the command still succeeds.
                        if (window->is_maximized()) {
                          gtk_window_unmaximize(window->gtk_window());
                        } else {
                          gtk_window_maximize(window->gtk_window());
                        }
                      }
                      // The toggle has no result to report, so the page's promise resolves with
                      // null.
                      answer = nullptr;
                    }
                  }
                  invoke.responder->resolve(std::move(answer));
                  return true;
                }, {}, {}, {}, {}};
}

Plugin webview_group() {
  return Plugin{"webview", [](Invoke& invoke) {
                  if (invoke.command == "get_all_webviews") {
                    auto window = invoke.app ? invoke.app->state<MainWindow>() : nullptr;
                    std::string label = window ? window->label() : "main";
                    // One entry, with the same label for the web view and its window, since the
                    // two share it: [{"label": "main", "windowLabel": "main"}] when no window is
                    // open.
                    invoke.responder->resolve(json::array({{{"label", label}, {"windowLabel", label}}}));
                    return true;
                  }
                  if (invoke.command == "webview_position" || invoke.command == "webview_size" ||
                      invoke.command == "internal_toggle_devtools") {
                    // Returning true after the refusal marks the command as handled; false is kept
                    // for names that this group does not know.
                    not_supported(invoke);
                    return true;
                  }
                  return false;
                }, {}, {}, {}, {}};
}

Plugin app_group() {
  return Plugin{"app", [](Invoke& invoke) {
                  const std::string& c = invoke.command;
                  if (c == "name") {
                    // This answer and the two below come from compiled-in constants, so they work
                    // without a window or any application state.
                    invoke.responder->resolve(std::string(config::kProductName));
                  } else if (c == "version") {
                    invoke.responder->resolve(std::string(config::kVersion));
                  } else if (c == "identifier") {
                    invoke.responder->resolve(std::string(config::kIdentifier));
                  } else if (c == "bundle_type" || c == "shell_version" || c == "default_window_icon" ||
                             c == "register_listener" || c == "remove_listener") {
                    not_supported(invoke);
                  } else {
                    return false;
                  }
                  return true;
                }, {}, {}, {}, {}};
}

}  // namespace

// Builds a fresh set on each call, in the order in which the groups are to be registered. A
// command moved from an unsupported group to a real handler must leave the list here, or its group
// would go on refusing it.
std::vector<Plugin> core_plugins() {
  return {
      path_group(),
      unsupported_group("event", {"emit", "emit_to", "listen", "unlisten"}),
      window_group(),
      webview_group(),
      app_group(),
      unsupported_group("resources", {"close"}),
      unsupported_group("image", {"new", "from_bytes", "from_path", "rgba", "size"}),
      unsupported_group("menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                                 "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                                 "is_enabled", "set_enabled", "set_accelerator", "is_checked", "set_checked",
                                 "set_icon", "set_as_windows_menu", "set_as_help_menu"}),
  };
}

}  // namespace lunaro::shell
