#pragma once
// The few places where the system depends on its operating system. Every
// descriptor opened here is closed on exec: the launched browser inherits
// only standard input, output and error.
#include <functional>
#include <vector>

#include "text.h"

namespace quorvane {

// The platform word in the outgoing User-Agent ("linux" here).
const Text& platformName();

// Runs `mainAction` with sockets ready for use: SIGPIPE is ignored, so a
// peer that closes early makes a send fail instead of ending the program.
int socketStartup(const std::function<int()>& mainAction);

// Opens the user's browser on "http://localhost:" + port + "/": spawns
// xdg-open with the address as its one argument (no shell) and reaps it.
void launchBrowser(int port);
// The program and arguments launchBrowser runs for `port`.
std::vector<Text> browserCommand(int port);

// Replaces the content of `targetPath` with `text` + "\n" through a file
// created exclusively in `tempDir` (from the template "temp-file.tmp"),
// flushed to disk and renamed over the target. When the rename is refused,
// prints two console lines and writes the target directly instead.
void writeFileSafely(const Text& targetPath, const Text& tempDir, const Text& text);

// Replaces the content of `path` (created when missing) with `bytes` by a
// plain, non-atomic write.
void writeFileBytes(const Text& path, const Text& bytes);

// Replaces the content of `target` with the bytes of the file `source`.
void copyFileBytes(const Text& source, const Text& target);

}  // namespace quorvane
