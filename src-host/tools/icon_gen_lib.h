// The window icon generator's pure part: PNG in, 32 x 32 RGBA out, and the emitted source.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "shell/result.h"

namespace lunaro::tools {

inline constexpr unsigned kWindowIconSide = 32;

// Decodes a PNG into RGBA (side * side * 4 bytes, 8 bits per channel); refuses anything that is
// not exactly `side` x `side` pixels.
Result<std::vector<unsigned char>> decode_icon(std::span<const unsigned char> png, unsigned side = kWindowIconSide);

// A C++ source defining lunaro::kWindowIconRgba from 32 * 32 * 4 bytes.
std::string emit_icon(std::span<const unsigned char> rgba);

}  // namespace lunaro::tools
