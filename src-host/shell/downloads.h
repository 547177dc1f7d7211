// Downloads and printing the page starts.
//
// A download of a blob: URL the page made (a link with a file name) is saved into the user's
// download folder, never over an existing file; the page then hears how it ended through a
// `lunaro-download` event on its window, {detail: {name}} or {detail: {error}}. That event is
// the host speaking to the page, so no command is added and the page reaches nothing new.
// window.print() opens the GTK print dialog on A4 portrait (which can also save a PDF).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/result.h"

namespace lunaro::shell {

// Every call on the main thread. REQUIRES: context and view outlive the window's loop.
void install_downloads(WebKitWebContext* context, WebKitWebView* view, std::string page_origin);

// A blob: URL made by the page itself. An API URL is not among them: in the program the API is
// reached through the HTTP bridge with a token, which a download by the web view would lack.
bool download_allowed(std::string_view uri, std::string_view page_origin);

// $XDG_DOWNLOAD_DIR when absolute, else the desktop's download folder (user-dirs.dirs), else
// ~/Downloads.
std::string download_dir();

// The last path part of a suggested name as valid UTF-8, without control characters (C0, C1),
// bidirectional controls, leading dots and spaces or trailing ones, cut below 200 bytes;
// "download" when nothing is left.
std::string safe_file_name(std::string_view suggested);

// name, else "stem (2).ext", "stem (3).ext", ... the first that `taken` says is free.
std::string free_file_name(const std::string& name, const std::function<bool(const std::string&)>& taken);

// The folder `dir` (created, owner-only, when missing) and a free name in it for `suggested`.
Result<std::string> destination_in(const std::string& dir, std::string_view suggested);

}  // namespace lunaro::shell
