// lunaro_asset_table_gen FOLDER OUTPUT.cpp FUNCTION: embeds every file of FOLDER.
#include <cstdio>
#include <fstream>

#include "tools/asset_table_gen_lib.h"

// Reads the whole folder before opening the output, so an unreadable folder leaves an earlier
// output intact; exits 2 on wrong usage, 1 on failure.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FOLDER OUTPUT.cpp FUNCTION\n", argv[0]);
    return 2;
  }
  auto files = lunaro::tools::read_tree(argv[1]);
  if (!files) {
    std::fprintf(stderr, "asset table: %s\n", files.error().c_str());
    return 1;
  }
  std::string source = lunaro::tools::emit_asset_table(*files, argv[3]);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << source;
  // Flushing here surfaces buffered write errors, and a failed open still shows.
  if (!out.flush()) {
    std::fprintf(stderr, "asset table: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
