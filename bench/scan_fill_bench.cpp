// The scan fill of rung 1.12 A19 for one base of 20,000 users: the new records (permanent number and settings)
// built from an old scan file held in memory. Each benchmark fills the same base again and again, as the rung does
// for every base of one kind.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "areas/scan_fill.h"

namespace kelvor {
namespace {

constexpr size_t kUsers = 20000;
// Users who joined after the old scan file was last written have no old record and take the defaults.
constexpr size_t kOldRecords = 19000;

// settings: the old record's size; forced: whether the base forces its first setting (message bases only).
void FillOneBase(benchmark::State& state, size_t settings, bool forced) {
  std::vector<int32_t> users(kUsers);
  for (size_t i = 0; i < kUsers; ++i) users[i] = static_cast<int32_t>(i * 7 + 1);
  std::vector<uint8_t> old(kOldRecords * settings);
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 37 >> 3);
  ScanRule rule;
  rule.size = settings;
  rule.defaults = {2, 1, 0x21, 0x28, 0};
  rule.forced[0] = forced;
  ScanRecords records(settings, users);
  for (auto _ : state) {
    const uint8_t* filled = records.Fill(rule, 0, kUsers, kOldRecords, old.data());
    benchmark::DoNotOptimize(filled);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kUsers));
  // The bytes written: the new records of every user.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUsers * records.RecordSize()));
}

void BM_ScanFillMessageBase(benchmark::State& state) { FillOneBase(state, kMessageScanSettings, false); }
void BM_ScanFillMessageBaseForced(benchmark::State& state) { FillOneBase(state, kMessageScanSettings, true); }
void BM_ScanFillFileBase(benchmark::State& state) { FillOneBase(state, kFileScanSettings, false); }
BENCHMARK(BM_ScanFillMessageBase)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanFillMessageBaseForced)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanFillFileBase)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvor
