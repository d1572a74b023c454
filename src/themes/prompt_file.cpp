#include "themes/prompt_file.h"

#include <memory>

#include "lib/file_entries.h"
#include "lib/file_errors.h"
#include "lib/paths.h"
#include "lib/record_io.h"
#include "lib/text.h"
#include "lib/transaction.h"

namespace kelvor {
namespace {

constexpr size_t kPromptBufferSize = 8192;

// Stages a byte-for-byte copy of source as target (the backup of a prompt file).
uint16_t StageCopy(Transaction& transaction, const std::string& source, const std::string& target) {
  InputFile in(transaction.Files(), kPromptBufferSize);
  uint16_t code = in.Open(source);
  if (code != kFileOk) return code;
  OutputFile out(transaction, kPromptBufferSize);
  code = out.Create(target);
  if (code != kFileOk) return code;
  char chunk[kPromptBufferSize];
  while (size_t got = in.Read(chunk, sizeof chunk))
    if (!out.Write(chunk, got)) return out.Error();
  if (in.Error() != kFileOk) return in.Error();
  return out.Finish();
}

// The prompt a line stands for, or -1. Only "000" names prompt 0: "0", "00" or " 0" read as 0 but are ignored.
int PromptNumberOfLine(const std::string& line) {
  const std::string key = line.substr(0, 3);
  if (key == "000") return 0;
  const int64_t number = TextToInt(key);
  return number >= 1 && number < kPromptCount ? static_cast<int>(number) : -1;
}

}  // namespace

bool LoadPromptFile(FileSystem& files, const std::string& fileName, RecPromptData& table, uint16_t* readError) {
  for (auto& text : table.Texts) text.clear();
  if (readError) *readError = kFileOk;
  InputFile in(files, kPromptBufferSize);
  if (const uint16_t code = in.Open(fileName); code != kFileOk) {
    // A file that is there but cannot be opened is not a missing one: the prompts it holds would be lost.
    if (readError && OpenFailedOnAFile(files, fileName, code)) *readError = code;
    return false;
  }
  std::string line;
  while (in.ReadLine(line)) {
    const int number = PromptNumberOfLine(line);
    if (number >= 0) table.Texts[static_cast<size_t>(number)] = line;
  }
  if (in.Error() != kFileOk) {
    // A table read only in part would drop prompts from the reduced file.
    for (auto& text : table.Texts) text.clear();
    if (readError) *readError = in.Error();
    return false;
  }
  return true;
}

bool UpdateThemePrompts(Run& run, const std::string& defaultFile, const std::string& themeFile) {
  Transaction& transaction = run.transaction;
  auto defaults = std::make_unique<RecPromptData>();
  auto theme = std::make_unique<RecPromptData>();
  uint16_t readError = kFileOk;
  auto failed = [&] {
    transaction.MarkIoFailure();
    return false;
  };
  if (!LoadPromptFile(run.files, transaction.PathFor(defaultFile), *defaults, &readError))
    return readError ? failed() : true;
  const std::string current = transaction.PathFor(themeFile);
  if (!LoadPromptFile(run.files, current, *theme, &readError)) return readError ? failed() : true;

  // The backup takes the file's content as it stands, so a repeated commit of the rung gives the same two files.
  if (StageCopy(transaction, current, StripExtension(themeFile) + ".bak") != kFileOk) return failed();

  // Written under its own staged name: the theme file's own staged copy (if any) stays intact until the commit.
  OutputFile out(transaction, kPromptBufferSize);
  if (out.Create(themeFile, StagedNameFor(themeFile + ".reduced")) != kFileOk) return failed();
  for (int i = 0; i < kPromptCount; ++i) {
    const std::string& mine = theme->Texts[static_cast<size_t>(i)];
    if (mine == defaults->Texts[static_cast<size_t>(i)]) continue;
    if (!out.Write(mine.data(), mine.size()) || !out.Write("\n", 1)) return failed();
  }
  if (out.Finish() != kFileOk) return failed();
  return true;
}

}  // namespace kelvor
