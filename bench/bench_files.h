// Input files for the file benchmarks, written once into the benchmark's temporary directory.
#pragma once

#include <cstdint>
#include <string>

#include "test_support.h"

namespace kelvor::bench {

// Every benchmark file is about this large: big enough that the buffer is refilled many times, small enough to stay
// in the page cache, so the figures measure the code and not the disk. The file benchmarks are timed by the clock
// (UseRealTime), since part of a write's cost is spent by the kernel outside the process's own CPU time.
inline constexpr int64_t kFileBytes = 8 << 20;

// A file of count records of recSize bytes; record i holds the byte value i in every position.
inline void WriteRecordFile(const std::string& path, int64_t recSize, int64_t count) {
  test::Bytes data(static_cast<size_t>(recSize * count));
  for (int64_t i = 0; i < count; ++i) std::fill_n(data.begin() + i * recSize, recSize, static_cast<uint8_t>(i));
  test::WriteFile(path, data);
}

}  // namespace kelvor::bench
