// The journal of a rung (kelvor.jnl): the operations that complete the rung's commit, written and made durable
// before any of them is applied, so that a run cut short can be finished by the next one. Its bytes are described
// in docs/journal.md; the commit that writes it is Transaction::Commit (transaction.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvor {

class FileSystem;

// The journal of a rung being committed, beside kelvor.dat.
inline constexpr const char* kJournalFileName = "kelvor.jnl";

struct StagedOp {
  enum Kind : uint8_t { kReplace = 1, kErase = 2, kRemoveDir = 3, kWriteAt = 4 };
  Kind kind;
  std::string path;     // staged file (kReplace) or the path acted on
  std::string target;   // kReplace: the file it replaces
  uint32_t offset = 0;  // kWriteAt
  std::string bytes;    // kWriteAt
  // The rung found CanReplaceOrErase() true for it when it recorded it, so the commit need not look for a directory
  // there again (nothing but the rung changes the installation meanwhile); it still tests the flags (ApplyTest).
  // Not part of the journal.
  bool verified = false;
  // kReplace: the staged file is a second name of an old file (LinkFileAsCopy), no bytes this run wrote: there is
  // no writeback of it to check. Not part of the journal.
  bool secondName = false;
  // The rung found with ApplyTest that the commit can apply it when it recorded it: the commit does not test it
  // again. Not part of the journal.
  bool tested = false;
};

// What a journal belongs to: the revision of kelvor.dat the step moves from and the one it stamps, and checksums
// (ChecksumOf) of the whole kelvor.dat before and after the step (equal when the step does not replace it).
struct JournalIdentity {
  std::string from, to;
  uint64_t fromSum = 0, toSum = 0;
};

// The journal's bytes: KVJ2 with an identity, KVJ1 without one.
std::string EncodeJournal(const std::vector<StagedOp>& ops, const std::optional<JournalIdentity>& identity);
// Creates or truncates `path` and writes those bytes into it, durably, made a piece of about `piece` bytes at a
// time: a rung's journal, an operation per file it erases or replaces, is never held whole. A file error code.
uint16_t WriteJournal(FileSystem& files, const std::string& path, const std::vector<StagedOp>& ops,
                      const std::optional<JournalIdentity>& identity, size_t piece = 256 * 1024);
// What one operation adds to them, by the lengths of its path, target and bytes: the free-space estimate counts a
// rung's journal without making it.
size_t JournalBytesOf(size_t path, size_t target, size_t bytes = 0);
// False for bytes that are no complete journal (torn: cut short, or a checksum that does not match). ops receives
// the operations, identity the identity of a KVJ2 journal.
bool DecodeJournal(const std::string& in, std::vector<StagedOp>& ops, std::optional<JournalIdentity>& identity);

// Applies the operations in order and makes the directories and files they changed durable. Each one can be
// applied again after an interruption with the same result. A file error code (0 ok).
uint16_t ApplyOps(FileSystem& files, const std::vector<StagedOp>& ops);

// Removes the journal and makes its removal durable. A file error code (0 ok).
uint16_t RemoveJournal(FileSystem& files, const std::string& journalPath);

// What RecoverJournal did.
enum class Recovery {
  kNothing,        // no journal, or a torn one (removed)
  kCompleted,      // an interrupted commit was completed
  kStale,          // the journal belongs to another kelvor.dat: it and its staged files were removed, nothing applied
  kFailed,         // an I/O failure before anything of the journal was applied (noted, see file_failure.h)
  kPartlyApplied,  // an operation of the journal failed; it stays in place, and a later run completes it
  kUnknownOperation,  // the journal holds an operation kind this build does not know: left in place, nothing applied
};

// False when an operation of a complete journal is of a kind this build does not know; unknown receives that kind.
bool KnownOperations(const std::vector<StagedOp>& ops, uint8_t* unknown = nullptr);

// What a journal an earlier run left is, looked at without changing anything: the one sorting that both the run's
// recovery and --check read.
struct LeftJournal {
  enum class State : uint8_t {
    kNone,              // no journal
    kUnreadable,        // the journal, or kelvor.dat it must be matched with, cannot be read (noted)
    kTorn,              // never complete: none of its operations ran
    kUnknownOperation,  // complete, with an operation kind this build does not know (`unknownKind`)
    kStale,             // its identity matches kelvor.dat neither before nor after its step
    kPending,           // complete and this kelvor.dat's: its step is to be completed
  };
  State state = State::kNone;
  std::vector<StagedOp> ops;
  std::optional<JournalIdentity> identity;
  uint8_t unknownKind = 0;
};
LeftJournal ExamineJournal(FileSystem& files, const std::string& journalPath, const std::string& configPath);

// If a complete journal is found at journalPath, makes it and its name durable (the run that wrote it may have been
// killed before it synced its directory), then applies it and removes it, unless it names an identity that
// configPath (kelvor.dat) matches neither before nor after the step: such a journal is stale (a backup restored
// over a tree an interrupted run left, or a copy of another installation's) and is removed with the staged files it
// names that `ours` finds in this installation (all of them when it is empty): a staged file elsewhere belongs to
// another installation and stays. `found` receives the journal's identity, when it has one.
Recovery RecoverJournal(FileSystem& files, const std::string& journalPath, const std::string& configPath,
                        JournalIdentity* found, const std::function<bool(const std::string& path)>& ours = {});

// True when the real path of `path`'s directory is one of `dirs` or lies below one.
bool InDirectories(FileSystem& files, const std::string& path, const std::vector<std::string>& dirs);

// The checksum of a JournalIdentity (and of a journal's bytes).
uint64_t ChecksumOf(const std::string& bytes);
// Reads a whole regular file; a file error code (kFileNotFound when it is missing), the failure noted.
uint16_t ReadFileBytes(FileSystem& files, const std::string& path, std::string& out);

}  // namespace kelvor
