#pragma once
// Compiled in at build time (service/CMakeLists.txt): the offline worker's script and the
// packaging icons the app's manifest names.

#include <string_view>

namespace lunaro::pages::embedded {

extern const std::string_view offline_worker_js;
extern const std::string_view icon_32_png;
extern const std::string_view icon_128_png;
extern const std::string_view icon_256_png;

}  // namespace lunaro::pages::embedded
