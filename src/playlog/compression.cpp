#include "playlog/compression.h"

#include <bzlib.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "database/db_workers.h"
#include "logging/printed_form.h"
#include "vyr/util.h"
#include "vyr/util_types.h"

namespace quorvane {

namespace {

[[noreturn]] void throwErrno(const Text& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

class Bzip2Compressor : public PieceProducer {
 public:
  explicit Bzip2Compressor(const Text& plain) {
    if (BZ2_bzCompressInit(&stream_, 9, 0, 0) != BZ_OK) throw InternalError("bzip2 compressor start failed");
    stream_.next_in = const_cast<char*>(plain.data());
    stream_.avail_in = static_cast<unsigned>(plain.size());
  }
  ~Bzip2Compressor() override { BZ2_bzCompressEnd(&stream_); }

  bool done() override { return finished_; }

  Text next() override {
    Text piece(kMaxPiece, '\0');
    stream_.next_out = piece.data();
    stream_.avail_out = static_cast<unsigned>(piece.size());
    while (stream_.avail_out > 0) {
      int rc = BZ2_bzCompress(&stream_, BZ_FINISH);
      if (rc == BZ_STREAM_END) {
        finished_ = true;
        break;
      }
      if (rc != BZ_FINISH_OK) throw InternalError("bzip2 compression failed");
    }
    piece.resize(piece.size() - stream_.avail_out);
    return piece;
  }

 private:
  bz_stream stream_{};
  bool finished_ = false;
};

// Reads a file in pieces, so that each piece can be paced.
class FilePieces : public PieceProducer {
 public:
  explicit FilePieces(const Text& path) : path_(path), in_(std::fopen(path.c_str(), "rbe"), &std::fclose) {
    if (!in_) throwErrno("cannot open " + path);
  }
  bool done() override {
    const int c = std::fgetc(in_.get());
    if (c == EOF) {
      if (std::ferror(in_.get())) throwErrno("cannot read " + path_);
      return true;
    }
    std::ungetc(c, in_.get());
    return false;
  }
  Text next() override {
    Text piece(kMaxPiece, '\0');
    piece.resize(std::fread(piece.data(), 1, piece.size(), in_.get()));
    if (std::ferror(in_.get())) throwErrno("cannot read " + path_);
    return piece;
  }

 private:
  Text path_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in_;
};

// Closes a descriptor on every path; close() is for the one path that
// checks how the close went.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // False, with errno set, when the close failed.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// Closes and removes the unfinished file, then reports the failure that
// ended it (errno as it was when it failed).
[[noreturn]] void discardTemporaryFile(FileDescriptor& fd, const Text& path) {
  int saved = errno;
  fd.reset();
  ::unlink(path.c_str());
  errno = saved;
  throwErrno("cannot write " + path);
}

// Writes `bytes` to a new file next to `target` that no other run can use.
Text writeTemporaryFile(const Text& target, const Text& bytes) {
  Text path = target + ".XXXXXX";
  FileDescriptor fd(mkostemp(path.data(), O_CLOEXEC));
  if (fd.get() < 0) throwErrno("cannot create a file next to " + target);
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) discardTemporaryFile(fd, path);
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || !fd.close()) discardTemporaryFile(fd, path);
  return path;
}

// Moves the checked file into place unless a compressed file appeared there
// meanwhile (an earlier run's file is never overwritten).
bool moveIntoPlaceIfFree(const Text& from, const Text& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  throwErrno("cannot rename " + from);
}

// Removes a temporary file on every path that does not keep it.
class TemporaryFile {
 public:
  explicit TemporaryFile(Text path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    std::error_code ignored;
    if (!kept_) std::filesystem::remove(path_, ignored);
  }
  const Text& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  Text path_;
  bool kept_ = false;
};

// Ends the decompression stream on every path.
class Bzip2Decompression {
 public:
  Bzip2Decompression() {
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) throw InternalError("bzip2 decompressor start failed");
  }
  Bzip2Decompression(const Bzip2Decompression&) = delete;
  Bzip2Decompression& operator=(const Bzip2Decompression&) = delete;
  ~Bzip2Decompression() { BZ2_bzDecompressEnd(&stream_); }
  bz_stream& get() { return stream_; }

 private:
  bz_stream stream_{};
};

void reportExisting(const Text& compressedPath) {
  consoleLine("Error: " + showText(compressedPath) + " already exists.");
}

}  // namespace

Text throttleChunks(PieceProducer& producer, std::chrono::microseconds pause) {
  Text out;
  while (!producer.done()) {
    std::this_thread::sleep_for(pause);
    out += producer.next();
  }
  return out;
}

std::unique_ptr<PieceProducer> bzip2Compressor(const Text& plain) {
  return std::make_unique<Bzip2Compressor>(plain);
}

Text bzip2Decompress(const Text& compressed) {
  Bzip2Decompression decompression;
  bz_stream& stream = decompression.get();
  stream.next_in = const_cast<char*>(compressed.data());
  stream.avail_in = static_cast<unsigned>(compressed.size());
  Text out;
  char buffer[65536];
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    rc = BZ2_bzDecompress(&stream);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (rc == BZ_OK && stream.avail_in == 0 && stream.avail_out == sizeof buffer) break;  // truncated
  }
  if (rc != BZ_STREAM_END) throw InternalError("Invalid bzip2 stream");
  return out;
}

bool compressPlayLog(const Text& path, std::chrono::microseconds pause, const FileReader& read) {
  const Text compressedPath = path + ".bz2";
  consoleLine("compressing " + path);
  Text plain = read(path);
  Text compressed = throttleChunks(*bzip2Compressor(plain), pause);
  // Written under a temporary name first: a crash or a failed check must
  // never leave a ".bz2" that later runs and the log page would trust.
  TemporaryFile temporary(writeTemporaryFile(compressedPath, compressed));
  consoleLine("compressed " + path);
  Text again = read(path);
  FilePieces pieces(temporary.path());
  Text readBack = bzip2Decompress(throttleChunks(pieces, pause));
  if (readBack != again) {
    consoleLine("Error: compressed file is different from the original.");
    return false;
  }
  if (!moveIntoPlaceIfFree(temporary.path(), compressedPath)) {
    reportExisting(compressedPath);
    return false;
  }
  temporary.keep();
  consoleLine("compression ok, removing file " + path);
  std::filesystem::remove(path);
  return true;
}

namespace {

// The ascensions below `current` whose plain play log of `name` lies in the
// folder, in ascending order.
std::vector<std::int64_t> finishedAscensions(const Text& name, std::int64_t current) {
  const Text prefix = name + "-";
  const std::string_view suffix = kPlayLogSuffix;
  std::vector<std::int64_t> found;
  for (const auto& entry : std::filesystem::directory_iterator(getDirectory("sqlite3 log"))) {
    const Text fileName = entry.path().filename().string();
    if (fileName.size() <= prefix.size() + suffix.size() || fileName.compare(0, prefix.size(), prefix) != 0) continue;
    const char* first = fileName.data() + prefix.size();
    const char* last = fileName.data() + fileName.size() - suffix.size();
    std::int64_t n = 0;
    const auto [end, error] = std::from_chars(first, last, n);
    // Only the file that playLogFileName gives for n: no sign, no leading
    // zero, nothing between the number and the suffix.
    if (error != std::errc() || end != last || n < 1 || n >= current) continue;
    if (fileName != playLogFileName(name, n)) continue;
    found.push_back(n);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

void compressOldPlayLogs(const Text& name, std::int64_t current, const OpenLogCheck& isOpen,
                         std::chrono::microseconds pause) {
  if (current <= 1) return;
  checkFileName(playLogFileName(name, 1));  // a name that leaves the folder fails the run
  // From a listing of the folder: the number comes from the game, so
  // counting up to it could take for ever.
  for (std::int64_t n : finishedAscensions(name, current)) {
    const Text fileName = playLogFileName(name, n);
    const Text path = getFilePath("sqlite3 log", fileName);
    if (!std::filesystem::exists(path)) continue;
    if (std::filesystem::exists(path + ".bz2")) {
      reportExisting(path + ".bz2");
      continue;
    }
    // Its worker may still hold rows to write; removing the file would lose them.
    if (isOpen && isOpen(fileName)) continue;
    compressPlayLog(path, pause);
  }
}

}  // namespace quorvane
