// Making files and directory entries durable: what the commit of a rung waits for before the journal names the
// staged files, and before the journal is removed again.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace kelvor {

class FileSystem;

// fsync of one file or directory. A file error code (0 ok), the failure noted (file_failure.h).
uint16_t SyncPath(FileSystem& files, const std::string& path);

// Makes the regular files and the directories (their entries) durable. Every path is grouped by the file system of
// its directory (a file we created is never a mount point of its own): a group of a few paths is synced path by
// path, a larger one by one syncfs of its file system, after which each file's own writeback errors are checked.
// secondNames are files whose bytes this run did not write (second names of old files): they are synced like the
// others in a small group, but have no writeback of this run to check after a syncfs.
uint16_t MakeDurable(FileSystem& fs, const std::set<std::string>& files, const std::set<std::string>& dirs,
                     const std::set<std::string>& secondNames = {});
// The same for views of paths the caller holds (a commit names every file its rung staged or placed).
uint16_t MakeDurable(FileSystem& fs, const std::set<std::string_view>& files, const std::set<std::string_view>& dirs,
                     const std::set<std::string_view>& secondNames);

// Creates or truncates the file, writes all of data into it and syncs it. A file error code (0 ok).
uint16_t WriteDurably(FileSystem& files, const std::string& path, const std::string& data);
// The same for bytes made as they are written: `next` gives the next piece (valid until it is asked again), empty
// once there are no more.
uint16_t WriteDurably(FileSystem& files, const std::string& path, const std::function<std::string_view()>& next);

}  // namespace kelvor
