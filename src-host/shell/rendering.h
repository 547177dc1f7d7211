// How the web view paints: with the GPU where the display has one, on the CPU otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace lunaro::shell {

// True for OpenGL drawn by the CPU (Mesa's llvmpipe, softpipe, swrast), as on a virtual
// display or a machine without a GPU driver.
bool is_software_renderer(const std::string& renderer);

// Sets the view's hardware-acceleration policy from what `window`'s display offers: never
// when there is no GPU render node, no OpenGL, or OpenGL drawn by the CPU; WebKit's default
// otherwise. Compositing on a
// software renderer keeps Mesa's LLVM compiler and its buffers in the web process (about
// 90 MiB) and paints no faster than WebKit's own CPU painting. LUNARO_ACCELERATION=never or
// =default overrides the choice (for measuring both); the test build driven by
// WebKitWebDriver keeps the default unless overridden (=auto chooses as above). Realizes
// `window`.
void choose_acceleration(GtkWidget* window, WebKitWebView* view);

}  // namespace lunaro::shell
