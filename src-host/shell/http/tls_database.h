// A TLS database that trusts the system's anchors and, beside them, the anchors of one
// extra PEM bundle (the build's local CA).
#pragma once

#include <string>
#include <string_view>

#include <gio/gio.h>

#include "shell/handles.h"
#include "shell/result.h"

namespace lunaro::shell {

// Fails when the PEM holds no usable certificate or no system store exists.
Result<GObjectPtr<GTlsDatabase>> tls_database_with_extra_anchors(std::string_view pem);

}  // namespace lunaro::shell
