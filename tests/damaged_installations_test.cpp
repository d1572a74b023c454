// Damaged installations run end to end. Each case writes a tiny installation at the revision where its damage
// matters, damages it, runs kelvor-upgrade on it as a process (at most 10 seconds) and checks the exit code, the
// lines on stdout, what the run left in the installation, and that nothing beside the installation changed. Before
// the run, `kelvor-upgrade --check` runs on the very board: it must change nothing, and the run must end as its
// verdict said (tests/check_verdict.h). Every
// run must also leave no staged file or journal behind and print nothing on stderr (where a sanitizer reports) but,
// when it stops, the one line that says why.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "check_verdict.h"
#include "damaged_board.h"
#include "driver/updater.h"
#include "lib/bytes.h"
#include "lib/crc64.h"
#include "lib/text.h"

namespace kelvor::test {
namespace {

using Lines = std::vector<std::string>;

// One damaged installation and how its run must end.
struct DamageCase {
  std::string name = {};
  std::string revision = {};  // of the generated installation, e.g. "A37"
  std::function<void(Board&)> damage = {};
  int exitCode = 0;
  Lines lines = {};                              // must appear in this order; "{root}" is the installation root
  Lines absent = {};                             // must not appear
  std::string version = {};                      // kelvor.dat's revision afterwards; empty: not looked at
  std::function<void(const Board&)> check = {};  // what else the run must have left; may be empty
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// ---- Layouts: the text fields (offset of the length byte, capacity) of each record.

struct TextField {
  uint32_t offset;
  uint32_t cap;
};
using Fields = std::vector<TextField>;

Fields Repeated(uint32_t first, uint32_t count, uint32_t step, uint32_t cap) {
  Fields f;
  for (uint32_t i = 0; i < count; ++i) f.push_back({first + i * step, cap});
  return f;
}
Fields Joined(std::initializer_list<Fields> parts) {
  Fields all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Fields kOldUserTexts =
    Joined({{{8, 30}, {39, 30}, {70, 15}, {86, 30}, {117, 25}, {143, 9}, {153, 15}, {169, 15}, {190, 60}},
            Repeated(251, 10, 61, 60),
            {{861, 30}, {892, 20}, {923, 8}, {933, 8}, {942, 20}, {963, 4}, {972, 20}, {993, 50}}});
const Fields kA39UserTexts =
    Joined({{{109, 30}, {140, 30}, {171, 30}, {202, 25}, {228, 9}, {238, 15}, {254, 15}, {275, 60}},
            Repeated(336, 10, 61, 60),
            {{946, 30}, {977, 20}, {1017, 20}, {1038, 4}, {1047, 45}, {1093, 80}, {1412, 15}}});
const Fields kOldMessageBaseTexts = {{0, 40},   {41, 13},  {55, 60},  {116, 40}, {157, 80},
                                     {242, 30}, {273, 30}, {304, 30}, {335, 30}, {366, 30},
                                     {434, 50}, {491, 20}, {512, 20}, {533, 20}, {564, 40}};
const Fields kOldFileBaseTexts =
    Joined({{{2, 40}, {43, 60}, {104, 40}, {145, 20}, {166, 20}}, Repeated(187, 6, 31, 30), {{373, 80}, {464, 30}}});
const Fields kOldEventTexts = {{1, 40}, {52, 160}, {213, 160}};
const Fields kOldServerTexts = {{1, 19}, {21, 39}, {66, 6}};
const Fields kGroup110Texts = {{0, 30}, {31, 30}};
const Fields kGroup112Texts = {{4, 30}, {35, 30}};
const Fields kThemeTexts = {{4, 20}, {25, 40}, {66, 80}, {147, 80}, {228, 80}, {309, 80}};  // both layouts
const Fields kThemePathTexts = {{25, 40}, {66, 80}, {147, 80}, {228, 80}, {309, 80}};
const Fields kListingTexts = {{0, 120}};
// The configuration record of 5282 bytes, but for DataVersion and the two paths of the header.
const Fields kConfigTexts = Joined(
    {{{179, 80},
      {260, 80},
      {341, 80},
      {422, 80},
      {503, 80},
      {584, 80},
      {665, 80},
      {746, 80},
      {908, 80},
      {989, 30},
      {1020, 30},
      {1051, 15},
      {1067, 15},
      {1083, 30},
      {1116, 20},
      {1158, 20},
      {1186, 30},
      {1224, 20},
      {1245, 15}},
     Repeated(1261, 4, 31, 30),
     Repeated(1385, 8, 61, 60),
     {{1880, 15}, {2102, 50}},
     Repeated(2161, 3, 31, 30),
     Repeated(2796, 30, 9, 8),
     Repeated(3066, 30, 26, 25),
     {{3850, 4}, {3855, 8}, {3864, 80}, {3945, 80}, {4026, 80}, {4129, 80}},
     Repeated(4210, 5, 31, 30),
     {{4365, 25}, {4439, 30}, {4504, 20}, {4526, 30}, {4558, 80}, {4646, 80}, {4767, 60}, {4828, 30}, {4859, 20}}});

constexpr size_t kUserSize = 1536;

// ---- Damage helpers

// Cuts the last record of a record file in half.
void CutMidRecord(Board& b, const std::string& rel, size_t recordSize) {
  Bytes data = b.Read(rel);
  ASSERT_GE(data.size(), recordSize);
  ASSERT_EQ(data.size() % recordSize, 0u) << rel;
  data.resize(data.size() - recordSize / 2);
  b.Write(rel, data);
  b.Keep(rel);
}

// Gives every text field of every whole record the length byte 255, over a clean field (the characters behind
// the text are zero, so what a cut-off name holds is known).
void LengthBytes255(Board& b, const std::string& rel, size_t recordSize, const Fields& fields) {
  Bytes data = b.Read(rel);
  ASSERT_GE(data.size(), recordSize) << rel;
  for (size_t at = 0; at + recordSize <= data.size(); at += recordSize)
    for (const TextField& f : fields) {
      uint8_t* field = data.data() + at + f.offset;
      const size_t len = std::min<size_t>(field[0], f.cap);
      std::memset(field + 1 + len, 0, f.cap - len);
      field[0] = 255;
    }
  b.Write(rel, data);
  b.Keep(rel);
}

// Stores a text (with zero bytes behind it) into one field of the record at `at`.
void SetText(Board& b, const std::string& rel, size_t at, TextField f, const std::string& text) {
  ASSERT_TRUE(SetTextField(b / rel, at + f.offset, f.cap, text)) << rel;
  b.Keep(rel);
}

enum class Entry { kFifo, kDirectory, kDanglingLink };

// Puts a FIFO, a directory holding a file, or a link to a missing file beside the installation where `rel` was.
void PutEntry(Board& b, const std::string& rel, Entry kind) {
  std::error_code ec;
  fs::remove_all(b / rel, ec);
  switch (kind) {
    case Entry::kFifo:
      ASSERT_EQ(::mkfifo((b / rel).c_str(), 0666), 0);
      break;
    case Entry::kDirectory:
      fs::create_directory(b / rel);
      std::ofstream(b / (rel + "/inside")) << "x";
      break;
    case Entry::kDanglingLink:
      fs::create_symlink(b.Beside() + "made-through-a-link", b / rel);
      break;
  }
}

bool IsEntry(const Board& b, const std::string& rel, Entry kind) {
  const auto st = fs::symlink_status(b / rel);
  switch (kind) {
    case Entry::kFifo:
      return fs::is_fifo(st);
    case Entry::kDirectory:
      return fs::is_directory(st) && fs::exists(b / (rel + "/inside"));
    case Entry::kDanglingLink:
      return fs::is_symlink(st) && fs::read_symlink(b / rel) == b.Beside() + "made-through-a-link";
  }
  return false;
}

size_t SizeOf(const Board& b, const std::string& rel) {
  std::error_code ec;
  const auto size = fs::file_size(b / rel, ec);
  return ec ? static_cast<size_t>(-1) : static_cast<size_t>(size);
}

bool IsRegular(const Board& b, const std::string& rel) { return fs::is_regular_file(fs::symlink_status(b / rel)); }
bool Exists(const Board& b, const std::string& rel) { return fs::exists(fs::symlink_status(b / rel)); }

std::string Repeat(const std::string& s, size_t n) {
  std::string r;
  for (size_t i = 0; i < n; ++i) r += s;
  return r;
}

// ---- Expected lines

Lines Join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const std::string kThemeStart = "- Converting theme data ({root}:{root}data/)";
const std::string kThemeRemoval = "   - Updating/removing old theme data";
const std::string kCopyFailed = "Error copying files. You may need to restore backup";
const std::string kCopyThemeFiles = "       - Copy theme files (may take a few minutes)";
const std::string kUpdatePrompts = "       - Updating theme prompts";
const std::string kSubdirectories = "You may have subdirectories that need to be manually moved";
const std::string kSkipped = " (not usable as a directory name; nothing of it is converted or removed)";
const std::string kStopped(kStoppedLine);
const Lines kScanFailure = {"An error occured during conversion.", "You may need to delete *.scn in the DATA directory",
                            "and MSGS directory"};
const Lines kComplete = {"Complete!"};
// The theme step of a theme.dat without records.
const Lines kNoThemes = {kThemeStart, kThemeRemoval, "Updating Base configuration to 1.12 : Success"};

// The closing lines of every rung of the ladder on a tiny installation, rung by rung.
const std::vector<std::pair<std::string, Lines>> kRungLines = {
    {"A11",
     {"Updating Lastread pointers: 1.10 -> 1.12 : DONE", "Updating group data       : 1.10 -> 1.12 : DONE",
      "Creating filebase list indexes           : DONE"}},
    {"A3", {"Updating Theme definitions: 1.10 -> 1.12 : DONE"}},
    {"A19", {"Updating Msg/File scan settings to 1.12 : OK"}},
    {"A37",
     {"- Updating Base configuration to 1.12 : Success", "Updating User records to 1.12 : Success",
      "Updating File Base records to 1.12 : Success", "Updating Message Base records to 1.12 : Success",
      "Updating Server records to 1.12 : Success", "Updating Event records to 1.12 : Success"}},
    {"A39", {"Updating User records to 1.12 : Success", "Updating Base configuration to 1.12 : Success"}},
    {"A40",
     {kThemeStart, "    - Converting: Default", "    - Converting: amber", kThemeRemoval,
      "Updating Base configuration to 1.12 : Success"}},
    {"A44", {"- Updating Base configuration to 1.12 : Done", "- Updating group data                 : Done"}},
    {"A46", {"Updating Base configuration to 1.12 : Success"}},
};

// The lines of the rungs from `from` up to (not including) `to`; to the end of the ladder when `to` is empty.
Lines Steps(const std::string& from, const std::string& to = "") {
  Lines lines;
  bool in = false;
  for (const auto& [rung, closing] : kRungLines) {
    if (rung == from) in = true;
    if (rung == to) break;
    if (in) lines.insert(lines.end(), closing.begin(), closing.end());
  }
  return lines;
}
// A whole climb from `from`: every rung closes, then the closing lines.
Lines Climb(const std::string& from) { return Join({Steps(from), kComplete}); }

// ---- The table

struct RecordFile {
  std::string label;
  std::string rel;
  std::string revision;
  size_t size;
  // What the climb left, given the number of whole records the damage left.
  std::function<void(const Board&, size_t whole)> after;
  // The lines of the climb when the file is empty, where they differ from those of a whole climb.
  Lines whenEmpty = {};
};

const std::vector<RecordFile>& RecordFiles() {
  static const std::vector<RecordFile> files = {
      {"UsersDat", "data/users.dat", "A11", kUserSize,
       [](const Board& b, size_t whole) {
         EXPECT_EQ(SizeOf(b, "data/users.dat"), whole * kUserSize);
         EXPECT_EQ(SizeOf(b, "data/uploads.scn"), whole * 9);  // a scan record per whole user record
       }},
      {"MbasesDat", "data/mbases.dat", "A11", 640,
       [](const Board& b, size_t whole) { EXPECT_EQ(SizeOf(b, "data/mbases.dat"), whole * 768); }},
      {"FbasesDat", "data/fbases.dat", "A11", 495,
       [](const Board& b, size_t whole) { EXPECT_EQ(SizeOf(b, "data/fbases.dat"), whole * 640); }},
      {"EventDat", "data/event.dat", "A37", 412,
       [](const Board& b, size_t whole) { EXPECT_EQ(SizeOf(b, "data/event.dat"), whole * 640); }},
      {"ServersDat", "data/servers.dat", "A37", 128,
       [](const Board& b, size_t whole) { EXPECT_EQ(SizeOf(b, "data/servers.dat"), whole * 384); }},
      {"Groups110", "data/groups_g.dat", "A11", 63,
       [](const Board& b, size_t whole) { EXPECT_EQ(SizeOf(b, "data/groups_g.dat"), whole * 206); }},
      {"Groups112", "data/groups_f.dat", "A44", 67,
       [](const Board& b, size_t whole) { EXPECT_EQ(SizeOf(b, "data/groups_f.dat"), whole * 206); }},
      {"ThemeDatA3", "data/theme.dat", "A3", 768,
       [](const Board& b, size_t whole) {
         EXPECT_FALSE(Exists(b, "data/theme.dat"));  // every theme it held was moved
         EXPECT_EQ(Exists(b, "themes/default/theme.ini"), whole >= 1);
         EXPECT_EQ(Exists(b, "themes/amber/theme.ini"), whole >= 2);
       },
       Join({Steps("A3", "A40"), kNoThemes, Steps("A44"), kComplete})},
      {"ThemeDatA19", "data/theme.dat", "A40", 576,
       [](const Board& b, size_t whole) {
         EXPECT_FALSE(Exists(b, "data/theme.dat"));
         EXPECT_EQ(Exists(b, "themes/default/theme.ini"), whole >= 1);
         EXPECT_EQ(Exists(b, "themes/amber/theme.ini"), whole >= 2);
       },
       Join({kNoThemes, Steps("A44"), kComplete})},
      {"Lastread", "msgs/general.jlr", "A11", 16,
       [](const Board& b, size_t whole) {
         const Bytes& before = b.Kept("msgs/general.jlr");
         const Bytes after = b.Read("msgs/general.jlr");
         ASSERT_EQ(after.size(), before.size());  // a trailing piece is written back as it was
         EXPECT_TRUE(std::equal(before.begin() + static_cast<long>(whole * 16), before.end(),
                                after.begin() + static_cast<long>(whole * 16)));
         if (whole > 0) {
           const int32_t n = GetI32(before.data() + 4);
           const Bytes users = b.Read("data/users.dat");
           const int32_t expected = n >= 1 && static_cast<size_t>(n) * kUserSize <= users.size()
                                        ? GetI32(users.data() + (n - 1) * kUserSize)
                                        : -1;
           EXPECT_EQ(GetI32(after.data() + 4), expected);
         }
       }},
      {"MessageScan", "msgs/general.scn", "A19", 2,
       [](const Board& b, size_t) {
         EXPECT_EQ(SizeOf(b, "msgs/general.scn"), SizeOf(b, "data/users.dat") / kUserSize * 6);
       }},
      {"FileScan", "data/uploads.scn", "A19", 5,
       [](const Board& b, size_t) {
         EXPECT_EQ(SizeOf(b, "data/uploads.scn"), SizeOf(b, "data/users.dat") / kUserSize * 9);
       }},
      {"Listing", "data/uploads.dir", "A11", 121,
       [](const Board& b, size_t whole) { EXPECT_EQ(SizeOf(b, "data/uploads.dfx"), whole * 8); }},
  };
  return files;
}

// Every record file cut in the middle of its last record, and empty: the climb converts the whole records only.
void AddCutAndEmptyRecordFiles(std::vector<DamageCase>& cases) {
  for (const RecordFile& f : RecordFiles()) {
    auto whole = std::make_shared<size_t>(0);
    cases.push_back({.name = f.label + "CutMidRecord",
                     .revision = f.revision,
                     .damage =
                         [f, whole](Board& b) {
                           *whole = b.Read(f.rel).size() / f.size - 1;
                           CutMidRecord(b, f.rel, f.size);
                         },
                     .lines = Climb(f.revision),
                     .version = "1.12 A47",
                     .check = [f, whole](const Board& b) { f.after(b, *whole); }});
    cases.push_back({.name = f.label + "Empty",
                     .revision = f.revision,
                     .damage =
                         [f](Board& b) {
                           b.Write(f.rel, {});
                           b.Keep(f.rel);
                         },
                     .lines = f.whenEmpty.empty() ? Climb(f.revision) : f.whenEmpty,
                     .version = "1.12 A47",
                     .check = [f](const Board& b) { f.after(b, 0); }});
  }
}

// The length byte of a text field in record `index` of a file.
uint8_t LengthAt(const Board& b, const std::string& rel, size_t recordSize, size_t index, size_t offset) {
  const Bytes data = b.Read(rel);
  return index * recordSize + offset < data.size() ? data[index * recordSize + offset] : 0;
}

// Length bytes of 255 in every text field: texts are cut to their fields, names that come out holding zero bytes
// name no file.
void AddLengthBytes255(std::vector<DamageCase>& cases) {
  // A base named with zero bytes has no old scan file to misread later: it is skipped and the climb goes on.
  const Lines scanSkipped = Join({Steps("A11", "A19"),
                                  {"Updating Msg/File scan settings to 1.12 : CANNOT CREATE NEW SCAN FILE", "OK"},
                                  Steps("A37"),
                                  kComplete});
  auto skippedThemes = [&] {
    return Lines{kThemeStart,
                 "    - Skipped: Default" + std::string(13, '\0') + kSkipped,
                 "    - Skipped: amber" + std::string(15, '\0') + kSkipped,
                 "    - Skipped: " + std::string(20, '\0') + kSkipped,
                 kThemeRemoval,
                 "Updating Base configuration to 1.12 : Success"};
  };
  auto themeRecordsCut = [](const Board& b) {
    // Nothing was moved, so theme.dat stays, its texts cut to their fields.
    for (const TextField& f : kThemeTexts) EXPECT_EQ(LengthAt(b, "data/theme.dat", 576, 0, f.offset), f.cap);
  };

  cases.push_back({.name = "UsersDatTexts255",
                   .revision = "A37",
                   .damage = [](Board& b) { LengthBytes255(b, "data/users.dat", kUserSize, kOldUserTexts); },
                   .lines = Climb("A37"),
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         EXPECT_EQ(LengthAt(b, "data/users.dat", kUserSize, 0, 109), 30);
                         EXPECT_EQ(LengthAt(b, "data/users.dat", kUserSize, 0, 1047), 20);  // widened from 20 to 45
                         EXPECT_EQ(LengthAt(b, "data/users.dat", kUserSize, 0, 1093), 50);  // widened from 50 to 80
                         const Bytes users = b.Read("data/users.dat");
                         // The password took its 15 characters, nothing behind them.
                         for (size_t i = 8 + 1 + 15; i < 8 + 101; ++i) EXPECT_EQ(users[i], 0) << i;
                       }});
  cases.push_back({.name = "UsersDatA39Texts255",
                   .revision = "A39",
                   .damage = [](Board& b) { LengthBytes255(b, "data/users.dat", kUserSize, kA39UserTexts); },
                   .lines = Climb("A39"),
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         const Bytes users = b.Read("data/users.dat");
                         for (size_t i = 8 + 1 + 15; i < 8 + 101; ++i) EXPECT_EQ(users[i], 0) << i;
                         for (size_t i = 1412; i < 1428; ++i) EXPECT_EQ(users[i], 0) << i;  // the pending one cleared
                       }});
  // Path and FileName of a message base hold zero bytes: the lastread file cannot be named (skipped), the scan
  // file cannot be created (skipped), and nothing is made under a name cut at a zero byte.
  cases.push_back({.name = "MbasesDatTexts255",
                   .revision = "A11",
                   .damage =
                       [](Board& b) {
                         LengthBytes255(b, "data/mbases.dat", 640, kOldMessageBaseTexts);
                         b.Keep("msgs/general.jlr");
                         b.KeepListing("msgs");
                       },
                   .lines = scanSkipped,
                   .absent = {"Updating Msg/File scan settings to 1.12 : OK"},
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         EXPECT_TRUE(b.Unchanged("msgs/general.jlr"));
                         EXPECT_TRUE(b.ListingUnchanged("msgs"));
                       }});
  cases.push_back({.name = "MbasesDatA37Texts255",
                   .revision = "A37",
                   .damage = [](Board& b) { LengthBytes255(b, "data/mbases.dat", 640, kOldMessageBaseTexts); },
                   .lines = Climb("A37"),
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         const struct {
                           size_t offset, length;
                         } expected[] = {{2, 40}, {63, 13}, {77, 60}, {138, 40}, {179, 80}, {455, 50}, {585, 40}};
                         for (auto e : expected) EXPECT_EQ(LengthAt(b, "data/mbases.dat", 768, 0, e.offset), e.length);
                       }});
  cases.push_back({.name = "FbasesDatTexts255",
                   .revision = "A11",
                   .damage =
                       [](Board& b) {
                         LengthBytes255(b, "data/fbases.dat", 495, kOldFileBaseTexts);
                         b.KeepListing("data");
                       },
                   .lines = scanSkipped,
                   .absent = {"Updating Msg/File scan settings to 1.12 : OK"},
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         // No index, no scan file under a cut name.
                         EXPECT_EQ(b.NewNamesIn("data"), std::vector<std::string>{});
                       }});
  cases.push_back({.name = "FbasesDatA37Texts255",
                   .revision = "A37",
                   .damage = [](Board& b) { LengthBytes255(b, "data/fbases.dat", 495, kOldFileBaseTexts); },
                   .lines = Climb("A37"),
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         const struct {
                           size_t offset, length;
                         } expected[] = {{2, 40}, {63, 60}, {124, 40}, {424, 80}, {515, 30}};
                         for (auto e : expected) EXPECT_EQ(LengthAt(b, "data/fbases.dat", 640, 0, e.offset), e.length);
                       }});
  cases.push_back({.name = "EventDatTexts255",
                   .revision = "A37",
                   .damage = [](Board& b) { LengthBytes255(b, "data/event.dat", 412, kOldEventTexts); },
                   .lines = Climb("A37"),
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         for (size_t at : {6u, 57u, 218u, 379u})
                           EXPECT_EQ(LengthAt(b, "data/event.dat", 640, 0, at), at == 6 ? 40 : 160);
                       }});
  cases.push_back({.name = "ServersDatTexts255",
                   .revision = "A37",
                   .damage = [](Board& b) { LengthBytes255(b, "data/servers.dat", 128, kOldServerTexts); },
                   .lines = Climb("A37"),
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         EXPECT_EQ(LengthAt(b, "data/servers.dat", 384, 0, 1), 19);
                         EXPECT_EQ(LengthAt(b, "data/servers.dat", 384, 0, 21), 39);
                         EXPECT_EQ(LengthAt(b, "data/servers.dat", 384, 0, 66), 6);
                       }});
  cases.push_back({.name = "Groups110Texts255",
                   .revision = "A11",
                   .damage = [](Board& b) { LengthBytes255(b, "data/groups_g.dat", 63, kGroup110Texts); },
                   .lines = Climb("A11"),
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         EXPECT_EQ(LengthAt(b, "data/groups_g.dat", 206, 0, 4), 30);
                         EXPECT_EQ(LengthAt(b, "data/groups_g.dat", 206, 0, 167), 30);
                       }});
  cases.push_back({.name = "Groups112Texts255",
                   .revision = "A44",
                   .damage = [](Board& b) { LengthBytes255(b, "data/groups_f.dat", 67, kGroup112Texts); },
                   .lines = Climb("A44"),
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         EXPECT_EQ(LengthAt(b, "data/groups_f.dat", 206, 0, 4), 30);
                         EXPECT_EQ(LengthAt(b, "data/groups_f.dat", 206, 0, 167), 30);
                       }});
  // The theme names come out as the name and zero bytes: no theme can take such a directory name.
  cases.push_back({.name = "ThemeDatA3Texts255",
                   .revision = "A3",
                   .damage = [](Board& b) { LengthBytes255(b, "data/theme.dat", 768, kThemeTexts); },
                   .lines = Join({Steps("A3", "A40"), skippedThemes(), Steps("A44"), kComplete}),
                   .version = "1.12 A47",
                   .check = themeRecordsCut});
  cases.push_back({.name = "ThemeDatTexts255",
                   .revision = "A40",
                   .damage = [](Board& b) { LengthBytes255(b, "data/theme.dat", 576, kThemeTexts); },
                   .lines = Join({skippedThemes(), Steps("A44"), kComplete}),
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         EXPECT_TRUE(b.Unchanged("data/theme.dat"));  // only read on this rung
                         EXPECT_TRUE(Exists(b, "text/default/logon.ans"));
                       }});
  // The directories of the themes hold zero bytes: they name no directory, and the themes keep their old files.
  cases.push_back({.name = "ThemePathsTexts255",
                   .revision = "A40",
                   .damage = [](Board& b) { LengthBytes255(b, "data/theme.dat", 576, kThemePathTexts); },
                   .lines = Join({{kThemeStart, "    - Converting: Default", kCopyThemeFiles,
                                   "Directory does not exist: {root}text/default/" + std::string(80 - 37, '\0') +
                                       " > {root}themes/default/text/",
                                   kCopyFailed, kUpdatePrompts, "    - Converting: amber", kCopyThemeFiles,
                                   "Directory does not exist: {root}text/amber/" + std::string(80 - 35, '\0') +
                                       " > {root}themes/amber/text/",
                                   kCopyFailed, kUpdatePrompts, kThemeRemoval, "    - Kept old files of: Default",
                                   "    - Kept old files of: amber", "Updating Base configuration to 1.12 : Success"},
                                  Steps("A44"),
                                  kComplete}),
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         EXPECT_TRUE(Exists(b, "text/default/logon.ans"));
                         EXPECT_TRUE(Exists(b, "data/theme.dat"));
                       }});
  // Names of 255 characters in a listing: each key is taken over the 120 characters the record holds.
  cases.push_back({.name = "ListingNames255",
                   .revision = "A11",
                   .damage = [](Board& b) { LengthBytes255(b, "data/uploads.dir", 121, kListingTexts); },
                   .lines = Climb("A11"),
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         const Bytes listing = b.Kept("data/uploads.dir");
                         const Bytes index = b.Read("data/uploads.dfx");
                         ASSERT_EQ(index.size(), listing.size() / 121 * 8);
                         for (size_t i = 0; i < listing.size() / 121; ++i) {
                           const std::string name(reinterpret_cast<const char*>(listing.data() + i * 121 + 1), 120);
                           EXPECT_EQ(GetU64(index.data() + i * 8), Crc64OfText(UpperCaseText(name))) << i;
                         }
                       }});
  cases.push_back({.name = "ConfigTexts255",
                   .revision = "A37",
                   .damage = [](Board& b) { LengthBytes255(b, "kelvor.dat", 5282, kConfigTexts); },
                   .lines = Climb("A37"),
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         ASSERT_EQ(SizeOf(b, "kelvor.dat"), 8192u);
                         const struct {
                           size_t offset, length;
                         } expected[] = {{422, 80},  {503, 80},  {1188, 20}, {1298, 15}, {1947, 15}, {2823, 8},
                                         {3273, 25}, {4974, 80}, {5055, 80}, {5427, 25}, {5554, 30}, {5615, 20}};
                         for (auto e : expected)
                           EXPECT_EQ(LengthAt(b, "kelvor.dat", 8192, 0, e.offset), e.length) << e.offset;
                         EXPECT_EQ(LengthAt(b, "kelvor.dat", 8192, 0, 341), 24 + 7);  // ThemePath: the root + "themes/"
                       }});
  cases.push_back({.name = "HeaderPaths255",
                   .revision = "A37",
                   .damage =
                       [](Board& b) {
                         LengthBytes255(b, "kelvor.dat", 5282, {{17, 80}, {98, 80}});
                       },
                   .exitCode = 1,
                   .lines = {"KELVOR.DAT holds a zero byte in the system path: it is damaged, nothing was changed"},
                   .absent = {"Complete!"},
                   .version = "1.12 A37",
                   .check = [](const Board& b) { EXPECT_TRUE(b.Unchanged("kelvor.dat")); }});
}

// A FIFO, a directory or a dangling link where a file is expected. No open may block, no link may be written
// through, and a directory is never replaced or erased.
struct EntryTarget {
  std::string label;
  std::string rel;
  std::string revision;
  // The case for one kind of entry.
  std::function<void(Entry, DamageCase&)> expect;
};

const char* KindName(Entry kind) {
  switch (kind) {
    case Entry::kFifo:
      return "Fifo";
    case Entry::kDirectory:
      return "Directory";
    case Entry::kDanglingLink:
      return "DanglingLink";
  }
  return "";
}

void StaysAs(DamageCase& c, const std::string& rel, Entry kind) {
  auto previous = c.check;
  c.check = [previous, rel, kind](const Board& b) {
    EXPECT_TRUE(IsEntry(b, rel, kind)) << rel << " was changed";
    if (previous) previous(b);
  };
}

void AddOddEntries(std::vector<DamageCase>& cases) {
  const Lines a37Before = {"- Updating Base configuration to 1.12 : Success"};
  const std::vector<EntryTarget> targets = {
      {"UsersDat", "data/users.dat", "A37",
       [=](Entry kind, DamageCase& c) {
         if (kind == Entry::kDanglingLink) {  // a missing file, as the conversions see it
           c.lines = Join(
               {a37Before,
                {"Updating User records to 1.12 : No database found", "Updating File Base records to 1.12 : Success",
                 "Updating Event records to 1.12 : Success", "Updating User records to 1.12 : No database found",
                 "Updating Base configuration to 1.12 : Success"},
                Steps("A40"),
                kComplete});
           c.version = "1.12 A47";
         } else {
           c.lines = Join({a37Before, {"Updating User records to 1.12 : UNABLE TO OPEN USERS.DAT"}, kComplete});
           c.absent = {"Updating File Base records to 1.12 : Success"};
           c.version = "1.12 A37";
         }
         StaysAs(c, "data/users.dat", kind);
       }},
      {"MbasesDat", "data/mbases.dat", "A11",
       [](Entry kind, DamageCase& c) {
         if (kind == Entry::kDanglingLink) {
           c.lines = Join({Steps("A11", "A19"),
                           {"Updating Msg/File scan settings to 1.12 : " + kScanFailure[0]},
                           {kScanFailure[1], kScanFailure[2]},
                           kComplete});
           c.version = "1.12 A19";
         } else {
           c.exitCode = 1;
           c.lines = {"Updating Lastread pointers: 1.10 -> 1.12 : UNABLE TO OPEN MBASES.DAT", kStopped};
           c.absent = kComplete;
           c.version = "1.10 A11";
         }
         StaysAs(c, "data/mbases.dat", kind);
       }},
      {"FbasesDat", "data/fbases.dat", "A11",
       [](Entry kind, DamageCase& c) {
         c.lines = Join({Steps("A11", "A19"),
                         {"Updating Msg/File scan settings to 1.12 : " + kScanFailure[0]},
                         {kScanFailure[1], kScanFailure[2]},
                         kComplete});
         c.version = "1.12 A19";
         c.check = [](const Board& b) { EXPECT_FALSE(Exists(b, "data/uploads.dfx")); };
         StaysAs(c, "data/fbases.dat", kind);
       }},
      {"ThemeDat", "data/theme.dat", "A40",
       [](Entry kind, DamageCase& c) {
         if (kind == Entry::kDanglingLink) {
           c.lines = Join({{kThemeStart, "Cannot open themes"}, Steps("A44"), kComplete});
           c.absent = {kThemeRemoval};
           c.version = "1.12 A47";
         } else {
           c.exitCode = 1;
           c.lines = {kThemeStart, "Cannot open themes", kStopped};
           c.absent = kComplete;
           c.version = "1.12 A40";
         }
         StaysAs(c, "data/theme.dat", kind);
         auto previous = c.check;
         c.check = [previous](const Board& b) {
           EXPECT_TRUE(Exists(b, "text/default/logon.ans"));
           previous(b);
         };
       }},
      {"PromptsDat", "data/prompts.dat", "A40",
       [](Entry, DamageCase& c) {
         // No default prompt set to reduce the themes' prompts against: the run stops before the themes.
         c.exitCode = 1;
         c.lines = {"Copy prompts.dat as detailed in upgrade instructions"};
         c.absent = {kThemeStart};
         c.version = "1.12 A40";
       }},
      {"KelvorDat", "kelvor.dat", "A37",
       [](Entry kind, DamageCase& c) {
         c.exitCode = 1;
         c.lines = {"Error opening KELVOR.DAT run this in root Kelvor directory"};
         c.absent = {"Latest data file revision is..: v1.12 A47"};
         StaysAs(c, "kelvor.dat", kind);
       }},
      {"DefaultBak", "data/default.bak", "A40",
       [](Entry kind, DamageCase& c) {
         c.lines = Climb("A40");
         c.version = "1.12 A47";
         if (kind == Entry::kDirectory)
           StaysAs(c, "data/default.bak", kind);  // only a file is erased
         else
           c.check = [](const Board& b) { EXPECT_FALSE(Exists(b, "data/default.bak")); };
       }},
      {"Lastread", "msgs/general.jlr", "A11",
       [](Entry kind, DamageCase& c) {
         c.lines = Climb("A11");
         c.version = "1.12 A47";
         StaysAs(c, "msgs/general.jlr", kind);
       }},
      // The last message base and the last file base: the scan files staged before them must not be committed.
      {"MessageScan", "msgs/programm.scn", "A19",
       [](Entry kind, DamageCase& c) {
         if (kind == Entry::kDirectory) {
           c.exitCode = 1;
           c.lines = Join({{"Updating Msg/File scan settings to 1.12 : CANNOT CREATE NEW SCAN FILE"}, {kStopped}});
           c.absent = {"Updating Msg/File scan settings to 1.12 : OK", "Complete!", kScanFailure[1]};
           c.version = "1.12 A19";
           c.check = [](const Board& b) { EXPECT_TRUE(b.Unchanged("msgs/general.scn")); };
           StaysAs(c, "msgs/programm.scn", kind);
         } else {
           c.lines = Climb("A19");
           c.version = "1.12 A47";
           c.check = [](const Board& b) {
             EXPECT_TRUE(IsRegular(b, "msgs/programm.scn"));
             EXPECT_EQ(SizeOf(b, "msgs/programm.scn"), SizeOf(b, "data/users.dat") / kUserSize * 6);
           };
         }
       }},
      {"FileScan", "data/utilitie.scn", "A19",
       [](Entry kind, DamageCase& c) {
         if (kind == Entry::kDirectory) {
           c.exitCode = 1;
           c.lines = Join({{"Updating Msg/File scan settings to 1.12 : CANNOT CREATE NEW SCAN FILE"}, {kStopped}});
           c.absent = {"Updating Msg/File scan settings to 1.12 : OK", "Complete!", kScanFailure[1]};
           c.version = "1.12 A19";
           c.check = [](const Board& b) {
             EXPECT_TRUE(b.Unchanged("msgs/general.scn"));
             EXPECT_TRUE(b.Unchanged("data/uploads.scn"));
           };
           StaysAs(c, "data/utilitie.scn", kind);
         } else {
           c.lines = Climb("A19");
           c.version = "1.12 A47";
           c.check = [](const Board& b) {
             EXPECT_TRUE(IsRegular(b, "data/utilitie.scn"));
             EXPECT_EQ(SizeOf(b, "data/utilitie.scn"), SizeOf(b, "data/users.dat") / kUserSize * 9);
           };
         }
       }},
      {"Listing", "data/uploads.dir", "A11",
       [](Entry kind, DamageCase& c) {
         c.lines = Climb("A11");
         c.version = "1.12 A47";
         c.check = [](const Board& b) {
           EXPECT_FALSE(Exists(b, "data/uploads.dfx"));  // no listing, no index
           EXPECT_TRUE(IsRegular(b, "data/utilitie.dfx"));
         };
         StaysAs(c, "data/uploads.dir", kind);
       }},
      {"ListIndex", "data/uploads.dfx", "A11",
       [](Entry kind, DamageCase& c) {
         if (kind == Entry::kDirectory) {
           c.exitCode = 1;
           c.lines = {"Updating Lastread pointers: 1.10 -> 1.12 : DONE",
                      "Updating group data       : 1.10 -> 1.12 : DONE",
                      "Creating filebase list indexes           : UNABLE TO CREATE UPLOADS.DFX", kStopped};
           c.absent = {"Creating filebase list indexes           : DONE", "Complete!"};
           c.version = "1.10 A11";
           c.check = [](const Board& b) { EXPECT_TRUE(b.Unchanged("msgs/general.jlr")); };
           StaysAs(c, "data/uploads.dfx", kind);
         } else {
           c.lines = Climb("A11");
           c.version = "1.12 A47";
           c.check = [](const Board& b) {
             EXPECT_TRUE(IsRegular(b, "data/uploads.dfx"));
             EXPECT_EQ(SizeOf(b, "data/uploads.dfx"), SizeOf(b, "data/uploads.dir") / 121 * 8);
           };
         }
       }},
      {"OldThemeFile", "text/default/logon.ans", "A40",
       [](Entry kind, DamageCase& c) {
         c.version = "1.12 A47";
         if (kind == Entry::kDirectory) {  // a subdirectory: not copied, and the old directory stays
           c.lines = Join({{kThemeStart, "    - Converting: Default", "    - Converting: amber", kThemeRemoval,
                            "Unable to remove: {root}text/default/", kSubdirectories},
                           Steps("A44"),
                           kComplete});
           c.absent = {kCopyFailed};
         } else {
           c.lines = Join(
               {{kThemeStart, "    - Converting: Default", kCopyThemeFiles, "Cannot copy {root}text/default/logon.ans",
                 kCopyFailed, kUpdatePrompts, "    - Converting: amber", kThemeRemoval,
                 "    - Kept old files of: Default", "Updating Base configuration to 1.12 : Success"},
                Steps("A44"),
                kComplete});
           c.check = [](const Board& b) { EXPECT_TRUE(Exists(b, "text/default/newuser.asc")); };
         }
         StaysAs(c, "text/default/logon.ans", kind);
       }},
      // The name the new users.dat is written under before the commit.
      {"StagedUsersNew", "data/users.new", "A37",
       [](Entry kind, DamageCase& c) {
         if (kind == Entry::kDirectory) {
           c.exitCode = 1;
           c.lines = {"- Updating Base configuration to 1.12 : Success",
                      "Updating User records to 1.12 : UNABLE TO CREATE USERS.NEW", kStopped};
           c.absent = kComplete;
           c.version = "1.12 A37";
           c.check = [](const Board& b) { EXPECT_TRUE(b.Unchanged("kelvor.dat")); };
           StaysAs(c, "data/users.new", kind);
         } else {
           c.lines = Climb("A37");
           c.version = "1.12 A47";
           c.check = [](const Board& b) {
             EXPECT_TRUE(IsRegular(b, "data/users.dat"));
             EXPECT_FALSE(Exists(b, "data/users.new"));
           };
         }
       }},
  };
  for (const EntryTarget& t : targets)
    for (Entry kind : {Entry::kFifo, Entry::kDirectory, Entry::kDanglingLink}) {
      // The files a case compares afterwards are kept before the damage.
      DamageCase c{.name = t.label + "Is" + KindName(kind), .revision = t.revision, .damage = [t, kind](Board& b) {
                     for (const char* rel : {"kelvor.dat", "msgs/general.jlr", "msgs/general.scn", "data/uploads.scn",
                                             "data/Default.txt"})
                       b.Keep(rel);
                     PutEntry(b, t.rel, kind);
                   }};
      t.expect(kind, c);
      cases.push_back(std::move(c));
    }
}

// kelvor.dat of odd sizes: shorter than the header is refused; otherwise the record is read as far as it goes
// (the rest as zero bytes) and written at its full size.
void AddConfigSizes(std::vector<DamageCase>& cases) {
  auto resize = [](size_t size) {
    return [size](Board& b) {
      Bytes data = b.Read("kelvor.dat");
      data.resize(size, 0);
      b.Write("kelvor.dat", data);
      b.Keep("kelvor.dat");
    };
  };
  auto tooShort = [](size_t size) {
    return Lines{"KELVOR.DAT is too short (" + std::to_string(size) +
                 " bytes, at least 341 needed): it is damaged, nothing was changed"};
  };
  auto unchanged = [](const Board& b) { EXPECT_TRUE(b.Unchanged("kelvor.dat")); };
  auto fullSize = [](const Board& b) { EXPECT_EQ(SizeOf(b, "kelvor.dat"), 8192u); };
  cases.push_back({.name = "ConfigOf0Bytes",
                   .revision = "A37",
                   .damage = resize(0),
                   .exitCode = 1,
                   .lines = tooShort(0),
                   .absent = {"Complete!"},
                   .check = unchanged});
  cases.push_back({.name = "ConfigOf340Bytes",
                   .revision = "A37",
                   .damage = resize(340),
                   .exitCode = 1,
                   .lines = tooShort(340),
                   .absent = {"Complete!"},
                   .check = unchanged});
  cases.push_back({.name = "ConfigOf341Bytes",
                   .revision = "A37",
                   .damage = resize(341),
                   .lines = Climb("A37"),
                   .version = "1.12 A47",
                   .check = fullSize});
  cases.push_back({.name = "ConfigOf5281Bytes",
                   .revision = "A46",
                   .damage = resize(5281),
                   .lines = Climb("A46"),
                   .version = "1.12 A47",
                   .check = fullSize});
  cases.push_back({.name = "ConfigOf9000Bytes",
                   .revision = "A37",
                   .damage = resize(9000),
                   .lines = Climb("A37"),
                   .version = "1.12 A47",
                   .check = fullSize});
}

// The installation root and the data directory as written in the header: 80 characters (the longest the field
// holds), and without the trailing "/" the conversions rely on.
void AddHeaderPaths(std::vector<DamageCase>& cases) {
  // The same directories, named by 80 characters: the root (24 characters) padded with "./".
  const std::string system80 = Repeat("./", 28), data80 = "data/" + Repeat("./", 25) + "/";
  cases.push_back({.name = "PathsOf80Characters",
                   .revision = "A11",
                   .damage =
                       [=](Board& b) {
                         SetText(b, "kelvor.dat", 0, {17, 80}, b.Root() + system80);
                         SetText(b, "kelvor.dat", 0, {98, 80}, b.Root() + data80);
                       },
                   .lines = Join({Steps("A11", "A40"),
                                  {"- Converting theme data ({root}" + system80 + ":{root}" + data80 + ")"},
                                  {"    - Converting: Default", "    - Converting: amber", kThemeRemoval,
                                   "Updating Base configuration to 1.12 : Success"},
                                  Steps("A44"),
                                  kComplete}),
                   .version = "1.12 A47",
                   .check =
                       [=](const Board& b) {
                         // A path built on the 80-character root is cut to the field's 80 characters: the root itself.
                         const Bytes config = b.Read("kelvor.dat");
                         ASSERT_EQ(config.size(), 8192u);
                         EXPECT_EQ(GetStr(config.data() + 341, 80), b.Root() + system80);  // ThemePath
                         EXPECT_EQ(GetStr(config.data() + 908, 80), b.Root() + system80);  // AttachPath
                         EXPECT_EQ(GetStr(b.Read("data/servers.dat").data() + 96, 80), b.Root() + system80);  // WebRoot
                         EXPECT_TRUE(IsRegular(b, "themes/default/theme.ini"));
                       }});
  auto unchanged = [](const Board& b) { EXPECT_TRUE(b.Unchanged("kelvor.dat")); };
  // Without the "/", "themes" would land beside the installation and every data file name would be wrong.
  cases.push_back(
      {.name = "SystemPathWithoutSeparator",
       .revision = "A37",
       .damage =
           [](Board& b) {
             SetText(b, "kelvor.dat", 0, {17, 80}, b.Base() + "/board");
           },
       .exitCode = 1,
       .lines = {"KELVOR.DAT names the system path \"{base}/board\" without a trailing /: it is damaged, nothing "
                 "was changed"},
       .absent = {"Complete!"},
       .version = "1.12 A37",
       .check = unchanged});
  cases.push_back(
      {.name = "DataPathWithoutSeparator",
       .revision = "A40",
       .damage =
           [](Board& b) {
             SetText(b, "kelvor.dat", 0, {98, 80}, b.Root() + "data");
           },
       .exitCode = 1,
       .lines = {"KELVOR.DAT names the data path \"{root}data\" without a trailing /: it is damaged, nothing was "
                 "changed"},
       .absent = {"Complete!"},
       .version = "1.12 A40",
       .check = unchanged});
}

// Theme files whose names, joined to their old or new directory, exceed the 255 characters a name may have: they
// cannot be copied (a cut name would be another file), and the theme keeps its old files.
void AddOverlongNames(std::vector<DamageCase>& cases) {
  // "{root}text/default/" is 37 characters, "{root}themes/default/text/" 44.
  const struct {
    const char* label;
    size_t length;
  } names[] = {{"OldName", 256 - 37}, {"NewName", 255 - 37}};
  for (auto n : names) {
    const std::string file(n.length, 'L');
    cases.push_back({.name = std::string("ThemeFileWith") + n.label + "Over255Characters",
                     .revision = "A40",
                     .damage = [file](Board& b) { b.WriteText("text/default/" + file, "a long name\n"); },
                     .lines = Join({{kThemeStart, "    - Converting: Default", kCopyThemeFiles,
                                     "Cannot copy {root}text/default/" + file, kCopyFailed, kUpdatePrompts,
                                     "    - Converting: amber", kThemeRemoval, "    - Kept old files of: Default",
                                     "Updating Base configuration to 1.12 : Success"},
                                    Steps("A44"),
                                    kComplete}),
                     .version = "1.12 A47",
                     .check =
                         [file](const Board& b) {
                           EXPECT_TRUE(Exists(b, "text/default/" + file));
                           for (const auto& e : fs::directory_iterator(b / "themes/default/text"))
                             EXPECT_LE(e.path().filename().string().size(), 9u) << "a copy under a cut name";
                         }});
  }
}

// Theme directories that are symbolic link loops.
void AddLinkLoops(std::vector<DamageCase>& cases) {
  cases.push_back({.name = "OldThemeDirectoryIsALinkLoop",
                   .revision = "A40",
                   .damage =
                       [](Board& b) {
                         fs::remove_all(b / "text/amber");
                         fs::create_symlink("amber", b / "text/amber");
                       },
                   .lines = Join({{kThemeStart, "    - Converting: amber", kCopyThemeFiles,
                                   "Directory does not exist: {root}text/amber/ > {root}themes/amber/text/",
                                   kCopyFailed, kUpdatePrompts, kThemeRemoval, "    - Kept old files of: amber",
                                   "Updating Base configuration to 1.12 : Success"},
                                  Steps("A44"),
                                  kComplete}),
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(b / "text/amber")));
                         EXPECT_TRUE(Exists(b, "menus/amber/main.mnu"));
                       }});
  cases.push_back({.name = "NewThemeDirectoryIsALinkLoop",
                   .revision = "A40",
                   .damage =
                       [](Board& b) {
                         fs::create_directory(b / "themes");
                         fs::create_symlink("amber", b / "themes/amber");
                       },
                   .exitCode = 1,
                   .lines = {kThemeStart, "    - Converting: amber",
                             "Unable to create directory structure at: {root}themes/amber/"},
                   .absent = {"Complete!"},
                   .version = "1.12 A40",
                   .check =
                       [](const Board& b) {
                         // The directories made for the first theme are taken back with the rung.
                         EXPECT_FALSE(Exists(b, "themes/default"));
                         EXPECT_TRUE(Exists(b, "text/default/logon.ans"));
                       }});
  cases.push_back({.name = "OldThemeDirectoryHoldsALinkToItself",
                   .revision = "A40",
                   .damage = [](Board& b) { fs::create_symlink(".", b / "menus/default/self"); },
                   .lines = Join({{kThemeStart, "    - Converting: Default", "    - Converting: amber", kThemeRemoval,
                                   "Unable to remove: {root}menus/default/", kSubdirectories,
                                   "Updating Base configuration to 1.12 : Success"},
                                  Steps("A44"),
                                  kComplete}),
                   .absent = {kCopyFailed},
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(b / "menus/default/self")));
                         EXPECT_TRUE(IsRegular(b, "themes/default/menus/main.mnu"));
                         EXPECT_FALSE(Exists(b, "themes/default/menus/self"));
                       }});
  // An old directory named with a final "." is the directory itself, but cannot be removed by that name.
  cases.push_back(
      {.name = "OldThemeDirectoryEndsInDot",
       .revision = "A40",
       .damage =
           [](Board& b) {
             SetText(b, "data/theme.dat", 576, {66, 80}, b.Root() + "text/amber/./");
           },
       .lines = Join({{kThemeStart, "    - Converting: amber", kThemeRemoval, "Unable to remove: {root}text/amber/./",
                       kSubdirectories, "Updating Base configuration to 1.12 : Success"},
                      Steps("A44"),
                      kComplete}),
       .absent = {kCopyFailed},
       .version = "1.12 A47",
       .check =
           [](const Board& b) {
             EXPECT_TRUE(IsRegular(b, "themes/amber/text/logon.ans"));
             EXPECT_TRUE(fs::is_directory(b / "text/amber"));
           }});
}

// Theme names that are no directory name: each theme is skipped and keeps its record and old files.
void AddThemeNames(std::vector<DamageCase>& cases) {
  const struct {
    const char* label;
    std::string name;
  } names[] = {{"DotDot", ".."}, {"Slash", "a/b"}, {"ZeroByte", std::string("am\0ber", 6)}};
  for (const auto& n : names) {
    const std::string name = n.name;
    cases.push_back({.name = std::string("ThemeNamed") + n.label,
                     .revision = "A40",
                     .damage =
                         [name](Board& b) {
                           SetText(b, "data/theme.dat", 576, {4, 20}, name);
                         },
                     .lines = Join({{kThemeStart, "    - Converting: Default", "    - Skipped: " + name + kSkipped,
                                     kThemeRemoval, "Updating Base configuration to 1.12 : Success"},
                                    Steps("A44"),
                                    kComplete}),
                     .absent = {"    - Converting: " + name},
                     .version = "1.12 A47",
                     .check =
                         [](const Board& b) {
                           EXPECT_TRUE(b.Unchanged("data/theme.dat"));
                           EXPECT_TRUE(Exists(b, "text/amber/logon.ans"));
                           EXPECT_TRUE(Exists(b, "data/amber.txt"));
                           EXPECT_FALSE(Exists(b, "themes/a"));
                           EXPECT_FALSE(Exists(b, "themes/am"));
                           EXPECT_FALSE(Exists(b, "data/...txt"));
                           EXPECT_TRUE(IsRegular(b, "themes/default/theme.ini"));
                         }});
  }
}

// The per-base files of a tiny installation after a plain climb from 1.10 A11, for the cases that move them.
const std::map<std::string, Bytes>& ConvertedBaseFiles() {
  static const std::map<std::string, Bytes> files = [] {
    std::map<std::string, Bytes> converted;
    Board plain("A11");
    if (!plain.Generated() || RunProcess({KELVOR_UPGRADE_BIN}, plain.Root(), 10).exitCode != 0) return converted;
    for (const char* rel : {"msgs/general.jlr", "msgs/general.scn", "data/uploads.dfx", "data/uploads.scn"})
      converted[rel] = plain.Read(rel);
    return converted;
  }();
  return files;
}

// Moves the files of a base (stem + each extension) to stem `to`, both relative to the root.
void MoveBaseFiles(Board& b, const std::string& from, const std::string& to, std::initializer_list<const char*> exts) {
  fs::create_directories(fs::path(b / to).parent_path());
  for (const char* ext : exts) fs::rename(b / (from + ext), b / (to + ext));
}

// Base FileNames holding a "/". Where Path + FileName (DataPath + FileName) still lies inside the installation's
// directories, the base's files are converted there like any other; a name that leaves them (as written, or through
// a link) stops the step that would use it, with nothing of that step committed.
void AddBaseNamesHoldingASlash(std::vector<DamageCase>& cases) {
  const TextField messageFileName{116, 40}, fileFileName{104, 40}, messagePath{157, 80};
  // The first base of each list keeps its name; the record at `at` gets the FileName.
  struct Converted {
    const char* label;
    bool messageBase;
    const char* fileName;
    const char* movedTo;  // where its files lie, relative to the root
  } converted[] = {
      {"MessageBaseDotSlash", true, "./general", "msgs/general"},
      {"MessageBaseBelowItsPath", true, "sub/general", "msgs/sub/general"},
      {"MessageBaseBesideItsPath", true, "../fido_1/general", "fido_1/general"},
      {"FileBaseDotSlash", false, "./uploads", "data/uploads"},
      {"FileBaseBelowTheDataPath", false, "sub/uploads", "data/sub/uploads"},
      {"FileBaseInTheRoot", false, "../other/uploads", "other/uploads"},
  };
  for (const auto& c : converted) {
    const std::string from = c.messageBase ? "msgs/general" : "data/uploads", to = c.movedTo;
    const std::string fileName = c.fileName;
    const bool messageBase = c.messageBase;
    cases.push_back(
        {.name = std::string(c.label) + "Converted",
         .revision = "A11",
         .damage =
             [=](Board& b) {
               if (messageBase) {
                 MoveBaseFiles(b, from, to, {".jlr", ".scn"});
                 SetText(b, "data/mbases.dat", 0, messageFileName, fileName);
               } else {
                 MoveBaseFiles(b, from, to, {".dir", ".scn"});
                 SetText(b, "data/fbases.dat", 0, fileFileName, fileName);
               }
             },
         .lines = Climb("A11"),
         .version = "1.12 A47",
         .check =
             [=](const Board& b) {
               const auto& want = ConvertedBaseFiles();
               ASSERT_EQ(want.size(), 4u) << "the plain climb failed";
               for (const char* ext : messageBase ? std::vector{".jlr", ".scn"} : std::vector{".dfx", ".scn"}) {
                 EXPECT_EQ(b.Read(to + ext), want.at(from + ext)) << to + ext;
                 if (to != from) {
                   EXPECT_FALSE(Exists(b, from + ext)) << from + ext;
                 }
               }
             }});
  }

  // A message base with empty Path and FileName: its files are ".jlr" and ".scn" in the current directory, the
  // installation root, and both steps convert them.
  cases.push_back({.name = "MessageBaseWithEmptyPathAndFileName",
                   .revision = "A11",
                   .damage =
                       [=](Board& b) {
                         MoveBaseFiles(b, "msgs/general", "", {".jlr", ".scn"});
                         SetText(b, "data/mbases.dat", 0, messageFileName, "");
                         SetText(b, "data/mbases.dat", 0, messagePath, "");
                       },
                   .lines = Climb("A11"),
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         const auto& want = ConvertedBaseFiles();
                         ASSERT_EQ(want.size(), 4u) << "the plain climb failed";
                         EXPECT_EQ(b.Read(".jlr"), want.at("msgs/general.jlr"));
                         EXPECT_EQ(b.Read(".scn"), want.at("msgs/general.scn"));
                       }});

  // An absolute FileName is appended like any other: "{root}msgs//tmp/..." names a directory of the installation
  // that does not exist, so the base has no files (the scan step cannot create one) and nothing is made elsewhere.
  cases.push_back({.name = "MessageBaseAbsoluteFileName",
                   .revision = "A11",
                   .damage = [=](Board& b) { SetText(b, "data/mbases.dat", 0, messageFileName, "/tmp/kvdmg-outside"); },
                   .lines = Join({Steps("A11", "A19"),
                                  {"Updating Msg/File scan settings to 1.12 : CANNOT CREATE NEW SCAN FILE", "OK"},
                                  Steps("A37"),
                                  kComplete}),
                   .version = "1.12 A47",
                   .check = [](const Board&) { EXPECT_FALSE(fs::exists("/tmp/kvdmg-outside.newscn")); }});

  // Names that leave the installation's directories. The second base of each list is refused, after the first was
  // converted in the step: nothing of the step is committed.
  const std::string refused = "UNUSABLE FILE NAME: the ";
  const std::string outside = ", outside the installation's directories; correct its FileName";
  struct Stopped {
    const char* label;
    const char* revision;
    bool messageBase;
    const char* fileName;
    bool throughALink;  // msgs/link (or data/link) leads to the directory beside the installation
    Lines lines;        // "{name}" is the refused text
    const char* kept;   // a file the step converts before it reaches the refused base
  } stopped[] = {
      {"MessageBaseLastread",
       "A11",
       true,
       "../../beside/outside",
       false,
       {"Updating Lastread pointers: 1.10 -> 1.12 : {name}", kStopped},
       "msgs/general.jlr"},
      {"FileBaseListing",
       "A11",
       false,
       "../../beside/outside",
       false,
       {Steps("A11")[0], Steps("A11")[1], "Creating filebase list indexes           : {name}", kStopped},
       "msgs/general.jlr"},
      {"MessageBaseScan",
       "A19",
       true,
       "../../beside/outside",
       false,
       {"Updating Msg/File scan settings to 1.12 : {name}", kStopped},
       "msgs/general.scn"},
      {"FileBaseScan",
       "A19",
       false,
       "../../beside/outside",
       false,
       {"Updating Msg/File scan settings to 1.12 : {name}", kStopped},
       "data/uploads.scn"},
      {"MessageBaseScanThroughALink",
       "A19",
       true,
       "link/outside",
       true,
       {"Updating Msg/File scan settings to 1.12 : {name}", kStopped},
       "msgs/general.scn"},
      {"FileBaseListingThroughALink",
       "A11",
       false,
       "link/outside",
       true,
       {Steps("A11")[0], Steps("A11")[1], "Creating filebase list indexes           : {name}", kStopped},
       "msgs/general.jlr"},
  };
  for (const auto& c : stopped) {
    const bool messageBase = c.messageBase, link = c.throughALink;
    const std::string fileName = c.fileName, kept = c.kept, revision = c.revision;
    const std::string stem = std::string(messageBase ? "{root}msgs/" : "{root}data/") + fileName;
    const std::string name = refused +
                             (messageBase ? "message base \"Sysop Announcements\"" : "file base \"Utilities\"") +
                             " names its files " + stem + outside;
    Lines lines = c.lines;
    for (std::string& line : lines)
      if (const size_t at = line.find("{name}"); at != std::string::npos) line.replace(at, 6, name);
    cases.push_back({.name = std::string(c.label) + "Stopped",
                     .revision = c.revision,
                     .damage =
                         [=](Board& b) {
                           if (link)
                             fs::create_directory_symlink(b.Beside(), b / (messageBase ? "msgs/link" : "data/link"));
                           if (messageBase)
                             SetText(b, "data/mbases.dat", 640, messageFileName, fileName);
                           else
                             SetText(b, "data/fbases.dat", 495, fileFileName, fileName);
                           b.Keep(kept);
                         },
                     .exitCode = 1,
                     .lines = lines,
                     .absent = {kScanFailure[1]},  // nothing to delete: the stop left every scan file as it was
                     .version = revision == "A11" ? "1.10 A11" : "1.12 A19",
                     .check = [=](const Board& b) { EXPECT_TRUE(b.Unchanged(kept)) << kept; }});
  }
}

void AddOtherCases(std::vector<DamageCase>& cases) {
  // A listing name whose length byte is 200: its key is taken over the 120 characters the record holds.
  cases.push_back({.name = "ListingNameOfLength200",
                   .revision = "A11",
                   .damage =
                       [](Board& b) {
                         Bytes listing = b.Read("data/uploads.dir");
                         ASSERT_GE(listing.size(), 121u);
                         listing[0] = 200;
                         b.Write("data/uploads.dir", listing);
                         b.Keep("data/uploads.dir");
                       },
                   .lines = Climb("A11"),
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         const Bytes& listing = b.Kept("data/uploads.dir");
                         const Bytes index = b.Read("data/uploads.dfx");
                         ASSERT_EQ(index.size(), listing.size() / 121 * 8);
                         const std::string name(reinterpret_cast<const char*>(listing.data() + 1), 120);
                         EXPECT_EQ(GetU64(index.data()), Crc64OfText(UpperCaseText(name)));
                         const std::string second(reinterpret_cast<const char*>(listing.data() + 122), listing[121]);
                         EXPECT_EQ(GetU64(index.data() + 8), Crc64OfText(UpperCaseText(second)));
                       }});
  // Prompt files of one line of a megabyte without a line end, and lines ended by a lone CR.
  const std::string mega(1 << 20, 'x');
  cases.push_back({.name = "PromptFilesWithLongLinesAndNoLineEnds",
                   .revision = "A40",
                   .damage =
                       [mega](Board& b) {
                         b.WriteText("data/prompts.dat", "001 " + mega);
                         b.WriteText("data/Default.txt", "001 " + mega + "y\r002 " + mega);
                         b.WriteText("data/amber.txt", "001 " + mega);
                         b.Keep("data/Default.txt");
                       },
                   .lines = Climb("A40"),
                   .version = "1.12 A47",
                   .check =
                       [mega](const Board& b) {
                         const Bytes reduced = b.Read("themes/default/prompts.txt");
                         EXPECT_EQ(std::string(reduced.begin(), reduced.end()),
                                   "001 " + mega + "y\n002 " + mega + "\n");
                         EXPECT_EQ(b.Read("themes/default/prompts.bak"), b.Kept("data/Default.txt"));
                         EXPECT_EQ(SizeOf(b, "themes/amber/prompts.txt"), 0u);  // the same as the default set
                       }});
  // 1,000 users and a lastread file naming users far beyond them and below 1.
  cases.push_back({.name = "LastreadNamesUsersOutOfRange",
                   .revision = "A11",
                   .damage =
                       [](Board& b) {
                         Bytes users;
                         Bytes record = b.Read("data/users.dat");
                         record.resize(kUserSize);
                         for (int32_t i = 0; i < 1000; ++i) {
                           PutI32(record.data(), 7000 + i);
                           users.insert(users.end(), record.begin(), record.end());
                         }
                         b.Write("data/users.dat", users);
                         Bytes lastread;
                         for (int32_t n : {2000000000, -5, 1000, 1001, 1}) {
                           Bytes rec = {0xAB, 0xCD, 0xEF, 0x01, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
                           PutI32(rec.data() + 4, n);
                           lastread.insert(lastread.end(), rec.begin(), rec.end());
                         }
                         b.Write("msgs/general.jlr", lastread);
                         b.Keep("msgs/general.jlr");
                       },
                   .lines = Climb("A11"),
                   .version = "1.12 A47",
                   .check =
                       [](const Board& b) {
                         const Bytes before = b.Kept("msgs/general.jlr");
                         const Bytes after = b.Read("msgs/general.jlr");
                         ASSERT_EQ(after.size(), before.size());
                         const int32_t expected[] = {-1, -1, 7999, -1, 7000};
                         for (size_t i = 0; i < 5; ++i) {
                           EXPECT_EQ(GetI32(after.data() + i * 16 + 4), expected[i]) << i;
                           EXPECT_TRUE(std::equal(after.begin() + static_cast<long>(i * 16 + 8),
                                                  after.begin() + static_cast<long>(i * 16 + 16),
                                                  before.begin() + static_cast<long>(i * 16 + 8)));
                         }
                       }});
}

const std::vector<DamageCase>& Cases() {
  static const std::vector<DamageCase> cases = [] {
    std::vector<DamageCase> all;
    AddCutAndEmptyRecordFiles(all);
    AddLengthBytes255(all);
    AddOddEntries(all);
    AddConfigSizes(all);
    AddHeaderPaths(all);
    AddOverlongNames(all);
    AddLinkLoops(all);
    AddThemeNames(all);
    AddBaseNamesHoldingASlash(all);
    AddOtherCases(all);
    return all;
  }();
  return cases;
}

std::string Expand(std::string line, const Board& b) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{root}", b.Root()}, {"{base}", b.Base()}})
    for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + value.size()))
      line.replace(at, key.size(), value);
  return line;
}

Lines SplitLines(const std::string& out) {
  Lines lines;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(out.substr(start, end - start));
  if (start < out.size()) lines.push_back(out.substr(start));
  return lines;
}

// Staged files and journals are the program's own: none may outlive a run.
Lines LeftoversIn(const std::string& root) {
  Lines found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto endsWith = [&](const std::string& tail) {
      return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (endsWith(".kvtmp") || endsWith(".kvcopy") || name.rfind("kvtmp-", 0) == 0 || name == "kelvor.jnl" ||
        name == "kelvor.jnl.tmp")
      found.push_back(it->path().string());
  }
  return found;
}

class DamagedInstallation : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedInstallation, EndsAsExpected) {
  const DamageCase& c = GetParam();
  Board board(c.revision);
  ASSERT_TRUE(board.Generated()) << "the sample generator failed: " << board.GeneratorOutput();
  ASSERT_EQ(board.Root().size(), 24u);
  c.damage(board);
  ASSERT_FALSE(HasFatalFailure());
  const auto surroundings = board.Surroundings();

  // The check first, on the very board: it changes nothing, and the run must then do what its verdict says.
  const auto tree = TreeOf(board.Root());
  CheckThenRun agreement = CheckFirst(board.Root(), 10);
  ASSERT_FALSE(agreement.check.timedOut) << "the check did not end within 10 seconds:\n" << agreement.check.out;
  EXPECT_TRUE(TreeOf(board.Root()) == tree) << "the check changed the installation:\n" << agreement.check.out;

  const ProcessResult run = RunProcess({KELVOR_UPGRADE_BIN}, board.Root(), 10);
  ASSERT_FALSE(run.timedOut) << "the run did not end within 10 seconds; its output:\n" << run.out;
  agreement.Ran(run);
  EXPECT_TRUE(agreement.Agree());
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
  // A run that stops on a file says why in one line on stderr; any other run prints nothing there but such a line
  // (a fatal case of the theme conversions, a refused kelvor.dat).
  if (run.out.find(std::string(kStoppedLine)) != std::string::npos || !run.err.empty()) {
    EXPECT_EQ(run.err.rfind("kelvor-upgrade: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }

  const Lines out = SplitLines(run.out);
  ASSERT_GE(out.size(), 3u) << run.out;
  EXPECT_EQ(out[1], "Kelvor BBS Data File Updater v1.12 A47");
  size_t next = 0;
  for (const std::string& want : c.lines) {
    const std::string line = Expand(want, board);
    while (next < out.size() && out[next] != line) ++next;
    ASSERT_LT(next, out.size()) << "missing, or out of order: \"" << line << "\"\nin:\n" << run.out;
    ++next;
  }
  for (const std::string& unwanted : c.absent)
    EXPECT_EQ(std::count(out.begin(), out.end(), Expand(unwanted, board)), 0) << "printed: " << unwanted;

  EXPECT_EQ(board.Surroundings(), surroundings) << "something beside the installation changed";
  EXPECT_EQ(LeftoversIn(board.Root()), Lines{});
  if (!c.version.empty()) {
    const Bytes config = board.Read("kelvor.dat");
    ASSERT_GE(config.size(), 9u);
    EXPECT_EQ(GetStr(config.data(), 8), c.version);
  }
  if (c.check) c.check(board);
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedInstallation, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kelvor::test
