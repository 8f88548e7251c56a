// Paths and the programs' UTF-8 text: a name outside the ANSI code page survives the trip to
// the file system and back on both systems.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "platform/testing/scratch_dir.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(PathTextTest, NamesRoundTripThroughTheFileSystemAsUtf8) {
  testing::ScratchDir dir;
  const std::vector<std::string> names = {"Программа.exe", "mirvel-desktop.exe", "ÄÖÜ ß.txt", "日本語",
                                          "emoji \xF0\x9F\x98\x80"};
  for (const std::string& name : names) {
    const fs::path path = dir.path() / text_path(name);
    EXPECT_EQ(path_text(text_path(name)), name);
    std::ofstream(path) << "x";
    EXPECT_TRUE(fs::exists(path)) << name;
  }
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(dir.path())) listed.push_back(path_text(entry.path().filename()));
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  // Folders and separators come along unchanged.
  const std::string nested = path_text(dir.path() / text_path("Папка") / text_path("файл.json"));
  EXPECT_TRUE(nested.ends_with("Папка" + path_text(fs::path("/").make_preferred()) + "файл.json")) << nested;
}

}  // namespace
}  // namespace mirvel::platform
