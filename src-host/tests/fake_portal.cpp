// A stand-in for the desktop portal's Settings interface on the session bus, for the host
// test: answers org.freedesktop.appearance color-scheme and announces changes.
//
// usage: lunaro_fake_portal VALUE [--without-read-one]
// Prints "ready" once it owns the name; each line on standard input ("0", "1", "2") changes
// the value and emits SettingChanged.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// State shared by main and the two callbacks. Both callbacks run from the one main loop, so no
// lock is needed.
guint32 g_value = 0;
bool g_read_one = true;
GDBusConnection* g_bus = nullptr;

// ReadOne stays declared even when it is switched off; on_call then refuses it. GDBus checks calls
// against this description, so on_call can rely on receiving two strings.
const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)xml";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  // The `&` borrows the strings from params, so they must not be freed or kept after the call.
  g_variant_get(params, "(&s&s)", &ns, &key);
  bool known = std::strcmp(ns, "org.freedesktop.appearance") == 0 && std::strcmp(key, "color-scheme") == 0;
  // Tested before the setting's name, so a switched-off ReadOne gives the unknown-method error for
  // any setting, as a portal without it would.
  if (std::strcmp(method, "ReadOne") == 0 && !g_read_one) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no ReadOne");
  } else if (!known) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown setting");
  } else if (std::strcmp(method, "ReadOne") == 0) {
    // For the value 1 this replies with a variant holding 1, where Read below replies with a
    // variant holding a variant holding 1.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", g_variant_new_uint32(g_value)));
  } else {
    // The older Read wraps the value in one more variant.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(g_value))));
  }
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar* line = nullptr;
  // End of input or a read error ends the main loop, so closing standard input stops the program.
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  // Parsing stops at the line end, and a line without a leading number gives 0.
  g_value = static_cast<guint32>(std::strtoul(line, nullptr, 10));
  g_free(line);
  // The null destination makes this a broadcast to every subscriber.
  g_dbus_connection_emit_signal(g_bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                "SettingChanged",
                                g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                              g_variant_new_uint32(g_value)),
                                nullptr);
  // Sends the signal out before the line below is printed, so a test that reads "changed" knows it
  // has left this process.
  g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
  std::printf("changed %u\n", g_value);
  // Output to a pipe is buffered, so without the flush the waiting test would not see the line.
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Exits with 2 when the value is missing, 1 when the bus or the name cannot be had, and 0 once
// input ends.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_value = static_cast<guint32>(std::strtoul(argv[1], nullptr, 10));
  g_read_one = !(argc > 2 && std::strcmp(argv[2], "--without-read-one") == 0);

  GError* error = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!g_bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // Registered before the name is requested, so whoever sees the name owned also finds the object.
  g_dbus_connection_register_object(g_bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // Stays 0 when the call fails, so a failed request and a name owned by someone else take the
  // same exit.
  guint32 result = 0;
  if (reply) g_variant_get(reply, "(u)", &result);
  if (result != 1 /* PRIMARY_OWNER */) {
    std::fprintf(stderr, "cannot own org.freedesktop.portal.Desktop\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  // Hang-up is watched too, so that the handler runs and quits when the other end closes the pipe.
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, loop);
  g_main_loop_run(loop);
  return 0;
}
