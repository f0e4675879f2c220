/*
 * Writes strings, doubles and times in a printed notation and reads them, along with integers,
 * back from it. PrintedReader moves one cursor, pos_, over text_; its methods skip leading white
 * space and return an empty optional or false when the text does not fit. After such a failure the
 * cursor may already stand past a sign or part of a string, while the time readers move it past a
 * time only on success. The appendShow functions add to the end of a caller's buffer, and their
 * escapes must stay in step with what readString accepts.
 */
#include "logging/printed_form.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

#include "vyr/util_types.h"

namespace quorvane {

namespace {

// Names of the control characters as escapes; 7..13 have one-letter forms.
constexpr std::array<const char*, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",  "b",   "t",   "n",
    "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// Every name the reader accepts after a backslash (longest first, so that
// "SOH" wins over "SO").
struct NamedEscape {
  const char* name;
  unsigned char code;
};
constexpr std::array<NamedEscape, 34> kNamedEscapes = {{
    {"NUL", 0},   {"SOH", 1},   {"STX", 2},   {"ETX", 3},   {"EOT", 4},   {"ENQ", 5},
    {"ACK", 6},   {"BEL", 7},   {"DLE", 16},  {"DC1", 17},  {"DC2", 18},  {"DC3", 19},
    {"DC4", 20},  {"NAK", 21},  {"SYN", 22},  {"ETB", 23},  {"CAN", 24},  {"SUB", 26},
    {"ESC", 27},  {"DEL", 127}, {"BS", 8},    {"HT", 9},    {"LF", 10},   {"VT", 11},
    {"FF", 12},   {"CR", 13},   {"SO", 14},   {"SI", 15},   {"EM", 25},   {"FS", 28},
    {"GS", 29},   {"RS", 30},   {"US", 31},   {"SP", 32},
}};

// Plain comparisons do not depend on the locale and take bytes above 127, which the standard
// character tests must not be given as negative chars.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The apostrophe counts as part of a name, so consumeWord does not find "NaN" in "NaN'".
bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '\'';
}

// A character code escaped by number: one byte up to 255; above that the
// text model writes UTF-8.
void appendCode(Text& out, unsigned long code) {
  // appendShowText writes each byte above 127 as its own number, so "\195\169" must come back as
  // two bytes, not as two UTF-8 encoded characters.
  if (code <= 0xFF) {
    out += static_cast<char>(static_cast<unsigned char>(code));
  } else {
    appendUtf8(out, code);
  }
}

using Clock = std::chrono::system_clock;

// Written digit by digit: every log line carries a time, and a general
// formatter cost more than the rest of the line.
void appendDateTime(Text& out, Clock::time_point t) {
  using namespace std::chrono;
  // floor, unlike a plain cast, rounds toward the past, so a time before 1970 still gets the right
  // date and a time of day that is not negative.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const long long total = duration_cast<nanoseconds>(t - day).count();
  const auto secs = static_cast<unsigned>(total / 1'000'000'000);
  auto nanos = static_cast<unsigned>(total % 1'000'000'000);
  const int year = static_cast<int>(ymd.year());
  char buf[48];
  char* p = buf;
  // Writes v right-aligned in n places with leading zeros and moves p on: digits(7, 2) gives "07".
  auto digits = [&p](unsigned v, int n) {
    for (int i = n - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    p += n;
  };
  digits(static_cast<unsigned>(year), 4);  // nanosecond clock times lie in the years 1677 to 2262
  *p++ = '-';
  digits(static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  digits(static_cast<unsigned>(ymd.day()), 2);
  *p++ = ' ';
  digits(secs / 3600, 2);
  *p++ = ':';
  digits(secs / 60 % 60, 2);
  *p++ = ':';
  digits(secs % 60, 2);
  // A whole second gets no fraction. Otherwise each trailing zero dropped narrows the field by
  // one: 5000000 ns becomes 5 with width 3, written ".005".
  if (nanos != 0) {
    int width = 9;
    for (; nanos % 10 == 0; nanos /= 10) --width;  // trailing zeros go
    *p++ = '.';
    digits(nanos, width);
  }
  out.append(buf, p);
}

// Zones known by name, as the reader resolves them.
struct KnownZone {
  const char* name;
  int offsetMinutes;
};
// Names are compared whole and with case, so their order here does not matter. Each has one fixed
// offset, whatever the date.
constexpr std::array<KnownZone, 13> kKnownZones = {{
    {"UTC", 0},
    {"UT", 0},
    {"GMT", 0},
    {"Z", 0},
    {"EST", -300},
    {"EDT", -240},
    {"CST", -360},
    {"CDT", -300},
    {"MST", -420},
    {"MDT", -360},
    {"PST", -480},
    {"PDT", -420},
    {"CET", 60},
}};

}  // namespace

void PrintedReader::skipSpace() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

// White space is skipped even when the character does not follow.
bool PrintedReader::consume(char c) {
  skipSpace();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

bool PrintedReader::consumeWord(std::string_view word) {
  skipSpace();
  if (text_.substr(pos_, word.size()) != word) return false;
  const size_t end = pos_ + word.size();
  // The word must end here: "Just" is not taken from the front of "Justice".
  if (end < text_.size() && isIdentChar(text_[end])) return false;
  pos_ = end;
  return true;
}

// Reads a quoted string and undoes its escapes. Bytes outside escapes are copied as they are, raw
// line breaks and UTF-8 included. An unknown escape or a missing closing quote fails the whole
// string, with the cursor left where reading stopped.
std::optional<Text> PrintedReader::readString() {
  if (!consume('"')) return std::nullopt;
  Text out;
  const size_t n = text_.size();
  while (pos_ < n) {
    const char c = text_[pos_++];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos_ >= n) return std::nullopt;
    const char e = text_[pos_++];
    switch (e) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      case '\'': out += '\''; continue;
      // Stands for no character; it only ends the escape before it. "\200\&1" is byte 200 and then
      // "1", where "\2001" would be the single code 2001.
      case '&': continue;
      default: break;
    }
    // Control characters by letter: "\^A" is 1 and "\^_" is 31.
    if (e == '^') {
      if (pos_ >= n || text_[pos_] < '@' || text_[pos_] > '_') return std::nullopt;
      out += static_cast<char>(text_[pos_++] - '@');
      continue;
    }
    if (isDigit(e) || e == 'o' || e == 'x') {
      const int base = isDigit(e) ? 10 : e == 'o' ? 8 : 16;
      // A decimal escape has no prefix letter, so its first digit goes back for the loop below to
      // read.
      if (base == 10) --pos_;
      unsigned long code = 0;
      size_t digits = 0;
      while (pos_ < n) {
        const char d = text_[pos_];
        int v = -1;
        if (isDigit(d)) v = d - '0';
        else if (base == 16 && d >= 'a' && d <= 'f') v = d - 'a' + 10;
        else if (base == 16 && d >= 'A' && d <= 'F') v = d - 'A' + 10;
        // A digit too large for the base ends the number and stays as ordinary text: "\o18" is
        // code 1 and then "8".
        if (v < 0 || v >= base) break;
        code = code * base + v;
        // Checked after each digit, so a long run of digits fails before code can overflow.
        if (code > 0x10FFFF) return std::nullopt;
        ++pos_;
        ++digits;
      }
      if (digits == 0) return std::nullopt;
      appendCode(out, code);
      continue;
    }
    if (isSpace(e)) {  // a gap: backslash, white space, backslash
      while (pos_ < n && isSpace(text_[pos_])) ++pos_;
      if (pos_ >= n || text_[pos_] != '\\') return std::nullopt;
      ++pos_;
      continue;
    }
    // Puts back the first letter, so that the names are compared from their start.
    --pos_;
    bool named = false;
    for (const NamedEscape& ne : kNamedEscapes) {
      const size_t len = std::strlen(ne.name);
      if (text_.substr(pos_, len) == ne.name) {
        out += static_cast<char>(ne.code);
        pos_ += len;
        named = true;
        break;
      }
    }
    if (!named) return std::nullopt;
  }
  return std::nullopt;  // no closing quote
}

// Returns the digits as text, so their number is not limited here; a caller that converts them has
// to check the range. Blanks after the minus are dropped: "- 12" gives "-12". Without a digit it
// fails, with the minus already consumed.
std::optional<Text> PrintedReader::readIntegerToken(bool& negative) {
  skipSpace();
  Text token;
  negative = false;
  if (pos_ < text_.size() && text_[pos_] == '-') {
    negative = true;
    token += '-';
    ++pos_;
    skipSpace();
  }
  const size_t start = pos_;
  while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
  if (pos_ == start) return std::nullopt;
  token.append(text_.substr(start, pos_ - start));
  return token;
}

std::optional<double> PrintedReader::readDouble(bool& negative) {
  skipSpace();
  negative = false;
  if (pos_ < text_.size() && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  const double sign = negative ? -1.0 : 1.0;
  // Tried before the digits, as neither word starts with one. NaN comes back without a sign; only
  // `negative` tells that a minus was there.
  if (consumeWord("Infinity")) return sign * HUGE_VAL;
  if (consumeWord("NaN")) return std::nan("");
  skipSpace();
  const size_t n = text_.size();
  const size_t start = pos_;
  size_t p = pos_;
  auto digitsAt = [&](size_t q) {
    size_t e = q;
    while (e < n && isDigit(text_[e])) ++e;
    return e;
  };
  p = digitsAt(p);
  if (p == start) return std::nullopt;
  // The point belongs to the number only if a digit follows: "5." reads as 5 and leaves the point.
  if (p + 1 < n && text_[p] == '.' && isDigit(text_[p + 1])) p = digitsAt(p + 1);
  if (p < n && (text_[p] == 'e' || text_[p] == 'E')) {
    size_t q = p + 1;
    if (q < n && (text_[q] == '+' || text_[q] == '-')) ++q;
    const size_t e = digitsAt(q);
    // An exponent without digits is not taken: "2e+" reads as 2 and leaves "e+".
    if (e > q) p = e;
  }
  double value = 0;
  auto res = std::from_chars(text_.data() + start, text_.data() + p, value);
  if (res.ec != std::errc() && res.ec != std::errc::result_out_of_range) return std::nullopt;
  pos_ = p;
  // Multiplying by the sign keeps negative zero: "-0.0" gives -0.0.
  return sign * value;
}

namespace {

// Reads up to `maxDigits` (at least `minDigits`) decimal digits.
std::optional<long long> readDigits(std::string_view text, size_t& pos, size_t minDigits, size_t maxDigits) {
  // Stops at maxDigits even if more digits follow, and the next separator check then fails: in
  // "2024-123-01" the month reads as 12 and "3" is not "-". The limit, 9 at most in the calls
  // here, also keeps v from overflowing.
  long long v = 0;
  size_t count = 0;
  while (pos < text.size() && count < maxDigits && isDigit(text[pos])) {
    v = v * 10 + (text[pos] - '0');
    ++pos;
    ++count;
  }
  if (count < minDigits) return std::nullopt;
  return v;
}

struct ReadTime {
  Clock::time_point local;  // the written date and time, taken as if UTC
  // Positive east of UTC; set on both paths of readTime that return a result.
  int offsetSeconds;
  Text zoneName;  // empty for a numeric offset
};

// Reads "2024-01-31 12:00:00.5 UTC" and the like, where months, days and times of day may have one
// digit. `pos` moves as parts are read, also when a later part fails, so the caller passes a copy
// of its cursor.
std::optional<ReadTime> readTime(std::string_view text, size_t& pos) {
  using namespace std::chrono;
  auto expect = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  auto blanks = [&] {
    const size_t start = pos;
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    return pos > start;
  };
  auto y = readDigits(text, pos, 4, 9);
  if (!y || !expect('-')) return std::nullopt;
  auto mo = readDigits(text, pos, 1, 2);
  if (!mo || !expect('-')) return std::nullopt;
  auto d = readDigits(text, pos, 1, 2);
  if (!d || !blanks()) return std::nullopt;
  auto h = readDigits(text, pos, 1, 2);
  if (!h || !expect(':')) return std::nullopt;
  auto mi = readDigits(text, pos, 1, 2);
  if (!mi || !expect(':')) return std::nullopt;
  auto s = readDigits(text, pos, 1, 2);
  if (!s) return std::nullopt;
  long long nanos = 0;
  if (pos + 1 < text.size() && text[pos] == '.' && isDigit(text[pos + 1])) {
    ++pos;
    // The first digit is worth a tenth of a second, so ".05" gives 50000000 ns. After the ninth
    // digit scale is 0, and further digits are read without effect.
    long long scale = 100'000'000;
    while (pos < text.size() && isDigit(text[pos])) {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
  }
  const year_month_day ymd{year{static_cast<int>(*y)}, month{static_cast<unsigned>(*mo)},
                           day{static_cast<unsigned>(*d)}};
  // ok() rejects dates such as February 30. Second 60 is allowed for leap seconds and rolls over
  // in the sum below: 23:59:60 becomes midnight of the next day.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  if (!blanks()) return std::nullopt;

  ReadTime result;
  result.local = Clock::time_point(duration_cast<Clock::duration>(
      sys_days(ymd).time_since_epoch() + hours(*h) + minutes(*mi) + seconds(*s) + nanoseconds(nanos)));
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    auto zh = readDigits(text, pos, 2, 2);
    if (!zh) return std::nullopt;
    // The result is ignored because the colon is optional: "+05:30" and "+0530" read alike.
    expect(':');
    auto zm = readDigits(text, pos, 2, 2);
    if (!zm || *zm > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-0330" is -(10800 + 1800) = -12600.
    result.offsetSeconds = sign * static_cast<int>(*zh * 3600 + *zm * 60);
    return result;
  }
  const size_t start = pos;
  while (pos < text.size() && isIdentChar(text[pos])) ++pos;
  // Takes the whole run of name characters, so "ESTX" does not pass as EST. A missing or unlisted
  // name fails the read.
  const std::string_view name = text.substr(start, pos - start);
  for (const KnownZone& z : kKnownZones) {
    if (name == z.name) {
      result.offsetSeconds = z.offsetMinutes * 60;
      result.zoneName = Text(name);
      return result;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ZonedTime> PrintedReader::readZonedTime() {
  skipSpace();
  size_t p = pos_;
  std::optional<ReadTime> t = readTime(text_, p);
  if (!t) return std::nullopt;
  pos_ = p;
  // Local time minus offset is the instant: 12:00 EST has offset -18000, which makes it 17:00 UTC.
  return ZonedTime{t->local - std::chrono::seconds(t->offsetSeconds), t->offsetSeconds, t->zoneName};
}

// The same text and cursor as a zoned time; only the instant is kept.
std::optional<UtcTime> PrintedReader::readUtcTime() {
  std::optional<ZonedTime> t = readZonedTime();
  if (!t) return std::nullopt;
  return t->instant;
}

void appendShowText(Text& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Copy the run of characters that stand for themselves in one go.
    size_t j = i;
    while (j < n) {
      const auto c = static_cast<unsigned char>(text[j]);
      // Works on bytes, so each byte of a UTF-8 character ends the run and is escaped by itself.
      if (c < 32 || c >= 127 || c == '"' || c == '\\') break;
      ++j;
    }
    out.append(text.data() + i, j - i);
    if (j == n) break;
    const auto c = static_cast<unsigned char>(text[j]);
    const char next = j + 1 < n ? text[j + 1] : '\0';
    const bool hasNext = j + 1 < n;
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == 127) {
      out += "\\DEL";
    } else if (c > 127) {
      fmt::format_to(std::back_inserter(out), "\\{}", static_cast<unsigned>(c));
      // Keeps a digit of the text out of the number before it: byte 200 and "5" are written
      // "\200\&5".
      if (hasNext && isDigit(next)) out += "\\&";
    } else {
      out += '\\';
      out += kControlNames[c];
      // Code 14 followed by "H" would otherwise read back as "\SOH", which is code 1.
      if (c == 14 && hasNext && next == 'H') out += "\\&";
    }
    i = j + 1;
  }
  out += '"';
}

Text showText(const Text& text) {
  Text out;
  appendShowText(out, text);
  return out;
}

// Writes numbers from 0.1 up to, but not including, 10000000 in plain form and others with an
// exponent, with at least one digit after the point in both. `prec` matters only for a negative
// value, which gets parentheses when it is above 6. NaN is handled first, as it may carry a sign
// bit.
void appendShowDouble(Text& out, double value, int prec) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  // signbit also catches -0.0 and minus infinity, which a test for value < 0 would split: -0.0 is
  // not below 0.
  if (std::signbit(value)) {
    const bool paren = prec > 6;
    openParen(out, paren);
    out += '-';
    appendShowDouble(out, -value, 0);
    closeParen(out, paren);
    return;
  }
  if (std::isinf(value)) {
    out += "Infinity";
    return;
  }
  if (value == 0) {
    out += "0.0";
    return;
  }
  // The shortest digits that read back as the same number, as d.ddde[+-]X.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  const size_t ePos = sci.find('e');
  Text digits;
  for (char c : sci.substr(0, ePos))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view expText = sci.substr(ePos + 1);
  // from_chars accepts a leading minus but not a plus, and to_chars writes "e+03".
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp10);
  // value = 0.digits * 10^e
  const int e = exp10 + 1;
  // 0.05 is 5e-02, so e is -1 and the result "5.0e-2"; 12345678.9 has e = 8 and becomes
  // "1.23456789e7".
  if (e < 0 || e > 7) {
    out += digits[0];
    out += '.';
    out += digits.size() > 1 ? digits.substr(1) : Text("0");
    fmt::format_to(std::back_inserter(out), "e{}", e - 1);
  } else if (e == 0) {
    out += "0.";
    out += digits;
  } else {
    // The first e digits are the whole part, filled up with zeros: 1200 has digits "12" and e = 4,
    // which gives "1200" and then ".0".
    Text whole = digits.substr(0, std::min<size_t>(e, digits.size()));
    whole.append(static_cast<size_t>(e) - whole.size(), '0');
    out += whole;
    out += '.';
    out += digits.size() > static_cast<size_t>(e) ? digits.substr(e) : Text("0");
  }
}

void appendShowUtcTime(Text& out, UtcTime time) {
  appendDateTime(out, time);
  out += " UTC";
}

void appendShowZonedTime(Text& out, const ZonedTime& time) {
  // Shifts the instant to local time, the reverse of readZonedTime, so that the printed date and
  // zone agree.
  appendDateTime(out, time.instant + std::chrono::seconds(time.offsetSeconds));
  out += ' ';
  if (!time.zoneName.empty()) {
    out += time.zoneName;
    return;
  }
  const int off = time.offsetSeconds;
  // Hours and minutes are split from the absolute value, so the sign is written once: -12600 gives
  // "-0330".
  const int a = off < 0 ? -off : off;
  fmt::format_to(std::back_inserter(out), "{}{:02d}{:02d}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

void throwReadError(const Text& typeName, const Text& input) {
  // showText quotes and escapes the input, so control characters in it cannot break up the
  // message.
  throw UserError("read_e error: for type " + typeName + ": (" + showText(input) + ",Nothing)");
}

}  // namespace quorvane
