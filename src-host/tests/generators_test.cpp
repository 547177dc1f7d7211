/*
 * Tests the build tools that turn web assets and the window icon into embedded data. A small
 * folder goes through reading, compression and source emission, and its compressed content is read
 * back with the shell's own decompressor; icons are encoded here with libpng and handed to the
 * decoder.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "assets.h"
#include "tools/asset_table_gen_lib.h"
#include "tools/icon_gen_lib.h"

namespace {

namespace fs = std::filesystem;
using namespace lunaro::tools;

TEST(ScriptHash, IsTheQuotedBase64OfSha256) {
  // SHA-256("abc") = ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 96177a9c b410ff61 f20015ad
  EXPECT_EQ(script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // An empty script still has a hash, so it gets a full source expression too.
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(AssetTableGen, KeysFilesByRelativePathAndCompressesLosslessly) {
  fs::path root = fs::path(testing::TempDir()) / "asset_table_gen_tree";
  // Files left by an earlier run would change the count checked below.
  fs::remove_all(root);
  fs::create_directories(root / "assets");
  // The temporary stream closes at the end of the statement, so the content is on disk before
  // read_tree runs.
  std::ofstream(root / "index.html") << "<!doctype html>";
  std::ofstream(root / "assets" / "main.js") << "console.log(1)";

  auto tree = read_tree(root);
  ASSERT_TRUE(tree) << tree.error();
  const auto& files = *tree;
  ASSERT_EQ(files.size(), 2u);
  // Keys come back sorted, not in the order of creation: /assets precedes /index.html.
  EXPECT_EQ(files[0].key, "/assets/main.js");
  EXPECT_EQ(files[1].key, "/index.html");

  std::string compressed = brotli_compress(files[0].content);
  std::string back;
  ASSERT_TRUE(lunaro::assets::brotli_decompress(
      {reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size()}, back));
  EXPECT_EQ(back, "console.log(1)");

  std::string source = emit_asset_table(files, "some_table");
  EXPECT_NE(source.find("const AssetTable& some_table()"), std::string::npos);
  EXPECT_NE(source.find(script_hash_source("console.log(1)")), std::string::npos);

  EXPECT_EQ(read_tree(root / "missing").error(), "not a folder: " + (root / "missing").string());
}

std::vector<unsigned char> png_of_size(unsigned w, unsigned h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(w * h * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  png_alloc_size_t size = 0;
  // With no buffer this call only reports the size needed; the second call writes the image and
  // sets size to the bytes used.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::vector<unsigned char> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

TEST(IconGen, DecodesOnly32By32) {
  auto ok = decode_icon(png_of_size(32, 32));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 4096u);
  // Byte i was written as i * 7 modulo 256, so index 7 must hold 49 after the round trip.
  EXPECT_EQ((*ok)[7], static_cast<unsigned char>(7 * 7));

  struct {
    unsigned w, h;
  } wrong[] = {{16, 16}, {32, 31}, {64, 32}};
  for (auto [w, h] : wrong) {
    auto r = decode_icon(png_of_size(w, h));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the window icon must be 32x32 pixels, not " + std::to_string(w) + "x" + std::to_string(h));
  }
  // The first bytes of a GIF, refused before any size could be compared.
  std::vector<unsigned char> not_png = {'G', 'I', 'F', '8'};
  EXPECT_FALSE(decode_icon(not_png));
}

}  // namespace
