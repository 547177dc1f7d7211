/*
 * Gives the page two commands that hand work to the desktop: opening a link in its default handler
 * and showing an item in the file manager. A click script injected into the page feeds the first
 * one through the bridge, and the handler built at the bottom picks the function by command name.
 * Both functions check their arguments and reject early, or start an asynchronous GIO call whose
 * callback answers later through the responder.
 */
#include "shell/opener/opener_plugin.h"

#include <gio/gio.h>

#include "shell/args.h"
#include "shell/handles.h"
#include "shell/url_pattern.h"

namespace lunaro::shell {
namespace {

// Sends a primary click on a web, mail or phone link that would leave the page (target
// _blank, or Ctrl/Shift held) to the desktop's handler instead of the web view.
constexpr const char* kLinkScript = R"js((function () {
  'use strict';
  document.addEventListener('click', function (event) {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const link = event.target.closest('a[href]');
    if (!link) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href, window.location.href);
    } catch (_) {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    if (window.__LUNARO__) window.__LUNARO__.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  }, true);
})();
)js";

// On failure the rejection has already been sent, so a caller that gets nullopt must simply
// return.
std::optional<std::string> text_arg(Invoke& invoke, const std::string& key) {
  auto text = Args(invoke.command, invoke.args).text(key);
  if (!text) {
    invoke.responder->reject(text.error());
    return std::nullopt;
  }
  return std::move(*text);
}

// Keeps the responder alive across an asynchronous call: allocated when the call starts, passed as
// its user data and freed by the callback. The Invoke itself cannot be used there, as it is a
// local of the router and gone by then.
struct Call {
  std::shared_ptr<Responder> responder;
};

void open_url(Invoke& invoke) {
  auto url = text_arg(invoke, "url");
  if (!url) return;
  if (!scope_allows(invoke.scope, *url)) {
    invoke.responder->reject("Not allowed to open url " + *url);
    return;
  }
  // Only the desktop's default handler: the page never names a program to run.
  auto with = invoke.args.find("with");
  // A missing, null or empty "with" counts as not given; "editor", but also a number or false, is
  // refused. is_string() has to come before get, which throws on other types.
  if (with != invoke.args.end() && !with->is_null() && !(with->is_string() && with->get<std::string>().empty())) {
    invoke.responder->reject("opening with a named program is not allowed");
    return;
  }
  g_app_info_launch_default_for_uri_async(
      url->c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // Takes ownership back from the raw pointer, so the Call is freed on both outcomes.
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GErrorSlot error;
        if (g_app_info_launch_default_for_uri_finish(result, error.out())) {
          call->responder->resolve(nullptr);
        } else {
          call->responder->reject(error ? error.message() : "cannot open the url");
        }
      },
      new Call{invoke.responder});
}

// Asks the desktop's file manager to show the item in its folder.
void reveal_item_in_dir(Invoke& invoke) {
  auto path = text_arg(invoke, "path");
  if (!path) return;
  // A relative path would be resolved against the host's own working directory, and
  // g_filename_to_uri below accepts absolute paths only.
  if (!g_path_is_absolute(path->c_str()) || !g_file_test(path->c_str(), G_FILE_TEST_EXISTS)) {
    invoke.responder->reject("no such file: " + *path);
    return;
  }
  GTextPtr uri(g_filename_to_uri(path->c_str(), nullptr, nullptr));
  if (!uri) {
    invoke.responder->reject("no such file: " + *path);
    return;
  }
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) {
    invoke.responder->reject("the file manager cannot show the item: no session bus");
    return;
  }
  // The "^as" format reads up to the null entry and copies the strings, so both the array and the
  // URI may go once the variant is built.
  const gchar* uris[] = {uri.get(), nullptr};
  // The call keeps its own reference of the connection until it completes.
  g_dbus_connection_call(
      bus.get(), "org.freedesktop.FileManager1",
      "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GErrorSlot error;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        if (reply) {
          call->responder->resolve(nullptr);
        } else {
          call->responder->reject(std::string("the file manager cannot show the item: ") + error.message());
        }
      },
      new Call{invoke.responder});
}

}  // namespace

Plugin opener_plugin() {
  Plugin plugin;
  plugin.name = "opener";
  plugin.page_script = kLinkScript;
  // True means the command was taken, even if it was rejected for a bad argument; false leaves the
  // answer to the router.
  plugin.handler = [](Invoke& invoke) {
    if (invoke.command == "open_url") {
      open_url(invoke);
    } else if (invoke.command == "reveal_item_in_dir") {
      reveal_item_in_dir(invoke);
    } else {
      return false;
    }
    return true;
  };
  return plugin;
}

}  // namespace lunaro::shell
