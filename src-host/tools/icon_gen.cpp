// lunaro_icon_gen ICON.png OUTPUT.cpp: the window icon as compiled-in RGBA.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/icon_gen_lib.h"

// Decodes the PNG before opening the output, so a refused image leaves an earlier output intact.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ICON.png OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  // A file that cannot be opened gives an empty vector, left for decode_icon to refuse; the extra
  // parentheses stop this parsing as a function declaration.
  std::vector<unsigned char> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto icon = lunaro::tools::decode_icon(png);
  if (!icon) {
    std::fprintf(stderr, "%s: %s\n", argv[1], icon.error().c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << lunaro::tools::emit_icon(*icon);
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
