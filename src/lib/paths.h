// Path text (trailing slashes, directory parts, extensions, names the file layer refuses) and directories: testing,
// creating, emptying and removing them. Nothing here prints or throws; failures are noted (file_failure.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "lib/file_system.h"

namespace kelvor {

// Names handed to the file layer hold at most this many characters; longer names are cut.
constexpr size_t kMaxFileName = 255;
std::string CutFileName(std::string name);

// A name with a zero byte in it (a damaged record's text) names no file: the platform would read it only up to
// that byte, that is, as the name of another file. The file layer, InputFile/OutputFile and the transaction refuse
// such names: opening, testing or erasing one finds no file (code 2), creating one fails with code 218.
bool HasZeroByte(const std::string& name);

bool DirExists(FileSystem& files, const std::string& path);
bool CreateDirPath(FileSystem& files, const std::string& path);
// Walks the directories leading to `path` and `path` itself, from the top down, each with a trailing slash, and
// calls make() for each one that does not exist, stopping at the first false. True at once when the directory
// exists, false for a name with a zero byte; otherwise true when every make() succeeded.
bool MakeMissingDirectories(FileSystem& files, const std::string& path,
                            const std::function<bool(const std::string& dir)>& make);
bool RemoveDir(FileSystem& files, const std::string& path);
void DeleteFilesExcept(FileSystem& files, const std::string& directory, const std::string& keep);
std::string AddTrailingSlash(const std::string& path);
// The path without the slashes it ends with; the root directory ("/", "//") stays "/", and "" stays "".
std::string WithoutTrailingSlashes(std::string path);
// The directory part of a path ("." for a bare name, "/" for a name in the root directory).
std::string DirectoryOf(const std::string& path);
// The nearest directory of `path` (itself included when it is one) that exists; "." for a relative path none of
// whose directories exists.
std::string ExistingDirectoryOf(FileSystem& files, std::string path);
// True when path is dir or lies below it (both absolute, without trailing "/" but for "/").
bool PathWithin(const std::string& path, const std::string& dir);
std::string StripExtension(const std::string& name);

}  // namespace kelvor
