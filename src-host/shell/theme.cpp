/*
 * Copies the desktop portal's colour preference into GTK's dark-theme setting. Start-up saves
 * GTK's own setting, then asks for the session bus; once that arrives, a subscription is made and
 * the current value is read. Both the read reply and later change signals end in the same
 * function, which unwraps the value and sets the property. The steps run as callbacks, so nothing
 * here blocks.
 */
#include "shell/theme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "shell/handles.h"

namespace lunaro::shell {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// Must be filled before the first portal value is applied, because applying one overwrites the GTK
// property it was read from.
gboolean g_gtk_default_dark = FALSE;  // the setting as GTK started with it

// Takes an extra reference for `inner`, so the caller keeps its own. Unwrapping repeats until a
// plain value is left: both <uint32 1> and <<uint32 1>> end as 1. A value of another type is
// ignored.
void apply(GVariant* value) {
  // Read wraps the value in one more variant than ReadOne does.
  GVariantPtr inner(g_variant_ref(value));
  while (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_VARIANT)) inner.reset(g_variant_get_variant(inner.get()));
  GtkSettings* settings = gtk_settings_get_default();
  if (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32) && settings) {
    int dark = prefer_dark_from_color_scheme(g_variant_get_uint32(inner.get()));
    // "No preference" goes back to what GTK had before the portal spoke.
    gboolean prefer_dark = dark < 0 ? g_gtk_default_dark : dark == 1;
    g_object_set(settings, "gtk-application-prefer-dark-theme", prefer_dark, nullptr);
  }
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* raw = nullptr;
  // "&s" borrows the strings from `parameters`, while "v" hands out a new reference, which `value`
  // then releases.
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &raw);
  GVariantPtr value(raw);
  // The signal reports changes of every portal setting, so others are filtered out here.
  if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) apply(value.get());
}

void call_read(GDBusConnection* bus, const char* method);

// `method` is the name that was called, passed along as user data. The fallback fires only for
// "ReadOne", so a failing "Read" ends the chain instead of looping.
void on_read(GObject* source, GAsyncResult* result, gpointer method) {
  auto* bus = G_DBUS_CONNECTION(source);
  GErrorSlot error;
  GVariantPtr reply(g_dbus_connection_call_finish(bus, result, error.out()));
  if (!reply) {
    // Older portals lack ReadOne; anything else means no portal, and GTK keeps its default.
    if (g_strcmp0(static_cast<const char*>(method), "ReadOne") == 0 &&
        error.matches(G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
      call_read(bus, "Read");
    }
    return;
  }
  apply(GVariantPtr(g_variant_get_child_value(reply.get(), 0)).get());
}

// `method` must be a string that outlives the call, such as a literal, since only the pointer
// reaches on_read.
void call_read(GDBusConnection* bus, const char* method) {
  g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, method,
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read, const_cast<char*>(method));
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return;
  // The bus connection stays referenced for the life of the process, like the subscription.
  g_dbus_connection_signal_subscribe(bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath,
                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr, nullptr);
  call_read(bus, "ReadOne");
}

}  // namespace

int prefer_dark_from_color_scheme(unsigned value) {
  if (value == 1) return 1;
  if (value == 2) return 0;
  return -1;
}

void follow_desktop_theme() {
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-application-prefer-dark-theme", &g_gtk_default_dark, nullptr);
  }
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
}

}  // namespace lunaro::shell
