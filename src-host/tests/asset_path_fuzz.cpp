// Any request URL on our origin gets an answer from a table that has the entry document:
// status 200, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "assets.h"

namespace lunaro::assets {
const AssetTable& fixture_asset_table();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string url = "lunaro://localhost/" + std::string(reinterpret_cast<const char*>(data), size);
  auto response = lunaro::assets::build_response(lunaro::assets::fixture_asset_table(), url, "lunaro://localhost");
  if (response.status != 200) __builtin_trap();
  return 0;
}
