// CRC-64 throughput: on large buffers (the journal) and on the short upper-cased names the file list index keys.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lib/crc64.h"

namespace kelvor {
namespace {

void BM_Crc64Buffer(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  uint64_t crc = kCrc64Initial;
  for (auto _ : state) {
    // Chaining the result keeps the compiler from hoisting the call out of the loop.
    crc = Crc64Update(data.data(), static_cast<uint32_t>(data.size()), crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc64Buffer)->Arg(64 << 10);

// Twelve-character 8.3 names as the listings hold them, a different one each time so the names are not all cached
// in one line.
void BM_Crc64Name(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 4096; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "FILE%04d.ZIP", i);
    names.emplace_back(name);
  }
  size_t next = 0;
  for (auto _ : state) {
    uint64_t crc = Crc64OfText(names[next]);
    benchmark::DoNotOptimize(crc);
    next = (next + 1) & (names.size() - 1);
  }
  state.SetBytesProcessed(state.iterations() * 12);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Crc64Name);

}  // namespace
}  // namespace kelvor
