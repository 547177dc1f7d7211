// Owners for the GLib, GObject, libsoup and WebKit handles the host holds. Every reference
// the host takes is released by one of these; no release is written by hand elsewhere.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib-object.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace lunaro::shell {

template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* p) const {
    Release(p);
  }
};

// Owns one reference of a GObject (SoupSession, GInputStream, WebKitWebView's context ...).
template <class T>
using GObjectPtr = std::unique_ptr<T, ReleaseWith<&g_object_unref>>;

// Takes a new reference of `p`, for an object the host did not create but must keep.
template <class T>
GObjectPtr<T> retain(T* p) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(p)));
}

using GTextPtr = std::unique_ptr<gchar, ReleaseWith<&g_free>>;
using GBytesPtr = std::unique_ptr<GBytes, ReleaseWith<&g_bytes_unref>>;
using GDirPtr = std::unique_ptr<GDir, ReleaseWith<&g_dir_close>>;
using GUriPtr = std::unique_ptr<GUri, ReleaseWith<&g_uri_unref>>;
using GVariantPtr = std::unique_ptr<GVariant, ReleaseWith<&g_variant_unref>>;
using SoupHeadersPtr = std::unique_ptr<SoupMessageHeaders, ReleaseWith<&soup_message_headers_unref>>;
using UserScriptPtr = std::unique_ptr<WebKitUserScript, ReleaseWith<&webkit_user_script_unref>>;
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReleaseWith<&webkit_script_message_reply_unref>>;
using PaperSizePtr = std::unique_ptr<GtkPaperSize, ReleaseWith<&gtk_paper_size_free>>;
using AppInfoPtr = std::unique_ptr<WebKitApplicationInfo, ReleaseWith<&webkit_application_info_unref>>;

// Bytes that own `text`'s buffer: no copy.
inline GBytesPtr bytes_of(std::string&& text) {
  auto* owned = new std::string(std::move(text));
  return GBytesPtr(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
}

inline GBytesPtr bytes_of(std::vector<unsigned char>&& data) {
  auto* owned = new std::vector<unsigned char>(std::move(data));
  return GBytesPtr(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); }, owned));
}

// A GError out-parameter that frees what it was given:
//   GErrorSlot error; f(..., error.out()); if (error) use(error.message());
class GErrorSlot {
 public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() { g_clear_error(&error_); }

  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  const char* message() const { return error_ ? error_->message : ""; }
  bool matches(GQuark domain, int code) const { return g_error_matches(error_, domain, code); }

 private:
  GError* error_ = nullptr;
};

// The text of a gchar* the caller owns, freed; empty for null.
inline std::string take_text(gchar* text) {
  GTextPtr owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

}  // namespace lunaro::shell
