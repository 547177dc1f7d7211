#include "shell/rendering.h"

#include <epoxy/gl.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "shell/automation.h"
#include "shell/handles.h"

namespace lunaro::shell {

namespace {

// The renderer string of a GL context on `window`; empty when there is no usable OpenGL.
std::string gl_renderer(GtkWidget* window) {
  gtk_widget_realize(window);
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!gdk_window) return {};
  GErrorSlot error;
  GObjectPtr<GdkGLContext> context(gdk_window_create_gl_context(gdk_window, error.out()));
  std::string renderer;
  if (context && gdk_gl_context_realize(context.get(), error.out())) {
    gdk_gl_context_make_current(context.get());
    if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) renderer = text;
    gdk_gl_context_clear_current();
  }
  return renderer;
}

// A GPU that OpenGL could use shows as a DRM render node; without one every renderer is the
// CPU's, and asking for a GL context would only load Mesa's LLVM compiler into this process.
bool has_render_node() {
  GDirPtr dir(g_dir_open("/dev/dri", 0, nullptr));
  if (!dir) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir.get())) {
    if (g_str_has_prefix(name, "renderD")) found = true;
  }
  return found;
}

}  // namespace

bool is_software_renderer(const std::string& renderer) {
  static constexpr std::array<std::string_view, 4> kSoftware = {"llvmpipe", "softpipe", "swrast", "Software Rasterizer"};
  for (std::string_view name : kSoftware) {
    if (renderer.find(name) != std::string::npos) return true;
  }
  return false;
}

void choose_acceleration(GtkWidget* window, WebKitWebView* view) {
  const char* forced = std::getenv("LUNARO_ACCELERATION");
  std::string_view choice = forced ? forced : "";
  if (choice == "default") return;
  // WebKitWebDriver's screenshots wait for a composited frame that never comes when
  // compositing is off, so the driven test build keeps WebKit's default unless told
  // ("auto" times it as the program chooses).
  if (choice.empty() && automation_allowed()) return;
  bool never = choice == "never";
  if (!never) never = !has_render_node();
  if (!never) {
    std::string renderer = gl_renderer(window);
    never = renderer.empty() || is_software_renderer(renderer);
  }
  if (never) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

}  // namespace lunaro::shell
