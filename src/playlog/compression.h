#pragma once
// Compression of a character's finished play logs to bzip2, checked by
// reading the compressed file back before the plain file is removed. The
// work is paced so that it does not compete with page handling.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "text.h"
#include "vyr/util.h"

namespace quorvane {

// Whether the play log of this file name is still open in its database
// worker (its rows may not all be written yet).
using OpenLogCheck = std::function<bool(const Text& fileName)>;

// A sequence of byte pieces produced on demand.
class PieceProducer {
 public:
  virtual ~PieceProducer() = default;
  virtual bool done() = 0;   // no piece is left
  virtual Text next() = 0;   // produces the next piece; only when !done()
};

inline constexpr std::chrono::microseconds kPiecePause{100000};
inline constexpr size_t kMaxPiece = 16376;

// All pieces of `producer` in order, waiting `pause` before taking each one.
Text throttleChunks(PieceProducer& producer, std::chrono::microseconds pause = kPiecePause);

// The bzip2 stream of `plain`, in pieces of at most kMaxPiece bytes.
std::unique_ptr<PieceProducer> bzip2Compressor(const Text& plain);
// The bytes of the bzip2 stream `compressed`; throws InternalError when it
// is not a complete, valid stream.
Text bzip2Decompress(const Text& compressed);

using FileReader = std::function<Text(const Text& path)>;

// Compresses the one plain play log at `path` into `path` + ".bz2", reading
// the plain file with `read` (once to compress, once to compare). Returns
// whether the check passed and the plain file was removed.
bool compressPlayLog(const Text& path, std::chrono::microseconds pause = kPiecePause,
                     const FileReader& read = readFileBytes);

// Compresses, in ascending order, the plain play logs of `name` in the
// play-log folder whose ascension is below `current`, that have no ".bz2"
// yet and are not open; a mismatch on read-back keeps the plain file and
// leaves no ".bz2". Prints its progress; any other failure ends the run by
// throwing. Its time depends on the folder, not on `current`.
void compressOldPlayLogs(const Text& name, std::int64_t current, const OpenLogCheck& isOpen,
                         std::chrono::microseconds pause = kPiecePause);

}  // namespace quorvane
