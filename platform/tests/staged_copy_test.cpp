// A file someone else named, read for installing: only a regular file itself, never what a
// link points to.

#include "platform/backend/staged_copy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/testing/file_links.h"
#include "platform/testing/scratch_dir.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(SourceFile& file) {
  std::string out;
  char buf[7];  // several reads for one small file
  for (;;) {
    auto n = file.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(SourceFileTest, ReadsARegularFileWholeAndRefusesAnythingElse) {
  testing::ScratchDir dir;
  const std::string bytes("MZ\0\x90 setup", 10);
  std::ofstream(dir.path() / "setup.exe", std::ios::binary) << bytes;
  auto file = open_source_file(dir.path() / "setup.exe");
  ASSERT_TRUE(file.ok()) << file.error().joined();
  EXPECT_EQ(read_all(*file), bytes);

  fs::create_directory(dir.path() / "folder");
  EXPECT_FALSE(open_source_file(dir.path() / "folder").ok());
  EXPECT_FALSE(open_source_file(dir.path() / "missing").ok());
  if (testing::make_file_link(dir.path() / "setup.exe", dir.path() / "link.exe")) {  // wine makes none
    auto linked = open_source_file(dir.path() / "link.exe");
    EXPECT_FALSE(linked.ok()) << "a link is never followed";
  }
}

}  // namespace
}  // namespace mirvel::platform
