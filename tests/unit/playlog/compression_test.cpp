/*
 * Exercises the bzip2 packing of play logs from the single piece up to a whole run over the log
 * directory. The fixture points QUORVANE_DIRECTORY at a temporary tree, so a run finds the logs a
 * test has written there; the tests then compare the directory listing and the captured console
 * output. A run is given the current ascension, and logs with a lower number are replaced by a
 * .bz2 file unless something stands in the way. The codec and the pacing are tested without the
 * fixture.
 */
#include "playlog/compression.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "vyr/util_types.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;

// Keeps the tests fast; the length of the pause matters to ThrottleChunks alone.
constexpr microseconds kNoPause{0};

void writeFile(const fs::path& path, const Text& bytes) {
  // The temporary stream is destroyed at the end of the statement, so the bytes are on file before
  // the next line runs.
  std::ofstream(path, std::ios::binary) << bytes;
}

class PlayLogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side out of each other's
    // directories; remove_all clears what an aborted run with the same id left.
    base_ = fs::temp_directory_path() / ("qv-compress-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "logs/raw");
    ::setenv("QUORVANE_DIRECTORY", base_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path log(const Text& name) const { return base_ / "logs/raw" / name; }
  fs::path plainLog(int ascension) const {
    return log("Hero-" + std::to_string(ascension) + ".ascension-log.sqlite3");
  }
  std::vector<Text> files() const {
    std::vector<Text> out;
    for (auto& e : fs::directory_iterator(base_ / "logs/raw")) out.push_back(e.path().filename());
    // Directory iteration has no fixed order, so comparisons need the sort.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path base_;
};

TEST(Bzip2, RoundTripsThroughPiecesOfBoundedSize) {
  // Random-ish bytes compress badly, so the output needs several pieces.
  Text plain;
  unsigned x = 12345;
  // Unsigned arithmetic wraps at 2^32 and the top byte is kept, as the low bits of such a
  // generator repeat quickly. The first step gives x = 3554416254 and so the byte 211; the fixed
  // seed makes each run the same.
  for (int i = 0; i < 200000; ++i) plain.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  auto producer = bzip2Compressor(plain);
  Text compressed;
  int pieces = 0;
  while (!producer->done()) {
    Text piece = producer->next();
    EXPECT_LE(piece.size(), kMaxPiece);
    compressed += piece;
    ++pieces;
  }
  // With a single piece the size bound above would have shown little.
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(bzip2Decompress(compressed), plain);
}

TEST(Bzip2, EmptyInputIsAValidStreamAndDamageIsRefused) {
  auto producer = bzip2Compressor("");
  Text compressed = throttleChunks(*producer, kNoPause);
  EXPECT_FALSE(compressed.empty());
  EXPECT_EQ(bzip2Decompress(compressed), "");
  // The plain text is empty, so a decoder that returned what it had so far would look right; a cut
  // stream must throw instead.
  EXPECT_THROW(bzip2Decompress(compressed.substr(0, compressed.size() - 4)), InternalError);
  EXPECT_THROW(bzip2Decompress("not bzip2 at all"), InternalError);
}

TEST_F(PlayLogDir, CompressesOnlyFinishedAscensionsThatExist) {
  writeFile(plainLog(2), "second ascension");
  writeFile(plainLog(4), "");
  writeFile(plainLog(5), "current ascension");
  ::testing::internal::CaptureStdout();
  compressOldPlayLogs("Hero", 5, nullptr, kNoPause);
  Text out = ::testing::internal::GetCapturedStdout();
  const Text p2 = plainLog(2), p4 = plainLog(4);
  // The exact text also shows that the absent ascensions 1 and 3 print nothing, that an empty log
  // is packed like another, and that 5, the current one, is passed over.
  EXPECT_EQ(out, "compressing " + p2 + "\ncompressed " + p2 + "\ncompression ok, removing file " + p2 +
                     "\ncompressing " + p4 + "\ncompressed " + p4 + "\ncompression ok, removing file " + p4 +
                     "\n");
  EXPECT_EQ(files(), (std::vector<Text>{"Hero-2.ascension-log.sqlite3.bz2", "Hero-4.ascension-log.sqlite3.bz2",
                                        "Hero-5.ascension-log.sqlite3"}));
  std::ifstream in(p2 + ".bz2", std::ios::binary);
  Text bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bzip2Decompress(bytes), "second ascension");
}

TEST_F(PlayLogDir, FirstAscensionDoesNothing) {
  writeFile(plainLog(1), "x");
  ::testing::internal::CaptureStdout();
  compressOldPlayLogs("Hero", 1, nullptr, kNoPause);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fs::exists(plainLog(1)));
}

TEST_F(PlayLogDir, ExistingCompressedFileIsKeptAndTheRunGoesOn) {
  writeFile(plainLog(3), "three");
  // No valid bzip2 data on purpose: the mere existence of the target is enough to stop this log,
  // and the plain file stays the good copy.
  writeFile(Text(plainLog(3)) + ".bz2", "an earlier, maybe partial, file");
  writeFile(plainLog(4), "four");
  ::testing::internal::CaptureStdout();
  compressOldPlayLogs("Hero", 5, nullptr, kNoPause);
  Text out = ::testing::internal::GetCapturedStdout();
  // Compares the first line alone, since log 4 prints after it. Without a newline, npos + 1 wraps
  // to 0 and the comparison fails on an empty text.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "Error: \"" + Text(plainLog(3)) + ".bz2\" already exists.\n");
  EXPECT_TRUE(fs::exists(plainLog(3)));
  EXPECT_FALSE(fs::exists(plainLog(4)));
  EXPECT_TRUE(fs::exists(Text(plainLog(4)) + ".bz2"));
}

TEST_F(PlayLogDir, LogStillOpenInItsWorkerIsLeftAlone) {
  writeFile(plainLog(2), "open");
  writeFile(plainLog(3), "closed");
  ::testing::internal::CaptureStdout();
  // The callback gets the bare file name, without the directory; true means the log is in use. The
  // other tests pass nullptr and have no log held back.
  compressOldPlayLogs(
      "Hero", 4, [](const Text& f) { return f == "Hero-2.ascension-log.sqlite3"; }, kNoPause);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(files(), (std::vector<Text>{"Hero-2.ascension-log.sqlite3", "Hero-3.ascension-log.sqlite3.bz2"}));
}

TEST_F(PlayLogDir, MismatchOnReadBackKeepsThePlainFileAndLeavesNoCompressedFile) {
  writeFile(plainLog(2), "before");
  int reads = 0;
  // The first read delivers the real bytes and later ones something else, as if the data had
  // changed between packing and checking.
  auto changingReader = [&](const Text& path) {
    ++reads;
    return reads == 1 ? readFileBytes(path) : Text("changed meanwhile");
  };
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(compressPlayLog(plainLog(2), kNoPause, changingReader));
  Text out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error: compressed file is different from the original.\n"), Text::npos);
  EXPECT_EQ(files(), std::vector<Text>{"Hero-2.ascension-log.sqlite3"});

  // With nothing left behind, the next login compresses it.
  ::testing::internal::CaptureStdout();
  // A leftover .bz2 would block this run with "already exists", which is why the failed attempt
  // has to remove its own.
  compressOldPlayLogs("Hero", 3, nullptr, kNoPause);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(files(), std::vector<Text>{"Hero-2.ascension-log.sqlite3.bz2"});
}

TEST_F(PlayLogDir, LogsComeFromTheFolderWhateverAscensionTheGameSends) {
  // The game sent "ascensions":"9223372036854775806": counting up to it
  // would never end. Only files playLogFileName gives for a lower number count.
  const std::int64_t current = std::numeric_limits<std::int64_t>::max();
  // The flag tells whether the log must end up as .bz2. "Hero-03" shows the rule: it reads as 3,
  // but the name made for 3 is "Hero-3", so it does not count.
  const struct {
    Text name;
    bool compressed;
  } files[] = {
      {"Hero-3.ascension-log.sqlite3", true},
      {"Hero-9223372036854775806.ascension-log.sqlite3", true},
      {"Hero-9223372036854775807.ascension-log.sqlite3", false},   // the current one
      {"Hero-99999999999999999999.ascension-log.sqlite3", false},  // beyond any ascension
      {"Hero-03.ascension-log.sqlite3", false},
      {"Hero-0.ascension-log.sqlite3", false},
      {"Hero--1.ascension-log.sqlite3", false},
      {"Hero-x-2.ascension-log.sqlite3", false},  // the character "Hero-x"
      {"Hero-2x.ascension-log.sqlite3", false},
      {"Hero-.ascension-log.sqlite3", false},
      {"Other-1.ascension-log.sqlite3", false},
  };
  for (const auto& f : files) writeFile(log(f.name), "log " + f.name);
  // Shared, because the detached thread may outlive the test body and still set the promise.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  ::testing::internal::CaptureStdout();
  // Detached: a run that does not end must fail the test, not hang it.
  std::thread([done, current] {
    try {
      compressOldPlayLogs("Hero", current, nullptr, kNoPause);
      done->set_value();
    } catch (...) {
      // An exception leaving the thread function would terminate the process; passed on like this,
      // finished.get() rethrows it in the test.
      done->set_exception(std::current_exception());
    }
  }).detach();
  const bool ended = finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Ends the capture before the fatal check, which would return with stdout still redirected.
  const Text out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended) << "the run did not end";
  finished.get();
  // Ascending by number, whatever order the directory yields: 3 comes before 9223372036854775806.
  EXPECT_LT(out.find("compressing " + Text(log(files[0].name))),
            out.find("compressing " + Text(log(files[1].name))));
  std::vector<Text> expected;
  for (const auto& f : files) expected.push_back(f.compressed ? f.name + ".bz2" : f.name);
  std::sort(expected.begin(), expected.end());
  // The local array hides the method of the same name, hence this->.
  EXPECT_EQ(this->files(), expected);
}

TEST_F(PlayLogDir, CharacterNamesThatLeaveTheDirectoryAreRefused) {
  // The explicit length 3 keeps the NUL inside the name; as a plain C string it would end after
  // "a" and be a valid name.
  for (const Text& name : std::vector<Text>{"../x", "a/b", "a\\b", "a:b", Text("a\0b", 3)}) {
    EXPECT_THROW(compressOldPlayLogs(name, 3, nullptr, kNoPause), InternalError) << name;
  }
}

TEST(ThrottleChunks, PausesBeforeEveryPiece) {
  struct Three : PieceProducer {
    int left = 3;
    bool done() override { return left == 0; }
    // Counts down, so the pieces are "3", "2" and "1".
    Text next() override { return Text(1, static_cast<char>('0' + left--)); }
  } three;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(throttleChunks(three, microseconds(20000)), "321");
  // Three pauses of 20 ms make 60; pausing only between the pieces would give 40.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}

}  // namespace
}  // namespace quorvane
