// What one custom-scheme request costs the host: lookup plus Brotli decompression of the entry
// document and of the entry script, from the table generated from the real dist/.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "assets.h"

namespace lunaro::assets {
const AssetTable& bench_asset_table();
}

namespace {

using namespace lunaro::assets;

std::string entry_script_key() {
  for (const auto& e : bench_asset_table().entries) {
    if (e.key.starts_with("/assets/index-") && e.key.ends_with(".js")) return std::string(e.key);
  }
  return {};
}

void run_lookup(benchmark::State& state, const std::string& path) {
  const AssetTable& table = bench_asset_table();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = lookup(table, path);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    bytes = r->bytes.size();
    benchmark::DoNotOptimize(r->bytes.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_EntryDocument(benchmark::State& state) { run_lookup(state, "/"); }

void BM_EntryScript(benchmark::State& state) {
  static const std::string key = entry_script_key();
  if (key.empty()) {
    state.SkipWithError("no /assets/index-*.js in the table");
    return;
  }
  run_lookup(state, key);
}

// The decoder alone into a buffer of the final size, allocated once: the floor under lookup().
void BM_EntryScriptDecoderOnly(benchmark::State& state) {
  const std::string key = entry_script_key();
  const AssetEntry* entry = bench_asset_table().find(key);
  if (!entry) {
    state.SkipWithError("no entry script");
    return;
  }
  std::string expected;
  brotli_decompress({entry->data, entry->size}, expected);
  std::string out(expected.size(), '\0');
  for (auto _ : state) {
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(entry->size, entry->data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
        BROTLI_DECODER_RESULT_SUCCESS) {
      state.SkipWithError("decoding failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// The whole answer the scheme handler builds, content type included, for a route path.
void BM_RouteResponse(benchmark::State& state) {
  const AssetTable& table = bench_asset_table();
  for (auto _ : state) {
    Response r = build_response(table, "lunaro://localhost/sleep/12", "lunaro://localhost");
    benchmark::DoNotOptimize(r.body.data());
  }
}

BENCHMARK(BM_EntryDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EntryScript)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EntryScriptDecoderOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RouteResponse)->Unit(benchmark::kMicrosecond);

}  // namespace

// As the host runs: its scheme keeps answer buffers mapped between requests.
int main(int argc, char** argv) {
  if (std::getenv("LUNARO_BENCH_DEFAULT_MALLOC") == nullptr) keep_answer_buffers();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
