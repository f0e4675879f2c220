/*
 * Checks how maps are kept as text files in the state directory under the base directory:
 * writeMapToFile prints a map as a fromList text and readMapFromFile parses it back. A missing
 * file counts as an empty map and is reported on the console, whereas text of another form, an
 * unusable name or a directory in place of the file makes the call fail. writeRaw lets a test
 * place text there that the writer would not produce.
 */
#include "state/map_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "database/temp_base_dir.h"

namespace quorvane {
namespace {

class MapFilesTest : public ::testing::Test {
 protected:
  std::filesystem::path file(const Text& name) const { return base.path() / "state" / name; }
  // Binary mode keeps the line feeds as given on every platform, which matters where a test
  // depends on their number.
  void writeRaw(const Text& name, const Text& text) {
    std::filesystem::create_directories(base.path() / "state");
    std::ofstream(file(name), std::ios::binary) << text;
  }
  testing::TempBaseDir base;
};

TEST_F(MapFilesTest, MissingFileGivesEmptyMapEveryTimeAndCreatesNothing) {
  // The second round would miss the console line if the first read had created the file.
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(readMapFromFile("chat-Tester.state"), StateMap{});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "State file chat-Tester.state does not already exist.\n");
  }
  EXPECT_FALSE(std::filesystem::exists(file("chat-Tester.state")));
}

TEST_F(MapFilesTest, RoundTripKeepsEveryCharacter) {
  const StateMap maps[] = {
      {},
      {{"plain", "value"}},
      {{"quote \" and \\ backslash", "line\nfeed\ttab"}, {"\xe9\xff high", "\x01\x7f"}, {"", ""}},
  };
  for (const StateMap& map : maps) {
    writeMapToFile("chat-Tester.state", map);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(readMapFromFile("chat-Tester.state"), map);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

TEST_F(MapFilesTest, FileHoldsThePrintedMapAndOneLineFeed) {
  // Entries are printed in key order, so a comes before b although it is given last.
  writeMapToFile("m.state", {{"b", "2"}, {"a", "1"}});
  std::ifstream in(file("m.state"), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "fromList [(\"a\",\"1\"),(\"b\",\"2\")]\n");
}

TEST_F(MapFilesTest, TextThatIsNotOnePrintedMapFails) {
  // In turn: a second line feed, no closing bracket, a number instead of a string, an empty file,
  // and unrelated text.
  const char* const texts[] = {
      "fromList [(\"a\",\"1\")]\n\n", "fromList [(\"a\",\"1\")", "fromList [(\"a\",1)]\n", "", "hello\n",
  };
  for (const char* text : texts) {
    writeRaw("bad.state", text);
    EXPECT_ANY_THROW(readMapFromFile("bad.state")) << text;
  }
  // The file is left as it was.
  std::ifstream in(file("bad.state"));
  std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(left, "hello\n");
}

TEST_F(MapFilesTest, ReadsWithoutLineFeedAndAfterLeadingBlanks) {
  writeRaw("a.state", "  fromList [(\"a\",\"1\")]");
  EXPECT_EQ(readMapFromFile("a.state"), (StateMap{{"a", "1"}}));
}

TEST_F(MapFilesTest, NamesThatCouldLeaveTheDirectoryAreRefused) {
  for (const char* name : {"../escape", "a/b", "a\\b", "c:x", "", ".."}) {
    EXPECT_ANY_THROW(readMapFromFile(name)) << name;
    EXPECT_ANY_THROW(writeMapToFile(name, {{"a", "1"}})) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(base.path() / "escape"));
}

TEST_F(MapFilesTest, DirectoryInPlaceOfTheFileFails) {
  std::filesystem::create_directories(file("dir.state"));
  EXPECT_ANY_THROW(readMapFromFile("dir.state"));
}

}  // namespace
}  // namespace quorvane
