// The file layer: open-file operations that retry a refusal for lack of access, whole-file and directory
// operations, and path helpers, on top of a FileSystem (file_system.h): every operation acts through the one it is
// given (an open FileHandle, through the one it was opened on). Nothing here prints or throws; every operation
// reports through its result and the library-wide LastFileError.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lib/file_system.h"

namespace kelvor {

// File error codes (0 success). Platform error numbers map onto them through FileErrorFromErrno.
inline constexpr uint16_t kFileOk = 0;
inline constexpr uint16_t kFileNotFound = 2;
inline constexpr uint16_t kFileNameTooLong = 3;
inline constexpr uint16_t kFileTooManyOpen = 4;
inline constexpr uint16_t kFileAccessDenied = 5;
inline constexpr uint16_t kFileBadHandle = 6;
inline constexpr uint16_t kFileShortRead = 100;
inline constexpr uint16_t kFileWriteFailure = 101;
inline constexpr uint16_t kFileOutOfMemory = 217;
inline constexpr uint16_t kFileInvalidArgument = 218;
// Not from the platform's table: a FIFO, device or socket where a regular file belongs (ENODEV's number). It fails
// at once, without retries, and never blocks.
inline constexpr uint16_t kFileNotRegular = 19;

uint16_t FileErrorFromErrno(int err);

// Code of the last attempt of the last operation that records codes.
extern int32_t LastFileError;

// Retry settings: at most RetryCount attempts, RetryDelayMs after every attempt refused with code 5.
extern uint16_t RetryCount;
extern uint16_t RetryDelayMs;

// The pause between retries; tests install a function that does not sleep. Passing nullptr restores WaitMs.
using PauseFunction = void (*)(uint16_t ms);
void SetPauseFunction(PauseFunction pause);

// Open modes: low two bits give the access; the sharing bits have no effect here.
constexpr uint8_t kModeRead = 0;
constexpr uint8_t kModeWrite = 1;
constexpr uint8_t kModeReadWrite = 2;
constexpr uint8_t kModeReadWriteShared = 66;

// Names handed to the file layer hold at most this many characters; longer names are cut.
constexpr size_t kMaxFileName = 255;
std::string CutFileName(std::string name);

// A name with a zero byte in it (a damaged record's text) names no file: the platform would read it only up to
// that byte, that is, as the name of another file. The file layer, InputFile/OutputFile and the transaction refuse
// such names: opening, testing or erasing one finds no file (code 2), creating one fails with code 218.
bool HasZeroByte(const std::string& name);

// An open file of a file system. Positions and counts are in records of RecSize bytes.
class FileHandle {
 public:
  explicit FileHandle(FileSystem& files, std::string name = {}) : Files(&files), Name(std::move(name)) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  FileSystem* Files;
  std::string Name;
  uint16_t RecSize = 1;
  int Fd = -1;
  int64_t Position = 0;  // in bytes

  bool IsOpen() const { return Fd >= 0; }
};

// One attempt to open name with the given open(2) flags, never blocking (a FIFO where a data file belongs must not
// hang the run) and accepting regular files only: a directory is refused with code 5, like the platform refuses
// writing one, anything else fails with kFileNotRegular. On a read-only file system an open for reading and writing
// of an existing file falls back to reading. Returns a file error code; fdOut receives the descriptor and, when
// given, statusOut the file's status as the open found it. A file created with O_CREAT | O_EXCL is new and regular,
// so it is not looked at again (statusOut is left as it was).
uint16_t OpenRegular(FileSystem& files, const std::string& name, int flags, int& fdOut,
                     FileStatus* statusOut = nullptr);

bool OpenFileRetry(FileHandle& f, uint16_t recSize, uint8_t mode);
bool CreateFileRetry(FileHandle& f, uint16_t recSize, uint8_t mode);
bool SeekRetry(FileHandle& f, int32_t recordIndex);
bool ReadRetry(FileHandle& f, void* buffer, int32_t count, int32_t& countRead);
bool WriteRetry(FileHandle& f, const void* buffer, int32_t count, int32_t& countWritten);
bool ReadRecordRetry(FileHandle& f, void* buffer);
// Closes the file (not retried); returns the code of closing. Closing a closed handle returns 0.
uint16_t CloseFile(FileHandle& f);
// Size of the open file in bytes, or -1 (errOut, when given, receives the error number).
int64_t FileSizeBytes(const FileHandle& f, int* errOut = nullptr);

// Who a file (or directory) the run creates under, or to take, the name `name` belongs to: the file it replaces,
// when `name` is a regular file (or a link to one), keeps its owner, group and permissions; anything new takes the
// owner and group of the directory it is created in, and its permissions from that directory too, whatever the
// umask of the process: a new directory the directory's mode (its set-group-ID bit included), a new file the read
// and write bits the directory grants (rwxrwsr-x gives rw-rw-r--). Taken before the new file is created.
struct NewFileOwner {
  bool known = false;  // false: neither the file nor its directory could be looked at; nothing is changed
  bool replaces = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // the replaced file's permissions, or else those of the directory the entry is made in
};
NewFileOwner OwnerForNewFile(FileSystem& files, const std::string& name);
// The same for a name already known to hold the regular file `replaced` (a status that did not follow a link).
NewFileOwner OwnerReplacing(const FileStatus& replaced);
// Gives the new file or directory open at fd that owner and the permissions it takes (see NewFileOwner). An owner or
// group the process may not give (it is not root, or not a member of the group) stays as the system gave it; that is
// no failure, and nothing is reported.
void GiveOwner(FileSystem& files, int fd, const NewFileOwner& owner);

// True when nothing that could hold a file stands at the name: nothing there, a directory, FIFO or device, a dangling
// link or a link loop, a path through a file, a name too long or holding a zero byte. Conversions that skip a
// missing file skip these too (see OpenFailedOnAFile).
bool NamesNoFile(FileSystem& files, const std::string& name);
void WaitMs(uint16_t ms);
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
// CopyFile refuses.
bool LinkFileAsCopy(FileSystem& files, const std::string& source, const std::string& target,
                    const std::string& ownerOf = {});
// The same where the caller knows the owner the copy would be given.
bool LinkFileAsCopy(FileSystem& files, const std::string& source, const std::string& target,
                    const NewFileOwner& owner);
int32_t RenameFile(FileSystem& files, const std::string& oldName, const std::string& newName);
bool EraseFile(FileSystem& files, const std::string& name);
bool FileExists(FileSystem& files, const std::string& name);
// After an open of `name` failed with `code`: true when a file is there whose bytes the failure keeps from the caller
// (access refused, no descriptor left, an I/O error), which is not the same as a missing file. False when there is no
// file's content to read: nothing is there (code 2, a dangling link or a link loop, a path through a file), or a
// directory, a FIFO or a device is.
bool OpenFailedOnAFile(FileSystem& files, const std::string& name, uint16_t code);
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
// True when path is dir or lies below it (both absolute, without trailing "/" but for "/").
bool PathWithin(const std::string& path, const std::string& dir);
std::string StripExtension(const std::string& name);

}  // namespace kelvor
