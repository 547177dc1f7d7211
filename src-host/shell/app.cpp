#include "shell/app.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/automation.h"
#include "shell/bridge.h"
#include "shell/rendering.h"
#include "shell/core/core_plugins.h"
#include "shell/data_dir.h"
#include "shell/downloads.h"
#include "shell/handles.h"
#include "shell/router.h"
#include "shell/scheme.h"
#include "shell/theme.h"
#include "shell/window.h"

namespace lunaro::shell {

namespace {

GLogWriterOutput discard(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }

void discard_legacy(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

}  // namespace

void discard_log_messages() {
  g_log_set_writer_func(discard, nullptr, nullptr);
  g_log_set_default_handler(discard_legacy, nullptr);
}

void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  // Pending native work (an HTTP request in flight, a worker thread) is abandoned with the process.
  _exit(101);
}

// The window and what lives exactly as long as it.
struct App::Window {
  GtkWidget* window = nullptr;  // owned by GTK as a toplevel
  WebKitWebView* view = nullptr;  // owned by the window
  GObjectPtr<WebKitWebsiteDataManager> data;
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> content;
  std::vector<unsigned char> icon_pixels;  // the pixbuf reads from here
  GObjectPtr<GdkPixbuf> icon;
};

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(ShellSettings settings) {
  // The web view's storage holds the sign-in tokens: nothing we create is for other users.
  create_owner_only();
  // The program name is the identifier, so desktops match the window to its desktop entry.
  g_set_prgname(settings.identifier.c_str());
  g_set_application_name(settings.window.title.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};
  std::unique_ptr<App> app(new App());
  app->settings_ = std::move(settings);
  app->setup_ = std::move(setup_);
  app->plugins_ = core_plugins();
  for (Plugin& p : plugins_) app->plugins_.push_back(std::move(p));
  plugins_.clear();

  for (const Plugin& p : app->plugins_) {
    if (!p.setup) continue;
    Status set_up = p.setup(app->handle_);
    if (!set_up) return Error{"plugin " + p.name + ": " + set_up.error()};
  }
  app->sink_ = make_command_router(app->plugins_, app->handle_);
  return app;
}

App::~App() = default;

void App::run() {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        auto* app = static_cast<App*>(self);
        app->open_window();
        if (app->setup_) {
          Status set_up = app->setup_(app->handle_);
          if (!set_up) fatal("Failed to setup app: " + set_up.error());
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  // Lower than the window's drawing and the web view's own messages.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer self) -> gboolean {
        auto* app = static_cast<App*>(self);
        for (const Plugin& p : app->plugins_) {
          if (!p.warm_up) continue;
          Status warmed = p.warm_up(app->handle_);
          // Ends the program as a failed set-up does.
          if (!warmed) fatal("failed to run app: plugin " + p.name + ": " + warmed.error());
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
}

void App::open_window() {
  const ShellSettings& s = settings_;
  auto w = std::make_unique<Window>();

  auto data_dir = private_dir(g_get_user_data_dir(), s.identifier);
  if (!data_dir) fatal("Failed to setup app: " + data_dir.error());
  auto cache_dir = private_dir(g_get_user_cache_dir(), s.identifier);
  if (!cache_dir) fatal("Failed to setup app: " + cache_dir.error());

  // Persistent website data, so web storage (the sign-in tokens) survives restarts.
  w->data.reset(webkit_website_data_manager_new("base-data-directory", data_dir->c_str(), "base-cache-directory",
                                                cache_dir->c_str(), nullptr));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  w->context.reset(webkit_web_context_new_with_website_data_manager(w->data.get()));
  G_GNUC_END_IGNORE_DEPRECATIONS
  register_asset_scheme(w->context.get(), *s.assets, s.scheme, s.page_origin);

  w->content.reset(webkit_user_content_manager_new());
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w->context.get(), "user-content-manager",
                                         w->content.get(), "is-controlled-by-automation", automation_allowed(), nullptr));
  if (automation_allowed()) enable_automation(w->context.get(), w->view);

  std::vector<std::string> page_scripts;
  for (const Plugin& p : plugins_) page_scripts.push_back(p.page_script);
  install_bridge(w->content.get(), w->view, s.window.label, sink_, std::move(page_scripts), [this] {
    for (const Plugin& p : plugins_) {
      if (p.new_document) p.new_document(handle_);
    }
  });
  install_downloads(w->context.get(), w->view, s.page_origin);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, s.window.title.c_str());
  gtk_window_set_default_size(window, s.window.width, s.window.height);
  GdkGeometry geometry{};
  geometry.min_width = s.window.min_width;
  geometry.min_height = s.window.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, s.window.resizable);
  if (s.window_icon_rgba.size() == 32 * 32 * 4) {
    w->icon_pixels.assign(s.window_icon_rgba.begin(), s.window_icon_rgba.end());
    w->icon.reset(gdk_pixbuf_new_from_data(w->icon_pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                           nullptr, nullptr));
    gtk_window_set_icon(window, w->icon.get());
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));

  // The page (or a driver) closing the view closes the window; the last window ends the loop.
  g_signal_connect_swapped(w->view, "close", G_CALLBACK(gtk_widget_destroy), w->window);
  g_signal_connect(w->window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  follow_desktop_theme();
  choose_acceleration(w->window, w->view);
  webkit_web_view_load_uri(w->view, s.start_url.c_str());
  gtk_widget_show_all(w->window);
  gtk_window_present(window);

  handle_.manage(std::make_shared<MainWindow>(s.window.label, window, w->view));
  window_ = std::move(w);
}

}  // namespace lunaro::shell
