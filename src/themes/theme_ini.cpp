// theme.ini, the description of one theme from 1.12 A44 on: 238 lines, fixed text with the values of the theme's
// 1.12 A19 record filled in. The lines are data: the file's own lines, then one section template applied to each of
// the four box styles and one to each of the five percentage bars.
#include "themes/theme_ini.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lib/file_errors.h"
#include "lib/record_io.h"
#include "lib/text.h"
#include "lib/transaction.h"
#include "themes/theme_record.h"

namespace kelvor {
namespace {

enum class Value : uint8_t {
  kNone,         // the text is the whole line
  kNumber,       // the byte at `at`, in decimal
  kTruth,        // the bool8 at `at`: "true" unless it is 0
  kFlag,         // bit `at` of Flags: "true" or "false"
  kName,         // the theme's Name
  kSectionName,  // the section's name and "]"
  kDescription,  // the section's description
};

struct IniLine {
  std::string_view text;
  Value value = Value::kNone;
  size_t at = 0;  // offset in the record (or in the box or bar of the section), or the bit of a flag
};

constexpr IniLine Num(std::string_view text, size_t at) { return {text, Value::kNumber, at}; }
constexpr IniLine Truth(std::string_view text, size_t at) { return {text, Value::kTruth, at}; }
constexpr IniLine Flag(std::string_view text, size_t bit) { return {text, Value::kFlag, bit}; }

#define AT(field) offsetof(ThemeRecord, field)
#define BOX(field) offsetof(BoxStyle, field)
#define BAR(field) offsetof(PercentBar, field)

// Lines 1 to 93: the file header, [Info], [Flags], [Fallback], [Input] and [Colors].
constexpr IniLine kHeadLines[] = {
    {"; Kelvor BBS Theme Definition"},
    {""},
    {"; These files do not have to be edited with a text editor, they can be edited"},
    {"; using the Configuration's Theme Editor"},
    {""},
    {"[Info]"},
    {""},
    {"\t; Theme author details"},
    {""},
    {"\tName\t= ", Value::kName},
    {"\tAuthor\t="},
    {"\tGroup\t="},
    {"\tContact\t="},
    {"\tOrder\t= 1"},
    {""},
    {"[Flags]"},
    {""},
    {"\t; Miscellaneous settings and flags"},
    {""},
    Flag("\tASCII\t\t= ", 0),
    Flag("\tANSI\t\t= ", 1),
    Flag("\tLightBarYN\t= ", 2),
    {""},
    Num("\tFileTagChar\t= ", AT(FileTagChar)),
    Num("\tNewMsgChar\t= ", AT(NewMsgChar)),
    Num("\tNewVoteChar\t= ", AT(NewVoteChar)),
    {""},
    {"[Fallback]"},
    {""},
    {"\t; Theme fallback associations: Specify theme directory as its named in root"},
    {"\t; theme directory. Example: To fallback to theme in /kelvor/themes/mytheme"},
    {"\t; specify \"mytheme\" (without quotes) as the fallback."},
    {""},
    {"\t; If set to a theme directory name, Kelvor will attempt to load any prompts"},
    {"\t; that are not defined in this theme from another theme, before ultimately"},
    {"\t; loading the default prompt if no other is found."},
    {""},
    {"\tPrompt = "},
    {""},
    {"\t; If set to a theme directory, Kelvor will attempt to look at the theme for"},
    {"\t; display files and template configurations, if they are not found as part"},
    {"\t; of this theme."},
    {""},
    {"\tText = "},
    {""},
    {"\t; If set to a theme directory, Kelvor will attempt to look at the theme for"},
    {"\t; menu files if the menu file is not found as part of this theme."},
    {""},
    {"\tMenu = "},
    {""},
    {"\t; If set to a theme directory, Kelvor will attempt to look at the theme for"},
    {"\t; script files if the script file is not found as part of this theme."},
    {""},
    {"\tScript = "},
    {""},
    {"\t; If set to true Kelvor will fallback to the configured default theme if it"},
    {"\t; can't find a file in this theme or the configured fallback theme(s) above"},
    {""},
    Flag("\tDefault = ", 3),
    {""},
    {"[Input]"},
    {""},
    {"\t; User input settings. Characters are specified by their ASCII number and"},
    {"\t; attributes are specified by DOS attribute number ( (fore + back) * 16 )"},
    {""},
    Num("\tFillColor\t= ", AT(FillColor)),
    Num("\tTextColor\t= ", AT(TextColor)),
    Num("\tFillChar\t= ", AT(FillChar)),
    Num("\tPassChar\t= ", AT(PassChar)),
    {""},
    {"\t; Characters used to barrier input field (Set to 0 to disable one or both)"},
    {""},
    {"\tLeftChar\t= 0"},
    {"\tLeftAttr\t= 14"},
    {"\tRightChar\t= 0"},
    {"\tRightAttr\t= 14"},
    {""},
    {"[Colors]"},
    {""},
    {"\t; Custom theme colors T# MCI code where # is 0-9 as defined below"},
    {""},
    Num("\t0 = ", AT(Colors) + 0),
    Num("\t1 = ", AT(Colors) + 1),
    Num("\t2 = ", AT(Colors) + 2),
    Num("\t3 = ", AT(Colors) + 3),
    Num("\t4 = ", AT(Colors) + 4),
    Num("\t5 = ", AT(Colors) + 5),
    Num("\t6 = ", AT(Colors) + 6),
    Num("\t7 = ", AT(Colors) + 7),
    Num("\t8 = ", AT(Colors) + 8),
    Num("\t9 = ", AT(Colors) + 9),
    {""},
    {"; Theme box style attributes"},
};

// One [BoxN] section; byte 1 of the box is not written, HeaderType comes before HeaderAttr.
constexpr IniLine kBoxLines[] = {
    {""},
    {"[", Value::kSectionName},
    {""},
    Num("\tFrame\t\t= ", BOX(Frame)),
    Num("\tAttr1\t\t= ", BOX(Attr1)),
    Num("\tAttr2\t\t= ", BOX(Attr2)),
    Num("\tAttr3\t\t= ", BOX(Attr3)),
    Num("\tAttr4\t\t= ", BOX(Attr4)),
    Truth("\tShadow\t\t= ", BOX(Shadow)),
    Num("\tShadowAttr\t= ", BOX(ShadowAttr)),
    Num("\tHeaderType\t= ", BOX(HeaderType)),
    Num("\tHeaderAttr\t= ", BOX(HeaderAttr)),
    Num("\tOKAttr\t\t= ", BOX(OKAttr)),
    Num("\tTextAttr\t= ", BOX(TextAttr)),
    Num("\tBarLow\t\t= ", BOX(BarLow)),
    Num("\tBarLowKey\t= ", BOX(BarLowKey)),
    Num("\tBarHigh\t\t= ", BOX(BarHigh)),
    Num("\tBarHighKey\t= ", BOX(BarHighKey)),
};

// Lines 166 to 168, between the boxes and the bars.
constexpr IniLine kBarIntroLines[] = {
    {""},
    {"; Percentage bar definitions: These are being depreciated and will"},
    {"; eventually be moved into templates for each specific function"},
};

// One percentage bar section; the bar's four trailing bytes are not written.
constexpr IniLine kBarLines[] = {
    {""},
    {"; ", Value::kDescription},
    {""},
    {"[", Value::kSectionName},
    {""},
    Truth("\tActive\t\t= ", BAR(Active)),
    Num("\tFormat\t\t= ", BAR(Format)),
    Num("\tSize\t\t= ", BAR(Size)),
    Num("\tX\t\t= ", BAR(X)),
    Num("\tY\t\t= ", BAR(Y)),
    Num("\tLowAttr\t\t= ", BAR(LowAttr)),
    Num("\tLowChar\t\t= ", BAR(LowChar)),
    Num("\tHighAttr\t= ", BAR(HighAttr)),
    Num("\tHighChar\t= ", BAR(HighChar)),
};

// Where a table is applied: the section's name and description, and where its fields start in the record.
struct IniSection {
  std::span<const IniLine> lines;
  std::string_view name;
  std::string_view description;
  size_t base;
};

constexpr IniSection kSections[] = {
    {kHeadLines, "", "", 0},
    {kBoxLines, "Box1", "", AT(Box1)},
    {kBoxLines, "Box2", "", AT(Box2)},
    {kBoxLines, "Box3", "", AT(Box3)},
    {kBoxLines, "Box4", "", AT(Box4)},
    {kBarIntroLines, "", "", 0},
    {kBarLines, "Bar_Voting", "Bar used in voting booth results", AT(Bar_Voting)},
    {kBarLines, "Bar_File", "Bar used in file listings", AT(Bar_File)},
    {kBarLines, "Bar_Msg", "Bar used when reading a message", AT(Bar_Msg)},
    {kBarLines, "Bar_Gallery", "Bar used in ANSI gallery", AT(Bar_Gallery)},
    {kBarLines, "Bar_Viewer", "Bar used in ANSI file viewer", AT(Bar_Viewer)},
};

#undef AT
#undef BOX
#undef BAR

constexpr size_t CountLines() {
  size_t n = 0;
  for (const IniSection& s : kSections) n += s.lines.size();
  return n;
}
static_assert(CountLines() == 238, "theme.ini has exactly 238 lines");

std::string_view TruthText(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string ThemeIniText(const ThemeRecord& record) {
  uint8_t bytes[kThemeRecordSize];
  record.ToBytes(bytes);
  std::string text;
  text.reserve(8192);
  for (const IniSection& section : kSections) {
    for (const IniLine& line : section.lines) {
      text += line.text;
      switch (line.value) {
        case Value::kNone:
          break;
        case Value::kNumber:
          text += IntToText(bytes[section.base + line.at]);
          break;
        case Value::kTruth:
          text += TruthText(bytes[section.base + line.at] != 0);
          break;
        case Value::kFlag:
          text += TruthText((record.FlagBits() >> line.at) & 1u);
          break;
        case Value::kName:
          text += StrText(record.Name);
          break;
        case Value::kSectionName:
          text += section.name;
          text += ']';
          break;
        case Value::kDescription:
          text += section.description;
          break;
      }
      text += '\n';
    }
  }
  return text;
}

uint16_t WriteThemeIni(Run& run, const std::string& fileName, ThemeRecord record) {
  OutputFile out(run.transaction, 8192);
  uint16_t code = out.Create(fileName);
  if (code != kFileOk) return code;
  const std::string text = ThemeIniText(record);
  // The file was created; an incomplete one must not take the place of anything, so the rung stops.
  if (!out.Write(text.data(), text.size()) || out.Finish() != kFileOk) {
    out.Abandon();
    run.transaction.MarkIoFailure();
  }
  return kFileOk;
}

}  // namespace kelvor
