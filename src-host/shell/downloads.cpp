#include "shell/downloads.h"

#include <glib/gstdio.h>
#include <nlohmann/json.hpp>

#include "shell/handles.h"

namespace lunaro::shell {
namespace {

constexpr const char* kEvent = "lunaro-download";
constexpr const char* kStateKey = "lunaro-download-state";

// What one download remembers between its signals; owned by the download object.
struct DownloadState {
  WebKitWebView* view;  // the program's one view, alive for the whole loop
  std::string page_origin;
  std::string name;
  std::string error;
};

DownloadState& state_of(WebKitDownload* download) {
  return *static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), kStateKey));
}

bool shows_page(WebKitWebView* view, const std::string& page_origin) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(page_origin + "/");
}

// Tells the page how the download ended, and only while the view shows the interface.
void tell_page(const DownloadState& s) {
  if (!shows_page(s.view, s.page_origin)) return;
  nlohmann::json detail = s.error.empty() ? nlohmann::json{{"name", s.name}} : nlohmann::json{{"error", s.error}};
  std::string script = std::string("window.dispatchEvent(new CustomEvent('") + kEvent +
                       "', {detail: " + detail.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "}))";
  webkit_web_view_evaluate_javascript(s.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
  DownloadState& s = state_of(download);
  const std::string dir = download_dir();
  auto name = destination_in(dir, suggested ? suggested : "");
  GTextPtr uri(name ? g_filename_to_uri((dir + "/" + *name).c_str(), nullptr, nullptr) : nullptr);
  if (!uri) {
    s.error = name ? "cannot name the file in " + dir : name.error();
    webkit_download_cancel(download);
    return TRUE;
  }
  s.name = *name;
  // A file that appears between the choice and the write fails the download, never overwritten.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
  DownloadState& s = state_of(download);
  if (s.error.empty()) s.error = error && error->message ? error->message : "download failed";
}

// Emitted after "failed" too; the state says which.
void on_finished(WebKitDownload* download, gpointer) { tell_page(state_of(download)); }

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  const auto& page_origin = *static_cast<const std::string*>(data);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!view || !uri || !download_allowed(uri, page_origin) || !shows_page(view, page_origin)) {
    webkit_download_cancel(download);
    return;
  }
  g_object_set_data_full(G_OBJECT(download), kStateKey, new DownloadState{view, page_origin, {}, {}},
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

// window.print(): the GTK print dialog, set up for the diary's A4 portrait page. A driven
// test window prints nothing: a modal dialog nobody answers would hold the page.
gboolean on_print(WebKitWebView* view, WebKitPrintOperation* operation, gpointer) {
  if (webkit_web_view_is_controlled_by_automation(view)) return TRUE;
  GObjectPtr<GtkPageSetup> setup(gtk_page_setup_new());
  PaperSizePtr a4(gtk_paper_size_new(GTK_PAPER_NAME_A4));
  gtk_page_setup_set_paper_size(setup.get(), a4.get());
  gtk_page_setup_set_orientation(setup.get(), GTK_PAGE_ORIENTATION_PORTRAIT);
  webkit_print_operation_set_page_setup(operation, setup.get());
  return FALSE;  // on to WebKit's own handler, which runs the dialog
}

}  // namespace

bool download_allowed(std::string_view uri, std::string_view page_origin) {
  constexpr std::string_view kBlob = "blob:";
  if (page_origin.empty() || !uri.starts_with(kBlob)) return false;
  std::string_view rest = uri.substr(kBlob.size());
  return rest.starts_with(page_origin) && rest.size() > page_origin.size() + 1 && rest[page_origin.size()] == '/';
}

std::string download_dir() {
  const char* env = g_getenv("XDG_DOWNLOAD_DIR");
  if (env && g_path_is_absolute(env)) return env;
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // Without a download folder named, some desktops answer the home folder itself.
  if (special && g_strcmp0(special, g_get_home_dir()) != 0) return special;
  return std::string(g_get_home_dir()) + "/Downloads";
}

namespace {
// Characters that would hide or reorder what the name shows: C1 controls and the
// bidirectional controls (a right-to-left override turns "gpj.exe" into "exe.jpg" on screen).
bool hidden_character(gunichar c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}
}  // namespace

std::string safe_file_name(std::string_view suggested) {
  if (size_t slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  // C0 controls and DEL first: bytes that never occur inside a longer UTF-8 character (NUL among them).
  std::string plain;
  for (char c : suggested)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) plain += c;
  GTextPtr valid(g_utf8_make_valid(plain.data(), static_cast<gssize>(plain.size())));
  std::string out;
  for (const char* p = valid.get(); *p; p = g_utf8_next_char(p)) {
    if (!hidden_character(g_utf8_get_char(p))) out.append(p, g_utf8_next_char(p) - p);
  }
  size_t start = out.find_first_not_of(". ");
  out = start == std::string::npos ? "" : out.substr(start);
  // Cut on a UTF-8 character boundary, well under the file system's 255 bytes; the trailing
  // dots and spaces go after the cut, which can uncover new ones.
  if (out.size() > 200) {
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out.empty() ? "download" : out;
}

std::string free_file_name(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  if (!taken(name)) return name;
  size_t dot = name.find_last_of('.');
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  const std::string stem = name.substr(0, dot), ext = name.substr(dot);
  for (int i = 2;; ++i) {
    std::string candidate = stem + " (" + std::to_string(i) + ")" + ext;
    if (!taken(candidate)) return candidate;
  }
}

Result<std::string> destination_in(const std::string& dir, std::string_view suggested) {
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return Error{"cannot create " + dir};
  return free_file_name(safe_file_name(suggested), [&](const std::string& n) {
    // A dangling link is taken too: writing through it would land outside the folder.
    return g_file_test((dir + "/" + n).c_str(), GFileTest(G_FILE_TEST_EXISTS | G_FILE_TEST_IS_SYMLINK));
  });
}

void install_downloads(WebKitWebContext* context, WebKitWebView* view, std::string page_origin) {
  g_signal_connect_data(
      context, "download-started", G_CALLBACK(on_download_started), new std::string(std::move(page_origin)),
      [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
  g_signal_connect(view, "print", G_CALLBACK(on_print), nullptr);
}

}  // namespace lunaro::shell
