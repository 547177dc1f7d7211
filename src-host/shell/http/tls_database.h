// A TLS database that trusts the system's anchors and, beside them, the anchors of one
// extra PEM bundle (the build's local CA). Must be unref'd with g_object_unref.
#pragma once

#include <string>
#include <string_view>

#include <gio/gio.h>

namespace lunaro::shell {

// Null with `error` set when the PEM holds no usable certificate or no system store exists.
GTlsDatabase* tls_database_with_extra_anchors(std::string_view pem, std::string& error);

}  // namespace lunaro::shell
