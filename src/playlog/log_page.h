#pragma once
// The page "/custom-logs": the list of the play logs in the play-log
// directory, and the parse of one of them with scripts/parselog.lua, whose
// result is saved in the working directory and uploaded, gzip-compressed, to
// the maker's log service. The whole page runs on the caller's thread.
#include <optional>

#include "text.h"

namespace quorvane {

// The temporary copy that a parse reads, in the working directory.
inline constexpr const char* logCopyPath = "temp-logparse-file.sqlite3";
// Path of the upload and of the log viewer on the maker's server.
inline constexpr const char* logUploadPath = "/quorvane/ascension-log";
inline constexpr const char* logViewerPath = "/vyr/viewlog?logid=";

// The HTML of the list when `which` is absent, else the result of parsing
// and uploading the play log whose key (file name without its suffix) is
// `which`. `pwd` is the request's checked form-check value, put into the
// list's links. A refused key, a missing or damaged log, a failed parse
// setup, upload or file write throw.
Text customLogsPage(const std::optional<Text>& which, const Text& pwd);

// Copies the play log at `source` to logCopyPath, unpacking it from bzip2
// when `compressed`; returns logCopyPath.
Text prepareLogCopy(const Text& source, bool compressed);

// Parses the database at `copyPath`, writes "parsed-log-" + which + ".json"
// and uploads it when the parse produced JSON text and upload facts; the
// page text that tells the outcome.
Text parseAndUploadLog(const Text& copyPath, const Text& which);

// The gzip (RFC 1952) form of `bytes` with zlib's default settings.
Text gzipCompress(const Text& bytes);

}  // namespace quorvane
