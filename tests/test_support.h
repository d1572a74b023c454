// Shared fixtures for the tests: a fresh temporary installation directory, whole-file helpers, and a way to run a
// conversion with its output captured and its staged changes committed.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/bytes.h"
#include "lib/config_header.h"
#include "lib/console.h"
#include "lib/outcome.h"
#include "lib/posix_file_system.h"
#include "lib/run.h"
#include "lib/step.h"
#include "lib/transaction.h"

namespace kelvor::test {

using Bytes = std::vector<uint8_t>;

// A step of a test ladder whose conversion stands in for one of the program's: it describes nothing.
constexpr Step Unplanned(Conversion run) {
  return Step(run, [](Planner&) {});
}

// A temporary directory that is removed again; the process works inside it while it lives (kelvor.dat and the
// journal are found in the current directory).
class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/kelvor-test-XXXXXX";
    path_ = ::mkdtemp(templ);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The directory with a trailing "/", as the installation's paths are stored.
  std::string Path() const { return path_ + "/"; }
  std::string operator/(const std::string& name) const { return Path() + name; }

 private:
  std::string path_;
  std::filesystem::path previous_;
};

inline void WriteFile(const std::string& path, const Bytes& data) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
inline void WriteText(const std::string& path, const std::string& text) {
  WriteFile(path, Bytes(text.begin(), text.end()));
}
inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline std::string ReadText(const std::string& path) {
  Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}
inline bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

// The configuration header and the rung's transaction the conversions under test are handed, as the driver keeps
// them for a run.
inline ConfigHeader& Header() {
  static ConfigHeader header;
  return header;
}
inline Transaction& RungTransaction() {
  static Transaction transaction(ProcessFileSystem());
  return transaction;
}
// A run of the conversions under test, printing on console.
inline Run RunOn(Console& console) { return {Header(), RungTransaction(), ProcessFileSystem(), console}; }

// Fills the in-memory configuration header the conversions read their directories from.
inline void SetHeader(const std::string& systemPath, const std::string& dataPath,
                      const std::string& version = "1.12 A37") {
  ConfigHeader& h = Header();
  h.bytes.fill(0);
  h.SetDataVersion(version);
  PutStr(h.bytes.data() + ConfigHeader::kSystemPath, 80, systemPath);
  PutStr(h.bytes.data() + ConfigHeader::kDataPath, 80, dataPath);
}

// Runs a conversion (or a step that returns a success flag) on a Run with its output captured; afterwards its
// staged changes are committed (or, when commit is false, left pending in RungTransaction()).
struct Captured {
  bool result;  // the conversion succeeded
  std::string output;
  bool ioFailed;
  Outcome outcome = Outcome::Success();
};
template <typename F>
Captured CaptureRun(FileSystem& files, Transaction& transaction, F&& conversion, bool commit) {
  transaction.Discard();
  std::string out;
  StringConsole console(out);
  Run run{Header(), transaction, files, console};
  Outcome outcome = Outcome::Success();
  if constexpr (std::is_same_v<decltype(conversion(run)), Outcome>)
    outcome = conversion(run);
  else
    outcome = Outcome::SuccessIf(conversion(run));
  bool failed = transaction.IoFailed();
  if (commit && !failed) transaction.Commit("kelvor.jnl");
  if (failed) transaction.Discard();
  return {outcome.Succeeded(), out, failed, outcome};
}
template <typename F>
Captured RunCaptured(F&& conversion, bool commit = true) {
  return CaptureRun(ProcessFileSystem(), RungTransaction(), conversion, commit);
}
// The same on a file system of the test's own (a fault-injecting one), with a transaction of its own on it.
template <typename F>
Captured RunCapturedOn(FileSystem& files, F&& conversion) {
  Transaction transaction(files);
  return CaptureRun(files, transaction, conversion, true);
}

}  // namespace kelvor::test
