// Second names a cut run made in the undo area and never recorded in a manifest take the numbers the next run gives
// its own: that run replaces them with the files it keeps, and a restore puts back the board as it was, not them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "damaged_board.h"

namespace kelvor::test {
namespace {

TEST(UndoLeftSecondNames, AreReplacedAndTheRestoreBringsBackTheBoard) {
  Board board("A11");
  ASSERT_TRUE(board.Generated()) << board.GeneratorOutput();
  const auto before = TreeOf(board.Root());
  fs::create_directories(board / "kelvor.undo");
  for (const char* name : {"000001", "000002", "000003"})
    std::ofstream(board / (std::string("kelvor.undo/") + name)) << "cut\n";

  const ProcessResult run = RunProcess({KELVOR_UPGRADE_BIN}, board.Root(), 60);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const ProcessResult restore = RunProcess({KELVOR_UPGRADE_BIN, "--restore"}, board.Root(), 60);
  ASSERT_EQ(restore.exitCode, 0) << restore.out << restore.err;
  EXPECT_TRUE(TreeOf(board.Root()) == before) << restore.out;
}

}  // namespace
}  // namespace kelvor::test
