// A generated installation for the damaged-installation table, and the program run on it as a process.
//
// Each board lives in a fresh /tmp/kvdmg-XXXXXX (always 17 characters, so the installation root is always 24 and
// the cases can name lengths): the installation in board/, and beside it beside/, a directory the run must leave
// exactly as it was (it is also where dangling links of the cases point, so nothing may appear there).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "lib/bytes.h"

namespace kelvor::test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Sets the text field of capacity `cap` (a length byte and cap characters) at byte `at` of the file at `path`, all
// of it cleared first, in place: the file keeps its owner and mode. False when the file is too short for the field.
inline bool SetTextField(const std::string& path, size_t at, size_t cap, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (data.size() < at + cap + 1) return false;
  std::fill(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + cap + 1), 0);
  PutStr(data.data() + at, cap, text);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return true;
}

struct ProcessResult {
  int exitCode = -1;  // 128 + signal when killed
  bool timedOut = false;
  std::string out, err;
};

// Runs argv[0] (looked up in PATH) in cwd with stdin from /dev/null; kills it after timeoutSeconds. `inChild`, when
// given, runs in the child just before the exec, its descriptors in place; when it returns false, the child ends with
// exit code 125 (what it wrote on stderr says why).
inline ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd, int timeoutSeconds,
                                const std::function<bool()>& inChild = {}) {
  ProcessResult result;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(outPipe[1], 1) < 0 || ::dup2(errPipe[1], 2) < 0 ||
        ::chdir(cwd.c_str()) != 0)
      ::_exit(127);
    if (inChild && !inChild()) ::_exit(125);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && pid > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[65536];
      const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The program where another user (nobody) may run it: the build directory may lie below a directory only its owner
// can enter (a clone in root's home), so it is copied once into a temporary directory of its own, mode 0755, which
// is removed when the test process ends. Empty when the copy could not be made.
inline const std::string& ProgramForOtherUsers() {
  static const struct Copy {
    std::string dir, program;
    Copy() {
      char templ[] = "/tmp/kvbin-XXXXXX";
      if (!::mkdtemp(templ)) return;
      dir = templ;
      std::error_code ec;
      if (::chmod(dir.c_str(), 0755) == 0 && fs::copy_file(KELVOR_UPGRADE_BIN, dir + "/kelvor-upgrade", ec) &&
          ::chmod((dir + "/kelvor-upgrade").c_str(), 0755) == 0)
        program = dir + "/kelvor-upgrade";
    }
    ~Copy() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } copy;
  return copy.program;
}

// What a directory tree holds, without following links: relative path -> kind and content.
inline std::map<std::string, std::string> TreeOf(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    const auto status = fs::symlink_status(p, ec);
    std::string what;
    if (fs::is_symlink(status)) {
      what = "link " + fs::read_symlink(p, ec).string();
    } else if (fs::is_directory(status)) {
      what = "dir";
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(p, std::ios::binary);
      what = "file " + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      what = "other";
    }
    tree[fs::relative(p, dir, ec).string()] = what;
  }
  return tree;
}

class Board {
 public:
  // Writes a tiny installation at `revision` with the sample generator.
  explicit Board(const std::string& revision) {
    char templ[] = "/tmp/kvdmg-XXXXXX";
    if (!::mkdtemp(templ)) return;
    base_ = templ;
    fs::create_directories(base_ + "/beside/sub");
    std::ofstream(base_ + "/beside/keep.txt") << "left alone\n";
    const ProcessResult gen = RunProcess({"python3", "-B", std::string(KELVOR_SOURCE_DIR) + "/tools/kelvor_sample.py",
                                          base_ + "/board", "--size", "tiny", "--revision", revision},
                                         base_, 60);
    generated_ = gen.exitCode == 0;
    generatorOutput_ = gen.out + gen.err;
  }
  ~Board() {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  bool Generated() const { return generated_; }
  const std::string& GeneratorOutput() const { return generatorOutput_; }
  // The temporary directory holding the installation, without a trailing "/".
  const std::string& Base() const { return base_; }
  // The installation root as its files store it, with the trailing "/".
  std::string Root() const { return base_ + "/board/"; }
  std::string Beside() const { return base_ + "/beside/"; }
  std::string operator/(const std::string& rel) const { return Root() + rel; }

  Bytes Read(const std::string& rel) const {
    std::ifstream in(Root() + rel, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void Write(const std::string& rel, const Bytes& data) const {
    std::ofstream out(Root() + rel, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  void WriteText(const std::string& rel, const std::string& text) const { Write(rel, Bytes(text.begin(), text.end())); }

  // Remembers a file's bytes as the damage left them, for the checks after the run.
  void Keep(const std::string& rel) { kept_[rel] = Read(rel); }
  const Bytes& Kept(const std::string& rel) const { return kept_.at(rel); }
  bool Unchanged(const std::string& rel) const { return kept_.count(rel) && Read(rel) == kept_.at(rel); }
  // Remembers the names in a directory of the installation.
  void KeepListing(const std::string& rel) { listings_[rel] = Listing(rel); }
  bool ListingUnchanged(const std::string& rel) const {
    return listings_.count(rel) && Listing(rel) == listings_.at(rel);
  }
  // The names in the directory that were not there when KeepListing was called.
  std::vector<std::string> NewNamesIn(const std::string& rel) const {
    std::vector<std::string> added;
    const auto& before = listings_.at(rel);
    for (const auto& name : Listing(rel))
      if (std::find(before.begin(), before.end(), name) == before.end()) added.push_back(name);
    return added;
  }

  // Everything in the temporary directory but the installation.
  std::map<std::string, std::string> Surroundings() const {
    std::map<std::string, std::string> all = TreeOf(base_);
    std::map<std::string, std::string> outside;
    for (auto& [path, what] : all)
      if (path != "board" && path.rfind("board/", 0) != 0) outside[path] = what;
    return outside;
  }

 private:
  std::vector<std::string> Listing(const std::string& rel) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Root() + rel, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string base_;
  bool generated_ = false;
  std::string generatorOutput_;
  std::map<std::string, Bytes> kept_;
  std::map<std::string, std::vector<std::string>> listings_;
};

}  // namespace kelvor::test
