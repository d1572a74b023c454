// Whole files put under another name: copies, second names (links) that do what a copy would, and renames that
// fall back to a copy across file systems.
#pragma once

#include <cstdint>
#include <string>

#include "lib/file_owner.h"
#include "lib/file_system.h"

namespace kelvor {

// The copy takes the owner of a new file named ownerOf (the target when not given; see OwnerForNewFile), and the
// permissions of the file it replaces, or else those of its source.
bool CopyFile(FileSystem& files, const std::string& source, const std::string& target, bool keepTime,
              const std::string& ownerOf = {});
// Gives `source` the second name `target` where that does what CopyFile(source, target, true, ownerOf) does once the
// source's name is erased: the source is a regular file (not a link to one) with no other name, both names are on
// one file system, and the source already has the owner and group the copy would be given (and the permissions,
// where the copy replaces a file). No bytes are written and erasing the old name afterwards frees nothing. False (and
// nothing done) when it cannot be linked; the caller copies then. A link does not open the source: the caller must
// first have found that the source opens for reading and writing, as CopyFile's does, or it would copy a file
// CopyFile refuses. linked, when given, receives the source's device and inode once linked.
bool LinkFileAsCopy(FileSystem& files, const std::string& source, const std::string& target,
                    const std::string& ownerOf = {}, FileStatus* linked = nullptr);
// The same where the caller knows the owner the copy would be given.
bool LinkFileAsCopy(FileSystem& files, const std::string& source, const std::string& target, const NewFileOwner& owner,
                    FileStatus* linked = nullptr);
// Copies every byte of the file open at `in` (named `source`) into the one open at `out` (named `target`), from the
// start. A file error code (0 ok), the failure noted.
uint16_t CopyBytes(FileSystem& files, int in, const std::string& source, int out, const std::string& target);
int32_t RenameFile(FileSystem& files, const std::string& oldName, const std::string& newName);

}  // namespace kelvor
