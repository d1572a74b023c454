// The message base list (mbases.dat) and the file base list (fbases.dat), read record by record at a given
// revision: where each base's record keeps its name, its FileName and (a message base) its Path, and the stem its
// own files are named by (a message base: Path + FileName; a file base: DataPath + FileName). Only reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "areas/base_files.h"
#include "lib/file_system.h"
#include "lib/record_io.h"

namespace kelvor {

// True for the revisions whose base records are still in the layout before 1.12 A39.
bool OldBaseLayout(const std::string& revision);

enum class BaseKind { kMessage, kFile };

// Where one base record keeps its fields.
struct BaseLayout {
  size_t size;                   // the record's size in the list
  size_t name, nameCap;          // Str: the base's name
  size_t fileName, fileNameCap;  // Str: the name its files take
  bool hasPath;                  // a message base's record names the directory of its files; a file base's lie in
  size_t path, pathCap;          // DataPath
};

// The layout of a base of `kind` in the list of `revision`.
BaseLayout LayoutOfBases(BaseKind kind, const std::string& revision);

// One base of mbases.dat or fbases.dat and where its files lie.
struct BaseFiles {
  std::string name;      // the base's name, as its record holds it
  std::string stem;      // Path + FileName (a message base), DataPath + FileName (a file base)
  bool usable = true;    // false: its FileName leads out of the installation's directories, and a run stops on it
  std::string fileName;  // its FileName
  std::string dir;       // the directory its stem starts with: Path (a message base), DataPath (a file base)
};

// The name, FileName, directory and stem of one record of `layout`; `usable` is left true.
BaseFiles BaseOfRecord(const BaseLayout& layout, const uint8_t* record, const std::string& dataPath);

// A base list read front to back, one whole record at a time (a trailing piece shorter than a record is not a
// base); memory does not grow with the list.
class BaseList {
 public:
  // bufferSize: the bytes read from the list at a time.
  BaseList(FileSystem& files, const std::string& dataPath, BaseKind kind, const std::string& revision,
           size_t bufferSize = 65536);

  // The list's name: DataPath + "mbases.dat" or "fbases.dat".
  const std::string& Path() const { return path_; }
  const BaseLayout& Layout() const { return layout_; }

  // Opens the list, a single attempt (readWrite as InputFile::Open). Returns kFileOk or the file error code;
  // Missing() then tells a list that is not there from one that is there but cannot be opened.
  uint16_t Open(bool readWrite = false);
  // After a failed Open: nothing that could hold a file stands at the list's name (see OpenFailedOnAFile).
  bool Missing(uint16_t code);

  // The next base, with whether its FileName may be used. False at the end of the list or on a read error.
  bool Next(BaseFiles& base);
  // The raw record of the base Next gave last (Layout().size bytes).
  const uint8_t* Record() const { return record_.data(); }
  // True when the list could not be read to its end; the bases given so far stand.
  bool ReadFailed() const { return in_.Error() != 0; }

 private:
  FileSystem& files_;
  std::string dataPath_, path_;
  BaseLayout layout_;
  InputFile in_;
  std::optional<BaseFileNames> names_;
  std::vector<uint8_t> record_;
};

// Every base of the list in file order. False when the base file exists but cannot be read to its end (what was
// read is kept); a missing base file gives no bases.
bool MessageBases(FileSystem& files, const std::string& dataPath, const std::string& revision,
                  std::vector<BaseFiles>& bases);
bool FileBases(FileSystem& files, const std::string& dataPath, const std::string& revision,
               std::vector<BaseFiles>& bases);

// The stem of each base's own files that a run uses (the lastread ".jlr", scan ".scn", listing ".dir" and index
// ".dfx" names append their extension); bases whose FileName a run refuses are left out. Results as above.
bool MessageBaseStems(FileSystem& files, const std::string& dataPath, const std::string& revision,
                      std::vector<std::string>& stems);
bool FileBaseStems(FileSystem& files, const std::string& dataPath, const std::string& revision,
                   std::vector<std::string>& stems);

}  // namespace kelvor
