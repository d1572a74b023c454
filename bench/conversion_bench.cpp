// One whole record conversion: the message base records of rung 1.12 A37 (mbases.dat, 640-byte records, into the
// 768-byte A39 layout), on a generated file in a temporary installation. Each run's staged file is discarded, so
// nothing is ever committed and every run starts from the same mbases.dat.
#include <benchmark/benchmark.h>

#include <string>

#include "areas/base_records.h"
#include "areas/message_base_record.h"
#include "lib/bytes.h"
#include "lib/console.h"
#include "lib/transaction.h"
#include "test_support.h"

namespace kelvor {
namespace {

// Old message base records with their texts, scan defaults, numbers and a packed date filled in.
test::Bytes MessageBases(int64_t count) {
  test::Bytes file(static_cast<size_t>(count) * OldMessageBase::kSize, 0);
  for (int64_t i = 0; i < count; ++i) {
    uint8_t* rec = file.data() + i * static_cast<int64_t>(OldMessageBase::kSize);
    const std::string n = std::to_string(i + 1);
    PutStr(rec + 0, 40, "Message base number " + n);
    PutStr(rec + 41, 13, "MB" + n);
    PutStr(rec + 55, 60, "Discussion of topic " + n);
    PutStr(rec + OldMessageBase::kFileName, OldMessageBase::kFileNameCap, "base" + n);
    PutStr(rec + OldMessageBase::kPath, OldMessageBase::kPathCap, "/bbs/msgs/");
    PutStr(rec + 434, 50, "Kelvor BBS, where the lines never sleep");
    rec[OldMessageBase::kScanDefault1] = 1;
    rec[OldMessageBase::kScanDefault2] = 2;
    PutU16(rec + 487, static_cast<uint16_t>(i));
    PutU16(rec + 554, static_cast<uint16_t>(i * 7));
    PutU32(rec + 560, 0x28210000u + static_cast<uint32_t>(i % 28));  // 2000-01-01, a few seconds apart
  }
  return file;
}

void BM_ConvertMessageBaseRecords(benchmark::State& state) {
  const int64_t count = state.range(0);
  test::TempDir dir;
  test::SetHeader(dir.Path(), dir.Path());
  test::WriteFile(dir / kMessageBaseFileName, MessageBases(count));
  Transaction& transaction = test::RungTransaction();
  transaction.Discard();
  std::string output;
  StringConsole console(output);
  Run run = test::RunOn(console);
  for (auto _ : state) {
    output.clear();
    const bool converted = ConvertMessageBaseRecords(run).Succeeded();
    if (!converted || transaction.IoFailed() || transaction.Ops().size() != 1) {
      state.SkipWithError(("the conversion failed: " + output).c_str());
      break;
    }
    // Removing the staged mbases.new is not part of the conversion.
    state.PauseTiming();
    transaction.Discard();
    state.ResumeTiming();
  }
  transaction.Discard();
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count *
                          static_cast<int64_t>(OldMessageBase::kSize + A39MessageBase::kSize));
}
BENCHMARK(BM_ConvertMessageBaseRecords)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvor
