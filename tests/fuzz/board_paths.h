// Path text as the fuzz target sees it: the lexical form of a path, whether it lies inside a directory, and the
// rewriting of a stored path field so that it names a place inside the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvfuzz {

// What the operating system sees of a path held in a std::string: the text before the first zero byte.
std::string_view Effective(std::string_view path);

// The absolute lexical form: relative paths are taken against `cwd`, "." and empty components are dropped and
// ".." removes the component before it. No symlink is looked at. The result has no trailing "/" (except "/").
std::string Normalize(std::string_view path, std::string_view cwd);

// Whether a normalized path is `dir` (normalized, no trailing "/") or lies below it.
bool IsInside(std::string_view normalized, std::string_view dir);

// The stored path rewritten to lie inside the board: an absolute path becomes board + its components, a relative
// one (taken against the board, the current directory of the run) keeps its components; "." and ".." components
// (as the OS would read them, up to a zero byte) are dropped. Empty stays empty and a missing trailing separator
// stays missing. The result is cut to `cap` characters without a final "." or ".." component.
// `board` is absolute, ends with "/" and is shorter than `cap`.
std::string ContainedPath(std::string_view stored, std::string_view board, size_t cap);

// ContainedPath applied to a Str[cap] field (length byte and characters) in place.
void ContainStrField(uint8_t* field, size_t cap, std::string_view board);

}  // namespace kvfuzz
