// Streaming input and staged output: old records read through InputFile, text lines read through it, and a new
// file written through OutputFile and finished (staged for the rung's commit, then discarded here).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_files.h"
#include "lib/record_io.h"
#include "lib/transaction.h"

namespace kelvor {
namespace {

constexpr int64_t kRecordSize = 640;

void BM_InputFileReadRecord(benchmark::State& state) {
  const int64_t count = bench::kFileBytes / kRecordSize;
  test::TempDir dir;
  bench::WriteRecordFile(dir / "records.dat", kRecordSize, count);
  std::vector<uint8_t> record(kRecordSize);
  for (auto _ : state) {
    InputFile in(ProcessFileSystem());
    if (in.Open(dir / "records.dat") != 0) {
      state.SkipWithError("cannot open records.dat");
      break;
    }
    int64_t read = 0;
    while (in.ReadRecord(record.data(), record.size())) ++read;
    if (read != count || in.Error() != 0) {
      state.SkipWithError("records.dat was not read completely");
      break;
    }
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(state.iterations() * count * kRecordSize);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_InputFileReadRecord)->UseRealTime();

// Lines of about the length of a theme's prompt file entries, ended by CR LF.
void BM_InputFileReadLine(benchmark::State& state) {
  test::TempDir dir;
  std::string text;
  int64_t lines = 0;
  while (static_cast<int64_t>(text.size()) < bench::kFileBytes) {
    text += "prompt" + std::to_string(lines++) + "=|08Press |15Enter|08 to continue, |15Q|08 to quit\r\n";
  }
  test::WriteText(dir / "prompts.txt", text);
  std::string line;
  for (auto _ : state) {
    InputFile in(ProcessFileSystem());
    if (in.Open(dir / "prompts.txt") != 0) {
      state.SkipWithError("cannot open prompts.txt");
      break;
    }
    int64_t read = 0;
    while (in.ReadLine(line)) ++read;
    if (read != lines || in.Error() != 0) {
      state.SkipWithError("prompts.txt was not read completely");
      break;
    }
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_InputFileReadLine)->UseRealTime();

void BM_OutputFileWrite(benchmark::State& state) {
  const int64_t count = bench::kFileBytes / kRecordSize;
  test::TempDir dir;
  std::vector<uint8_t> record(kRecordSize, 0x42);
  Transaction transaction(ProcessFileSystem());
  for (auto _ : state) {
    OutputFile out(transaction);
    if (out.Create(dir / "records.dat") != 0) {
      state.SkipWithError("cannot create the staged file");
      break;
    }
    for (int64_t i = 0; i < count; ++i) out.Write(record.data(), record.size());
    if (out.Finish() != 0) {
      state.SkipWithError("the staged file was not written completely");
      break;
    }
    // Removing the staged file is not part of writing it.
    state.PauseTiming();
    transaction.Discard();
    state.ResumeTiming();
  }
  transaction.Discard();
  state.SetBytesProcessed(state.iterations() * count * kRecordSize);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_OutputFileWrite)->UseRealTime();

}  // namespace
}  // namespace kelvor
