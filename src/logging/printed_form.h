#pragma once
// The printed form: the text form in which values are written into log
// lines, play-log columns, cache and stamp files, map files and messages,
// and read back. Supported types: Text, whole numbers (int, int64_t),
// double, bool, std::optional<T>, std::vector<T>, std::pair<A,B>,
// std::tuple<...>, std::map<K,V>, UtcTime, ZonedTime and Uri (print only).
#include <optional>

#include "text.h"

namespace quorvane {

// A text in double quotes with the printed form's escapes.
Text showText(const Text& text);

// The printed form of `value`.
template <class T>
Text showValue(const T& value);

// The value whose printed form `text` is: white space before it is skipped;
// nothing may follow but one "\n". Absent otherwise; never fails.
template <class T>
std::optional<T> maybeRead(const Text& text);

// maybeRead, but a text that does not read throws UserError
// "read_e error: for type Maybe <type>: (" + showText(text) + ",Nothing)".
template <class T>
T read_e(const Text& text);

}  // namespace quorvane
