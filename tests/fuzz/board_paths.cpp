/*
 * Works on path text alone, without asking the file system, to tell where a path leads and to
 * rewrite stored paths relative to a board directory. Normalize gives the absolute form that
 * IsInside compares, while ContainedPath drops dot components and puts absolute paths under the
 * board. ContainStrField applies that to a string field in place. Symbolic links are not followed.
 */
#include "board_paths.h"

#include <vector>

#include "lib/bytes.h"

namespace kvfuzz {
namespace {

// Compares what the platform would see, so ".." followed by a zero byte and more text still counts
// as "..".
bool IsDotOrDotDot(std::string_view component) {
  std::string_view e = Effective(component);
  return e == "." || e == "..";
}

}  // namespace

std::string_view Effective(std::string_view path) {
  size_t zero = path.find('\0');
  return zero == std::string_view::npos ? path : path.substr(0, zero);
}

// For example, "../x//y/." with cwd "/a/b" gives "/a/x/y". A ".." at the root is ignored. Zero
// bytes are not cut here.
std::string Normalize(std::string_view path, std::string_view cwd) {
  std::string full;
  if (path.empty() || path[0] != '/') {
    full.assign(cwd);
    full += '/';
  }
  full.append(path);
  // These views point into full, which must stay unchanged until out is built.
  std::vector<std::string_view> parts;
  std::string_view rest(full);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

// Pass dir without a trailing slash. The check of the next character keeps "/board2" from counting
// as inside "/board".
bool IsInside(std::string_view normalized, std::string_view dir) {
  if (normalized.substr(0, dir.size()) != dir) return false;
  return normalized.size() == dir.size() || normalized[dir.size()] == '/';
}

// Here board needs its trailing slash, since components are appended directly: "/../a/./b" with
// "/brd/" gives "/brd/a/b".
std::string ContainedPath(std::string_view stored, std::string_view board, size_t cap) {
  const bool absolute = !stored.empty() && stored[0] == '/';
  const bool trailingSlash = !stored.empty() && stored.back() == '/';
  std::string out = absolute ? std::string(board) : std::string();
  bool any = false;
  std::string_view rest = stored;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (Effective(part).empty() || IsDotOrDotDot(part)) continue;
    out.append(part);
    out += '/';
    any = true;
  }
  // If no component was kept, out may be empty, and there is no added slash to remove.
  if (any && !trailingSlash) out.pop_back();
  if (out.size() > cap) out.resize(cap);
  // A cut can leave "." or ".." as the last component.
  std::string_view e = Effective(out);
  size_t lastSlash = e.rfind('/');
  std::string_view last = lastSlash == std::string_view::npos ? e : e.substr(lastSlash + 1);
  // With a cap of 4, "a/..b" is cut to "a/..", which this shortens to "a/".
  if (last == "." || last == "..") out.resize(lastSlash == std::string_view::npos ? 0 : lastSlash + 1);
  return out;
}

void ContainStrField(uint8_t* field, size_t cap, std::string_view board) {
  kelvor::PutStr(field, cap, ContainedPath(kelvor::GetStr(field, cap), board, cap));
}

}  // namespace kvfuzz
