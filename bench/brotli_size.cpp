// Prints "RAW BROTLI PATH" for each file: Brotli at quality 11 with the default window, as the
// host's asset table stores them.
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "brotli_size: cannot read %s\n", argv[i]);
      status = 1;
      continue;
    }
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()) + 1024);
    size_t out_size = out.size();
    if (!BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const uint8_t*>(raw.data()), &out_size, out.data())) {
      std::fprintf(stderr, "brotli_size: compression failed for %s\n", argv[i]);
      status = 1;
      continue;
    }
    std::printf("%zu %zu %s\n", raw.size(), out_size, argv[i]);
  }
  return status;
}
