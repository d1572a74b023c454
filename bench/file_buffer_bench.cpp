// The buffered record file: reading a file of records front to back, and writing one. Arguments: record size
// (121 is a file listing entry, 640 an old message base record) and buffer size.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "bench_files.h"
#include "lib/file_buffer.h"

namespace kelvor {
namespace {

void RecordAndBufferSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rec", "buf"});
  b->Args({121, 16384})->Args({640, 16384})->Args({640, 65536});
}

void BM_FileBufferRead(benchmark::State& state) {
  const auto recSize = static_cast<int32_t>(state.range(0));
  const auto bufSize = static_cast<int32_t>(state.range(1));
  const int64_t count = bench::kFileBytes / recSize;
  test::TempDir dir;
  bench::WriteRecordFile(dir / "records.dat", recSize, count);
  std::vector<uint8_t> record(static_cast<size_t>(recSize));
  for (auto _ : state) {
    TFileBufferLE buffer(ProcessFileSystem(), bufSize);
    if (!buffer.Open(dir / "records.dat", recSize, kBufferOpenExisting, kModeReadWriteShared, 0)) {
      state.SkipWithError("cannot open records.dat");
      break;
    }
    int64_t read = 0;
    while (!buffer.Eof() && buffer.ReadRecord(record.data())) ++read;
    buffer.Close();
    if (read != count || buffer.ReadFailed()) {
      state.SkipWithError("records.dat was not read completely");
      break;
    }
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(state.iterations() * count * recSize);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_FileBufferRead)->Apply(RecordAndBufferSizes)->UseRealTime();

void BM_FileBufferWrite(benchmark::State& state) {
  const auto recSize = static_cast<int32_t>(state.range(0));
  const auto bufSize = static_cast<int32_t>(state.range(1));
  const int64_t count = bench::kFileBytes / recSize;
  test::TempDir dir;
  std::vector<uint8_t> record(static_cast<size_t>(recSize), 0x42);
  for (auto _ : state) {
    TFileBufferLE buffer(ProcessFileSystem(), bufSize);
    if (!buffer.Open(dir / "records.new", recSize, kBufferCreateTruncate, kModeReadWriteShared, 0)) {
      state.SkipWithError("cannot create records.new");
      break;
    }
    for (int64_t i = 0; i < count; ++i) buffer.WriteRecord(record.data());
    buffer.Close();
    if (buffer.WriteFailed()) {
      state.SkipWithError("records.new was not written completely");
      break;
    }
    // Every run writes a new file, as the conversions do; freeing the last one is not part of writing.
    state.PauseTiming();
    std::filesystem::remove(dir / "records.new");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * count * recSize);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_FileBufferWrite)->Apply(RecordAndBufferSizes)->UseRealTime();

}  // namespace
}  // namespace kelvor
