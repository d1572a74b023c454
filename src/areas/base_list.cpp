/*
 * Turns the records of either base list into BaseFiles entries, using offsets picked once from the
 * kind and revision. BaseList does the reading: Open has to succeed before Next gives anything,
 * and Next decodes one record and marks whether its FileName may be used. The four functions at
 * the end run that loop over a whole list through ReadList, and differ in the kind they read and
 * in whether they collect full entries or only usable stems.
 */
#include "areas/base_list.h"

#include <utility>

#include "areas/base_records.h"
#include "lib/bytes.h"
#include "lib/file_entries.h"
#include "lib/file_errors.h"
#include "lib/paths.h"

namespace kelvor {
namespace {

// The A39 structs declare neither of these capacities, so both layouts take them from the old
// message base record.
constexpr size_t kFileNameCap = OldMessageBase::kFileNameCap;  // Str[40] in every layout
constexpr size_t kPathCap = OldMessageBase::kPathCap;          // Str[80] in every layout

template <typename Record>
constexpr BaseLayout MessageLayout() {
  // The values are positional and must follow the member order of BaseLayout.
  return {Record::kSize, Record::kName, Record::kNameCap, Record::kFileName,
          kFileNameCap,  true,          Record::kPath,    kPathCap};
}

template <typename Record>
constexpr BaseLayout FileLayout() {
  return {Record::kSize, Record::kName, Record::kNameCap, Record::kFileName, kFileNameCap, false, 0, 0};
}

// Reads the list of `kind` whole; false when it is there but cannot be read to its end (or opened).
template <typename Each>
bool ReadList(FileSystem& files, const std::string& dataPath, BaseKind kind, const std::string& revision, Each each) {
  BaseList list(files, dataPath, kind, revision);
  // A missing list counts as success with no bases; one that is there but does not open gives
  // false.
  if (const uint16_t code = list.Open(); code != kFileOk) return list.Missing(code);
  BaseFiles base;
  while (list.Next(base)) each(std::move(base));
  // Next also returns false on a read error, so only this check tells a damaged list from one read
  // to its end.
  return !list.ReadFailed();
}

bool Bases(FileSystem& files, const std::string& dataPath, BaseKind kind, const std::string& revision,
           std::vector<BaseFiles>& bases) {
  return ReadList(files, dataPath, kind, revision, [&](BaseFiles base) { bases.push_back(std::move(base)); });
}

bool UsableStems(FileSystem& files, const std::string& dataPath, BaseKind kind, const std::string& revision,
                 std::vector<std::string>& stems) {
  return ReadList(files, dataPath, kind, revision, [&](const BaseFiles& base) {
    // Refused bases are skipped, so a stem's position in the result need not match its record's
    // position in the list.
    if (base.usable) stems.push_back(CutFileName(base.stem));
  });
}

}  // namespace

// Compares whole strings, so a revision not named here, even an unknown one, is read in the A39
// layout.
bool OldBaseLayout(const std::string& revision) {
  for (const char* old : {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37"})
    if (revision == old) return true;
  return false;
}

BaseLayout LayoutOfBases(BaseKind kind, const std::string& revision) {
  const bool old = OldBaseLayout(revision);
  if (kind == BaseKind::kMessage) return old ? MessageLayout<OldMessageBase>() : MessageLayout<A39MessageBase>();
  return old ? FileLayout<OldFileBase>() : FileLayout<A39FileBase>();
}

BaseFiles BaseOfRecord(const BaseLayout& layout, const uint8_t* record, const std::string& dataPath) {
  BaseFiles base;
  base.name = GetStr(record + layout.name, layout.nameCap);
  base.fileName = GetStr(record + layout.fileName, layout.fileNameCap);
  base.dir = layout.hasPath ? GetStr(record + layout.path, layout.pathCap) : dataPath;
  // No separator is put in: "/bbs/msgs/" and "base1" give "/bbs/msgs/base1", but without the last
  // "/" the stem would be "/bbs/msgsbase1".
  base.stem = base.dir + base.fileName;
  return base;
}

// The record buffer takes its size from layout_, which therefore has to stay declared before
// record_.
BaseList::BaseList(FileSystem& files, const std::string& dataPath, BaseKind kind, const std::string& revision,
                   size_t bufferSize)
    : files_(files),
      dataPath_(dataPath),
      path_(dataPath + (kind == BaseKind::kMessage ? kMessageBaseFileName : kFileBaseFileName)),
      layout_(LayoutOfBases(kind, revision)),
      in_(files, bufferSize),
      record_(layout_.size) {}

uint16_t BaseList::Open(bool readWrite) {
  const uint16_t code = in_.Open(path_, readWrite);
  // The roots are resolved at the first successful open and kept for later ones; a list that does
  // not open costs no such lookups.
  if (code == kFileOk && !names_) names_.emplace(files_, dataPath_);
  return code;
}

bool BaseList::Missing(uint16_t code) { return !OpenFailedOnAFile(files_, path_, code); }

// On false, base keeps what it held before.
bool BaseList::Next(BaseFiles& base) {
  if (!names_ || !in_.ReadRecord(record_.data(), record_.size())) return false;
  base = BaseOfRecord(layout_, record_.data(), dataPath_);
  base.usable = names_->Usable(base.fileName, base.stem, base.dir);
  return true;
}

// Adds to bases without clearing it first, as the three functions below do with their vectors.
bool MessageBases(FileSystem& files, const std::string& dataPath, const std::string& revision,
                  std::vector<BaseFiles>& bases) {
  return Bases(files, dataPath, BaseKind::kMessage, revision, bases);
}

bool FileBases(FileSystem& files, const std::string& dataPath, const std::string& revision,
               std::vector<BaseFiles>& bases) {
  return Bases(files, dataPath, BaseKind::kFile, revision, bases);
}

bool MessageBaseStems(FileSystem& files, const std::string& dataPath, const std::string& revision,
                      std::vector<std::string>& stems) {
  return UsableStems(files, dataPath, BaseKind::kMessage, revision, stems);
}

bool FileBaseStems(FileSystem& files, const std::string& dataPath, const std::string& revision,
                   std::vector<std::string>& stems) {
  return UsableStems(files, dataPath, BaseKind::kFile, revision, stems);
}

}  // namespace kelvor
