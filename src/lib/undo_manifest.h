// The undo manifest: what kelvor.undo holds and what the runs did, entry by entry, so that --restore can put the
// installation back exactly as it was before the first run, and can tell when it cannot. Its bytes are described in
// docs/undo.md. Nothing here prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvor {

class FileSystem;
struct FileStatus;

inline constexpr const char* kUndoDirectory = "kelvor.undo";
inline constexpr const char* kUndoManifest = "kelvor.undo/manifest";
// The manifest of a restore that has begun: its journal renamed the manifest to this name.
inline constexpr const char* kUndoManifestRestoring = "kelvor.undo/manifest.restoring";
// The manifest of a removal of the area that has begun (--discard-undo, --no-undo): it lists the places to remove.
inline constexpr const char* kUndoManifestDiscarding = "kelvor.undo/manifest.discarding";
// What the step in progress makes and moves ahead of its commit, written before it stages anything; its commit
// takes it into the manifest and erases it.
inline constexpr const char* kUndoStep = "kelvor.undo/step";
// The journal of a restore (a plain run never takes it for one of its own).
inline constexpr const char* kRestoreJournal = "kelvor.undo/restore.jnl";
// The undo area of a file system other than kelvor.undo's, in a directory of the run's own on it.
inline constexpr const char* kUndoPlaceName = ".kelvor-undo";

struct UndoTimes {
  int64_t accessed = 0, accessedNs = 0, modified = 0, modifiedNs = 0;
  bool operator==(const UndoTimes&) const = default;
};
UndoTimes TimesOf(const FileStatus& st);

// Which file stands at a name: what tells a file the runs left from one put there or changed since. inode 0:
// nothing stands there.
struct FileIdentity {
  uint64_t device = 0, inode = 0;
  int64_t size = 0, modified = 0, modifiedNs = 0;
  bool Present() const { return inode != 0; }
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentityOf(const FileStatus& st);
// The same file, or (where the installation was copied or moved to another file system, and no inode can tell) one
// with the same size and modification time; nothing and nothing are the same too.
bool SameFile(const FileIdentity& recorded, const FileIdentity& found, bool byInode);

struct UndoEntry {
  enum Kind : uint8_t {
    kKept = 1,              // path stood with the file now at undoName (a second name, or a copy)
    kCreated = 2,           // path did not exist: a restore erases it
    kCreatedDirectory = 3,  // the directory did not exist: a restore removes it
    kRemovedDirectory = 4,  // the directory was removed: a restore makes it again with mode, owner, group, times
    kDirectoryTimes = 5,    // the times of a directory before a run changed its entries
    kPlace = 6,             // a directory holding second names on another file system (path), made by the run
    kMoved = 7,             // path stood with the file the run gave the new name undoName (in the installation)
    kStaged = 8,            // (the step file only) a name a step stages or places that was free when it began
    kAfter = 9,             // what a later step left at path, which an earlier entry records
  };
  Kind kind = kKept;
  // Not stored: the run that kept the file found no other name of it, so the undo alone holds its bytes (SizeOf
  // needs no look-up). Beside the kind and the ids, where it fills no padding of its own: a rung holds an entry per
  // file it keeps, moves or creates until its commit.
  bool heldAlone = false;
  uint32_t mode = 0, owner = 0, group = 0;  // kKept, kMoved, kRemovedDirectory: the old file's or directory's
  std::string path;
  std::string undoName;  // kKept, kMoved
  int64_t size = 0;      // kKept, kMoved: the old file's size
  UndoTimes times;       // kKept, kMoved, kRemovedDirectory, kDirectoryTimes
  // kKept: the file at undoName; kMoved: the old file, now at its new name; kPlace: the place's directory.
  uint64_t device = 0, inode = 0;
  // kKept, kCreated, kAfter: what the commit left at path (nothing, for a file it erased).
  FileIdentity after;
  // kelvor.dat's kKept and kAfter: ConfigSum() of the file the commit left (a sysop who moves the installation
  // corrects its paths, which is no change a restore loses); 0 elsewhere.
  uint64_t afterSum = 0;
};

struct UndoManifest {
  std::string revision;  // what kelvor.dat held when the undo began
  uint32_t nextNumber = 1;
  // The installation directory and kelvor.undo as the undo began: a restore tells from them an installation moved
  // or copied elsewhere, and an undo area that is not the one the runs made. 0 in a manifest of an earlier version.
  uint64_t rootDevice = 0, rootInode = 0, areaDevice = 0, areaInode = 0;
  int64_t rootBorn = 0, rootBornNs = 0, areaBorn = 0, areaBornNs = 0;  // when they were made, where that is known
  // 2: this version's; 1: an earlier version's, which recorded no identities (a restore cannot tell what it would
  // give back, and refuses).
  uint8_t version = 2;
  std::vector<UndoEntry> entries;
};

// The manifest's bytes, and those of a step file (the same, with the entries of one step).
std::string EncodeUndoManifest(const UndoManifest& manifest);
// False for bytes that are no complete manifest.
bool DecodeUndoManifest(const std::string& in, UndoManifest& manifest);
// The bytes of one entry, and of the parts around the entries: a rung encodes only the entries it adds.
void AppendUndoEntry(std::string& out, const UndoEntry& e);
std::string ManifestHead(const UndoManifest& manifest);
// Decoding the same parts: the head (magic, revision, identities, version) from the start of `in`, and the entry at
// `at` of a manifest of `version`; `in` ends where the entries may end. False for bytes that are no such part.
bool TakeManifestHead(const std::string& in, size_t& at, UndoManifest& manifest);
bool TakeUndoEntry(const std::string& in, size_t& at, uint8_t version, UndoEntry& e);
std::string ManifestBytes(const std::string& head, uint64_t headSum, const std::string& added, uint32_t nextNumber,
                          size_t count);

// What is found of an undo area.
enum class UndoState : uint8_t {
  kNone,        // no manifest (an undo directory without one holds nothing a restore could use)
  kPresent,     // a manifest
  kRestoring,   // a restore has begun: only --restore may go on
  kDiscarding,  // a removal of the area has begun: only --discard-undo (or --no-undo) may go on
  kUnreadable,  // a manifest that cannot be read, is damaged, or lies in no undo area the runs made (noted)
};
// Reads the manifest in kelvor.undo, which must be a directory (no link).
UndoState ReadUndoManifest(FileSystem& files, UndoManifest& manifest);
// The same without reading it: which of the area's manifests tells its state (`found` receives its name, null where
// none does).
UndoState FindUndoManifest(FileSystem& files, const char*& found);
// Notes a manifest whose bytes are no manifest, as ReadUndoManifest() does.
void NoteDamagedManifest(const std::string& name);
// What tells that a restore has begun (UndoState::kRestoring): the manifest's new name, or the restore's journal
// where a power cut kept it and lost that rename.
const char* RestoreMarker(FileSystem& files);

// True when the installation directory and kelvor.undo are those the undo began with (device and inode): the
// inodes the manifest records then name the files the runs kept and left. Otherwise (the installation, or the undo
// area, was copied) only what a copy keeps can tell them: size, mode, owner and times.
bool UndoAreaIsTheOneMade(FileSystem& files, const UndoManifest& manifest);

// A second name's number in a place ("000017"): the names the undo gives the files it keeps.
bool IsSecondName(const std::string& name);

// The CRC-64 of kelvor.dat's bytes without the installation's two paths (SystemPath and DataPath, which a sysop
// corrects after moving the installation); never 0.
uint64_t ConfigSum(const std::string& bytes);

}  // namespace kelvor
