// A fresh temporary directory per input, with the board nested a few levels below it:
//   <tmp>/kvfuzz-XXXXXX/a/b/board/
// so that a path that climbs out of the board still lands inside the temporary directory, where it is seen.
#pragma once

#include <string>

namespace kvfuzz {

class Sandbox {
 public:
  // Creates the tree under $KVFUZZ_TMP, else $TMPDIR, else /tmp. False (with a message on stderr) on failure.
  bool Create();
  // Removes the whole tree (best effort: a tree left behind is reported on stderr).
  void Remove();

  const std::string& Root() const { return root_; }          // no trailing "/"
  const std::string& RealRoot() const { return realRoot_; }  // with symlinks resolved
  const std::string& BoardDir() const { return boardDir_; }  // no trailing "/"
  const std::string& Board() const { return board_; }        // with the trailing "/"

  // Empty when the levels above the board hold nothing but the next level; else what is there besides.
  std::string CheckLevelsAbove() const;

 private:
  std::string root_, realRoot_, boardDir_, board_;
};

}  // namespace kvfuzz
