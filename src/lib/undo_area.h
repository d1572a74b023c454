// The undo's own directories: kelvor.undo beside kelvor.dat and a place (.kelvor-undo) on each other file system
// that holds second names. Only directories the runs made are used, and in them only the names the undo gives
// (second names, its manifest, the step file, the restore's journal, and their staged names) are ever erased:
// anything else stays, and so does its directory. Nothing here prints; failures are noted (file_failure.h).
//
// Making kelvor.undo changes the installation directory's times, which the undo must give back: it is made under a
// name that holds those times (kelvor.undo.times-...), its first manifest written in it, and only then renamed to
// kelvor.undo. Its removal goes the same way backwards (at the end of a restore the name ends in ".restored"). A run
// killed in between leaves that name, and whichever command comes next removes it and gives the directory its times
// back (TidyUnmadeArea).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/undo_manifest.h"

namespace kelvor {

class FileSystem;

// Makes kelvor.undo, durably, holding the manifest `bytesFor` gives for the area's own status: the installation
// directory's times `dotTimes` are in its name until the manifest holding them is durable. A file error code.
uint16_t MakeUndoArea(FileSystem& files, const UndoTimes& dotTimes,
                      const std::function<std::string(const FileStatus& area)>& bytesFor);

// Makes the place `place` (a directory named .kelvor-undo) durably, with the owner and permissions of the directory
// it is made in. status receives its status. A file error code.
uint16_t MakeUndoPlace(FileSystem& files, const std::string& place, FileStatus& status);

// What a removal found.
struct UndoRemoval {
  std::vector<std::string> keptDirectories;  // undo directories left because they hold names the undo did not give
  bool restoreEnded =
      false;  // TidyUnmadeArea: the area it removed was a restore's (its manifest, or its name, says so)
};

// Erases the undo's own names in `dir` and removes it, durably unless `syncParent` is false (the caller syncs the
// directory above it). A directory that holds anything else stays (and is listed in `removal`); a file error code
// for a failure.
uint16_t RemoveUndoDirectory(FileSystem& files, const std::string& dir, UndoRemoval& removal, bool syncParent = true);

// Removes kelvor.undo (under the name that holds `dotTimes` first, when given, marked as the end of a restore with
// `endsRestore`) and gives the installation directory those times. A file error code; where only the times failed,
// their name is made again (empty) for the next command to set them.
uint16_t RemoveOwnUndoArea(FileSystem& files, const UndoTimes* dotTimes, UndoRemoval& removal,
                           bool endsRestore = false);

// Whether anything of the undo area is left: kelvor.undo, or a name that holds the installation directory's times (true
// where the directory cannot be listed).
bool UndoAreaLeft(FileSystem& files);

// A kelvor.undo.times-... that a command killed while it made or removed kelvor.undo left: removed, and the
// installation directory's times put back. A file error code; `found` tells whether there was one.
uint16_t TidyUnmadeArea(FileSystem& files, bool& found, UndoRemoval& removal);

// The places of `manifest` that are the undo's own: each a directory (no link) named .kelvor-undo, inside this
// installation (`inside`), and, where `byInode`, the very directory the runs made.
std::vector<std::string> PlacesOf(FileSystem& files, const UndoManifest& manifest,
                                  const std::function<bool(const std::string& path)>& inside, bool byInode);

}  // namespace kelvor
