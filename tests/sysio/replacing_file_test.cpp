// What the keeper leans on besides the image writer's use: the names of new
// files, by which a cut's leftovers are cleared, and whether the rename
// reached the disk.

#include "sysio/replacing_file.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

constexpr uid_t kNobody = 65534;

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(ReplacingFile, ItsNewFileIsNamedAsTheTargetsNewFileName) {
  testing_support::TempDir dir("replacing");
  ASSERT_TRUE(dir.ok());
  ReplacingFile file(dir.file("installing"), 0644, false);
  ASSERT_TRUE(file.isOpen());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1U);
  EXPECT_TRUE(isNewFileNameFor(names[0], "installing")) << names[0];
  EXPECT_FALSE(isNewFileNameFor(names[0], "installin")) << names[0];

  struct Row {
    const char* name;
    bool isNew;
  };
  for (const Row& row : {Row{"installing.aZ09bY", true}, Row{"installing.tmp", false},
                         Row{"installing.aZ09b", false}, Row{"installing.aZ09bY7", false},
                         Row{"installing.aZ-9bY", false}, Row{"installingXaZ09bY", false},
                         Row{"other.hex.aZ09bY", false}, Row{"installing", false}})
    EXPECT_EQ(isNewFileNameFor(row.name, "installing"), row.isNew) << row.name;
}

TEST(ReplacingFile, ACommitWhoseDirectoryCannotBeSyncedSaysSo) {
  testing_support::TempDir dir("replacing");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("mark");
  {
    ReplacingFile file(path, 0644, false);
    ASSERT_TRUE(file.commit(bytesOf("first")));
    EXPECT_TRUE(file.renameSynced());
    EXPECT_EQ(file.error(), 0);
  }
  // A directory that its writer cannot read cannot be opened to be synced;
  // root can, so the writer is nobody, in a child.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (chown(dir.path().c_str(), kNobody, kNobody) != 0 ||
                               chown(path.c_str(), kNobody, kNobody) != 0 || setuid(kNobody) != 0))
          _exit(2);
        if (chmod(dir.path().c_str(), 0300) != 0)
          _exit(3);
        ReplacingFile file(path, 0644, false);
        const bool committed = file.commit(bytesOf("second"));
        chmod(dir.path().c_str(), 0700);
        _exit(committed && !file.renameSynced() && file.error() == EACCES &&
                      testing_support::readText(path) == "second"
                  ? 0
                  : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
