// The fuzz target's input: the files of a small installation and a few control bytes, cut apart by a separator.
//
//   input  = piece 0 SEP piece 1 SEP piece 2 ... SEP piece 17
//   SEP    = the 8 bytes FE FF 'K' 'V' 'F' 'U' 'Z' 'Z'
//
// A piece that is not there (the input has fewer separators) is a file the installation does not have; an empty
// piece is an empty file. Bytes after the last piece's separator beyond piece 17 are ignored. Where the files go:
//
//   0  control bytes (below)            9  file base scan file:  DataPath + FileName + ".scn"
//   1  kelvor.dat (board root)          10 prompts.dat           (DataPath)
//   2  users.dat     (DataPath)         11 theme prompt text:    DataPath + theme FileName + ".txt"
//   3  mbases.dat    (DataPath)         12 event.dat             (DataPath)
//   4  fbases.dat    (DataPath)         13 servers.dat           (DataPath)
//   5  theme.dat     (DataPath)         14 groups_g.dat          (DataPath)
//   6  listing:  DataPath + file base FileName + ".dir"          15 groups_f.dat (DataPath)
//   7  lastread: message base Path + FileName + ".jlr"           16 a theme file: "logon.ans" in TextPath,
//   8  message base scan file: Path + FileName + ".scn"             "main.mnu" in MenuPath, "Drix.ini" in ScriptPath
//                                                                17 list index: DataPath + FileName + ".dfx"
//
// The per-base pieces (6 to 9, 17) are written for each of the first bases of mbases.dat / fbases.dat, the theme
// pieces (11, 16) for each of the first records of theme.dat; the record layout (before or after 1.12 A39, before
// or after 1.12 A19 for themes) follows the installation's revision stamp.
//
// Control bytes (a missing byte counts as 0):
//   0  revision: 0 keeps the stamp of kelvor.dat, n > 0 stamps the ((n - 1) mod 10)-th known revision
//   1  command line: bit 0 adds the argument "PASSWORD" (bit 2: spelled "password"), bit 1 adds "extra"
//   2-4  bit k (byte 2 bit 0 = piece 1) drops piece k + 1 even though it is there
//   5  which piece, 1 + (byte mod 17), is made an odd file when byte 6 asks for one
//   6  odd file (mod 4): 0 none, 1 a FIFO, 2 a directory, 3 a dangling symlink, in the piece's first place
//   7  number of bases / themes that get the per-base pieces: 4 - (byte mod 4)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvfuzz {

inline constexpr std::string_view kSeparator{"\xfe\xffKVFUZZ", 8};

enum Piece : int {
  kControl,
  kConfig,
  kUsers,
  kMessageBases,
  kFileBases,
  kThemes,
  kListing,
  kLastread,
  kMessageScan,
  kFileScan,
  kPrompts,
  kThemePrompts,
  kEvents,
  kServers,
  kGroupsG,
  kGroupsF,
  kThemeFile,
  kListIndex,
  kPieceCount
};

enum class OddKind : uint8_t { kNone, kFifo, kDirectory, kDanglingSymlink };

struct FuzzInput {
  std::optional<std::string> pieces[kPieceCount];

  // The revision to stamp instead of kelvor.dat's own, or empty.
  std::string_view revision;
  bool password = false;
  bool passwordLowerCase = false;
  bool extraArgument = false;
  int oddPiece = 0;
  OddKind oddKind = OddKind::kNone;
  int copies = 4;

  const std::string* Get(Piece p) const { return pieces[p] ? &*pieces[p] : nullptr; }
};

FuzzInput SplitInput(const uint8_t* data, size_t size);

// The revisions the ladder knows, in the order control byte 0 picks them.
inline constexpr std::string_view kKnownRevisions[] = {"1.10 A11", "1.12 A3",  "1.12 A19", "1.12 A37", "1.12 A39",
                                                       "1.12 A40", "1.12 A43", "1.12 A44", "1.12 A46", "1.12 A47"};

}  // namespace kvfuzz
