/*
 * Turns a split input into files on disk. BuildInstallation takes the configuration first, because
 * its stamp and DataPath decide the record layouts and the directory of the later pieces. The
 * three record files are copied, have their directory fields contained and are then written, and
 * the same rewritten records give the places of the per-base and per-theme files. Each file goes
 * through Writer, which checks its place against the board, creates its parents and swaps in the
 * odd file once. A system call that fails is passed over, which leaves that file missing or short.
 */
#include "installation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <initializer_list>

#include "areas/base_list.h"
#include "areas/base_records.h"
#include "board_paths.h"
#include "lib/bytes.h"
#include "themes/theme_record.h"

namespace kvfuzz {
namespace {

using kelvor::GetStr;

// The length byte comes on top, so a field takes 81 bytes: the one at 17 ends where the one at 98
// begins.
constexpr size_t kPathCap = 80;

// The Str[80] directories of the 5282-byte configuration record (SystemPath, DataPath and the others).
constexpr size_t kConfigPaths[] = {17,  98,  179,  260,  341,  422,  503,  584, 665,
                                   746, 908, 3864, 3945, 4026, 4129, 4558, 4646};
constexpr size_t kConfigDataPath = 98;

// The Str[80] directory text of a file base record (nothing reads it, but it names a directory).
constexpr size_t kOldFileBaseDirectory = 373;
constexpr size_t kA39FileBaseDirectory = 424;

constexpr size_t kThemeFileNameCap = 20;
constexpr size_t kThemeDirectories[] = {offsetof(kelvor::ThemeRecord, TextPath),
                                        offsetof(kelvor::ThemeRecord, MenuPath),
                                        offsetof(kelvor::ThemeRecord, ScriptPath)};
// Paired by index with kThemeDirectories, so both arrays need the same order and length.
constexpr const char* kThemeFileNames[] = {"logon.ans", "main.mnu", "Drix.ini"};

bool Among(std::string_view v, std::initializer_list<std::string_view> list) {
  for (auto x : list)
    if (v == x) return true;
  return false;
}

// The pointer leads into the string's own buffer: i must be below size() / size, and resizing the
// string invalidates it.
uint8_t* Record(std::string& file, size_t size, size_t i) { return reinterpret_cast<uint8_t*>(file.data()) + i * size; }

// Drops the "/" characters of a Str[cap] name field in every whole record.
void PlainNames(std::string& file, size_t size, size_t field, size_t cap) {
  // The division leaves out a partial record at the end, whose fields could reach past the buffer.
  for (size_t i = 0; i < file.size() / size; ++i) {
    uint8_t* f = Record(file, size, i) + field;
    std::string name = GetStr(f, cap);
    // Erasing can only shorten the name, so it still fits the field; "../x" becomes "..x", a plain
    // name.
    std::erase(name, '/');
    kelvor::PutStr(f, cap, name);
  }
}

// Rewrites the given Str[80] fields of every whole record.
void ContainRecords(std::string& file, size_t size, std::initializer_list<size_t> fields, const std::string& board) {
  for (size_t i = 0; i < file.size() / size; ++i)
    for (size_t at : fields) ContainStrField(Record(file, size, i) + at, kPathCap, board);
}

// Keeps a reference to the input, which must outlive the writer. The board is held without its
// final "/", the form IsInside asks for.
class Writer {
 public:
  Writer(const FuzzInput& in, const std::string& board) : in_(in), boardDir_(board.substr(0, board.size() - 1)) {}

  // Writes the piece (or `content` in its place) where the program will look for it. Nothing is written for an
  // absent piece or a place outside the board. The odd piece's first place gets its odd file instead.
  void Place(Piece p, const std::string& path, const std::string* content = nullptr) {
    std::string target;
    if (!Target(path, target)) return;
    // This comes before the content is looked up, so an odd file is made even for an absent piece.
    // A place refused by Target does not use it up, and later places of the same piece get the
    // normal content.
    if (p == in_.oddPiece && in_.oddKind != OddKind::kNone && !oddDone_) {
      oddDone_ = true;
      MakeParents(target);
      switch (in_.oddKind) {
        case OddKind::kFifo:
          ::mkfifo(target.c_str(), 0644);
          break;
        case OddKind::kDirectory:
          ::mkdir(target.c_str(), 0755);
          break;
        // The link text is relative, so it resolves beside the link itself and stays inside the
        // board.
        case OddKind::kDanglingSymlink:
          ::symlink("missing-target", target.c_str());
          break;
        case OddKind::kNone:
          break;
      }
      return;
    }
    if (!content) content = in_.Get(p);
    if (!content) return;
    MakeParents(target);
    // Another piece may already have put a FIFO at this path; with O_NONBLOCK, opening one that
    // has no reader fails at once instead of hanging the fuzzer.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return;
    size_t done = 0;
    // One write may take only part of the data, so the loop goes on from what was done. An empty
    // piece skips it and leaves an empty file.
    while (done < content->size()) {
      ssize_t n = ::write(fd, content->data() + done, content->size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  // Creates a directory (and its parents) inside the board; false when it lies outside.
  bool MakeDirectory(const std::string& path, std::string& made) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    made = Normalize(path, boardDir_);
    if (!IsInside(made, boardDir_)) return false;
    // MakeParents creates a directory for each "/" it meets, so the added one makes it create the
    // last component too.
    MakeParents(made + "/");
    return true;
  }

 private:
  // A name with a zero byte names no file (the program's file layer refuses it), so nothing is written for it.
  bool Target(const std::string& path, std::string& target) const {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    target = Normalize(path, boardDir_);
    return IsInside(target, boardDir_) && target != boardDir_;
  }

  // For board "/t/b" and target "/t/b/data/x/f" this creates "/t/b/data", then "/t/b/data/x"; the
  // search starts behind the board's own slash. The results are ignored because a directory that
  // already exists also makes mkdir fail.
  void MakeParents(const std::string& target) const {
    for (size_t slash = target.find('/', boardDir_.size() + 1); slash != std::string::npos;
         slash = target.find('/', slash + 1))
      ::mkdir(target.substr(0, slash).c_str(), 0755);
  }

  const FuzzInput& in_;
  const std::string boardDir_;
  bool oddDone_ = false;
};

}  // namespace

void BuildInstallation(const FuzzInput& in, const std::string& board, bool plainNames) {
  Writer w(in, board);

  // Stays in force when kelvor.dat is absent or too short to hold the whole DataPath field.
  std::string dataPath = "data/";
  std::string version;
  if (const std::string* piece = in.Get(kConfig)) {
    std::string config = *piece;
    auto* bytes = reinterpret_cast<uint8_t*>(config.data());
    // The stamp takes 9 bytes, a length byte and 8 characters. It is replaced before the version
    // is read below, so the record layouts follow the chosen revision.
    if (!in.revision.empty() && config.size() >= 9) kelvor::PutStr(bytes, 8, in.revision);
    // With 150 bytes, the field at 17 ends at 98 and is rewritten, the one at 98 would end at 179
    // and gets length 0, and those from 179 on do not exist.
    for (size_t at : kConfigPaths) {
      if (at + 1 + kPathCap <= config.size())
        ContainStrField(bytes + at, kPathCap, board);
      else if (at < config.size())
        bytes[at] = 0;  // a path cut by the end of the file reads as empty
    }
    // Read after the rewriting, so the pieces go to the contained directory that the written file
    // names.
    if (config.size() >= kConfigDataPath + 1 + kPathCap) dataPath = GetStr(bytes + kConfigDataPath, kPathCap);
    if (config.size() >= 9) version = GetStr(bytes, 8);
    w.Place(kConfig, board + "kelvor.dat", &config);
  } else {
    // Writes nothing for the absent piece, but still lets an odd file take its place.
    w.Place(kConfig, board + "kelvor.dat");
  }

  // The layouts the installation's stamp implies.
  const bool oldBases = kelvor::OldBaseLayout(version);
  const bool oldThemes = Among(version, {"1.10 A11", "1.12 A3"});
  const size_t copies = static_cast<size_t>(in.copies);

  // An absent piece becomes an empty string, so the record loops do nothing; the null content
  // passed to Place then keeps an empty file from being written in its stead.
  std::string messageBases = in.Get(kMessageBases) ? *in.Get(kMessageBases) : std::string();
  const kelvor::BaseLayout m = kelvor::LayoutOfBases(kelvor::BaseKind::kMessage, version);
  ContainRecords(messageBases, m.size, {m.path}, board);
  if (plainNames) PlainNames(messageBases, m.size, m.fileName, m.fileNameCap);
  w.Place(kMessageBases, dataPath + kelvor::kMessageBaseFileName, in.Get(kMessageBases) ? &messageBases : nullptr);
  for (size_t i = 0; i < copies && i < messageBases.size() / m.size; ++i) {
    // Taken from the record as rewritten above, so these files land where the written base file
    // points.
    const std::string base = kelvor::BaseOfRecord(m, Record(messageBases, m.size, i), dataPath).stem;
    w.Place(kLastread, base + ".jlr");
    w.Place(kMessageScan, base + ".scn");
  }

  std::string fileBases = in.Get(kFileBases) ? *in.Get(kFileBases) : std::string();
  const kelvor::BaseLayout f = kelvor::LayoutOfBases(kelvor::BaseKind::kFile, version);
  ContainRecords(fileBases, f.size, {oldBases ? kOldFileBaseDirectory : kA39FileBaseDirectory}, board);
  if (plainNames) PlainNames(fileBases, f.size, f.fileName, f.fileNameCap);
  w.Place(kFileBases, dataPath + kelvor::kFileBaseFileName, in.Get(kFileBases) ? &fileBases : nullptr);
  for (size_t i = 0; i < copies && i < fileBases.size() / f.size; ++i) {
    const std::string base = kelvor::BaseOfRecord(f, Record(fileBases, f.size, i), dataPath).stem;
    w.Place(kListing, base + ".dir");
    w.Place(kFileScan, base + ".scn");
    w.Place(kListIndex, base + ".dfx");
  }

  std::string themes = in.Get(kThemes) ? *in.Get(kThemes) : std::string();
  const size_t tSize = oldThemes ? kelvor::kOldThemeRecordSize : kelvor::kThemeRecordSize;
  ContainRecords(
      themes, tSize,
      {kThemeDirectories[0], kThemeDirectories[1], kThemeDirectories[2], offsetof(kelvor::ThemeRecord, OtherText)},
      board);
  if (plainNames) PlainNames(themes, tSize, offsetof(kelvor::ThemeRecord, FileName), kThemeFileNameCap);
  w.Place(kThemes, dataPath + "theme.dat", in.Get(kThemes) ? &themes : nullptr);
  for (size_t i = 0; i < copies && i < themes.size() / tSize; ++i) {
    const uint8_t* r = Record(themes, tSize, i);
    w.Place(kThemePrompts, dataPath + GetStr(r + offsetof(kelvor::ThemeRecord, FileName), kThemeFileNameCap) + ".txt");
    // An odd theme file needs its directory even when the piece is absent, so only the lack of
    // both skips the record.
    if (!in.Get(kThemeFile) && in.oddPiece != kThemeFile) continue;  // no theme files: the directories are missing
    for (size_t d = 0; d < std::size(kThemeDirectories); ++d) {
      std::string made;
      if (w.MakeDirectory(GetStr(r + kThemeDirectories[d], kPathCap), made))
        w.Place(kThemeFile, made + "/" + kThemeFileNames[d]);
    }
  }

  // Where two pieces share a path, the later one truncates the earlier, so these fixed names win
  // over per-base files.
  w.Place(kUsers, dataPath + "users.dat");
  w.Place(kPrompts, dataPath + "prompts.dat");
  w.Place(kEvents, dataPath + "event.dat");
  w.Place(kServers, dataPath + "servers.dat");
  w.Place(kGroupsG, dataPath + "groups_g.dat");
  w.Place(kGroupsF, dataPath + "groups_f.dat");
}

}  // namespace kvfuzz
