/*
 * Reads and writes JSON text with a recursive parser and printer. A StrictReader walks one text
 * with a single cursor; its public calls either build Json values or only check and step over
 * them, with the same string and number scanners behind both. Numbers that do not fit a double get
 * a fallback of their own, and raw value text is compacted only after the reader has checked it.
 * The writer recurses over a Json value, appending to one output string under the reader's depth
 * limit.
 */
#include "vyr/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "vyr/util_types.h"

namespace quorvane {

namespace {

// What strtod gives for a valid number that from_chars finds out of range
// (and then leaves unset): plus or minus infinity when it is too large, zero
// of its sign when it is too small.
double outOfRange(std::string_view number) {
  // The sign comes off first, so the positions below count from the first digit. For "-0.001e-400"
  // the mantissa is "0.001", point is 1, first is 4 and power is -3; -3 - 400 is below zero, so
  // the result is -0.0.
  bool negative = number.front() == '-';
  if (negative) number.remove_prefix(1);
  size_t e = number.find_first_of("eE");
  std::string_view mantissa = number.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    bool down = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    // The cap keeps the sum from overflowing, however many exponent digits the text has.
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (down) exponent = -exponent;
  }
  // The power of ten of the first significant digit.
  size_t point = std::min(mantissa.find('.'), mantissa.size());
  size_t first = mantissa.find_first_not_of("0.");
  long long power = 0;
  // In "123.4" first is 0 and point is 3, so power is 2; in "0.001" the digit at index 4 lies
  // three past the point, so power is -3.
  if (first != std::string_view::npos)
    power = first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
  double magnitude = power + exponent >= 0 ? HUGE_VAL : 0.0;
  return negative ? -magnitude : magnitude;
}

// The value's text with the blanks between its tokens left out and every
// other byte kept, escapes and number forms included; `raw` is valid JSON.
Text compact(std::string_view raw) {
  Text out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (inString) {
      out += c;
      // The byte after a backslash is copied along with it, so an escaped quote does not end the
      // string. Reading it relies on valid input, where a backslash is never the last byte.
      if (c == '\\')
        out += raw[++i];
      else if (c == '"')
        inString = false;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
      inString = c == '"';
    }
  }
  return out;
}

// One reader serves one public call, since these expect pos_ at the start and do not reset it. The
// read and skip functions leave pos_ just past their value, where the callers then look for a
// comma or a closing bracket.
class StrictReader {
 public:
  explicit StrictReader(const Text& text) : s_(text) {}

  Json document() {
    // This test has to come before readValue, which skips leading blanks: " {}" fails here but
    // passes anyValue.
    if (s_.empty() || (s_[0] != '{' && s_[0] != '[')) fail("a JSON text must begin with { or [");
    Json value = readValue(0);
    expectEnd();
    return value;
  }

  Json anyValue() {
    Json value = readValue(0);
    expectEnd();
    return value;
  }

  // The object itself counts as depth 0, so its values start at 1, as they do under document. A
  // repeated name assigns found again, and the later value stays.
  std::optional<Json> member(std::string_view wanted) {
    std::optional<Json> found;
    eachMember([&](const Text& name, size_t, size_t) {
      if (name == wanted)
        found = readValue(1);
      else
        skipValue(1);
    });
    return found;
  }

  std::vector<JsonMemberText> memberTexts() {
    std::vector<JsonMemberText> members;
    eachMember([&](Text name, size_t nameStart, size_t nameEnd) {
      skipSpace();
      size_t valueStart = pos_;
      skipValue(1);
      members.push_back({std::move(name), s_.substr(nameStart, nameEnd - nameStart),
                         compact(std::string_view(s_).substr(valueStart, pos_ - valueStart))});
    });
    return members;
  }

 private:
  // pos_ counts from zero and can already be past the bad byte: a control character in a string is
  // stepped over before it is refused.
  [[noreturn]] void fail(const Text& why) const {
    throw InternalError("Invalid JSON: " + why + " at byte " + std::to_string(pos_));
  }

  void expectEnd() {
    skipSpace();
    if (pos_ != s_.size()) fail("unexpected text after the value");
  }

  // Runs onMember(name, start, end of the name's token) for every member of
  // the object that the text holds, blanks around it allowed; onMember
  // reads or skips the value.
  template <class F>
  void eachMember(F&& onMember) {
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != '{') fail("expected a JSON object");
    ++pos_;
    if (!consume('}')) {
      do {
        // The name is required again after each comma, so {"a":1,} fails.
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] != '"') fail("expected a member name");
        size_t nameStart = pos_;
        Text name = readString();
        size_t nameEnd = pos_;
        expect(':');
        // onMember must leave pos_ just past the value, because the comma or brace is looked for
        // next.
        onMember(std::move(name), nameStart, nameEnd);
      } while (consume(','));
      expect('}');
    }
    expectEnd();
  }

  // Checks a value as readValue does without building it.
  void skipValue(int depth) {
    // Testing before going deeper bounds the recursion on the call stack. Depth starts at 0, so
    // 201 nested empty arrays pass and a 202nd level fails.
    if (depth > kMaxJsonDepth) fail("nested too deeply");
    skipSpace();
    if (pos_ >= s_.size()) fail("unexpected end");
    switch (s_[pos_]) {
      case '{':
        ++pos_;
        if (consume('}')) return;
        do {
          skipSpace();
          if (pos_ >= s_.size() || s_[pos_] != '"') fail("expected a member name");
          scanString(nullptr);
          expect(':');
          skipValue(depth + 1);
        } while (consume(','));
        expect('}');
        return;
      case '[':
        ++pos_;
        if (consume(']')) return;
        do {
          skipValue(depth + 1);
        } while (consume(','));
        expect(']');
        return;
      case '"': scanString(nullptr); return;
      case 't': expectWord("true"); return;
      case 'f': expectWord("false"); return;
      case 'n': expectWord("null"); return;
      default: scanNumber(); return;
    }
  }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool consume(char c) {
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void expect(char c) {
    if (!consume(c)) fail(Text("expected '") + c + "'");
  }

  // Text straight after the word is left to the next check: [truex] fails because neither a comma
  // nor a bracket follows.
  void expectWord(const char* word) {
    for (const char* p = word; *p; ++p, ++pos_)
      if (pos_ >= s_.size() || s_[pos_] != *p) fail("invalid literal");
  }

  // The first byte picks the kind, and whatever starts no other kind goes to readNumber; so the
  // bracket in [1,] is reported as an invalid number. skipValue has to make the same choices, or a
  // member could pass when skipped and fail when read.
  Json readValue(int depth) {
    if (depth > kMaxJsonDepth) fail("nested too deeply");
    skipSpace();
    if (pos_ >= s_.size()) fail("unexpected end");
    switch (s_[pos_]) {
      case '{': return readObject(depth);
      case '[': return readArray(depth);
      case '"': return Json(readString());
      case 't': expectWord("true"); return Json(true);
      case 'f': expectWord("false"); return Json(false);
      case 'n': expectWord("null"); return Json(nullptr);
      default: return readNumber();
    }
  }

  Json readObject(int depth) {
    ++pos_;
    Json object = Json::object();
    if (consume('}')) return object;
    do {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') fail("expected a member name");
      Text key = readString();
      expect(':');
      // A repeated key keeps the later value, as in a Lua table built from it.
      object[key] = readValue(depth + 1);
    } while (consume(','));
    expect('}');
    return object;
  }

  Json readArray(int depth) {
    ++pos_;
    Json array = Json::array();
    if (consume(']')) return array;
    do {
      array.push_back(readValue(depth + 1));
    } while (consume(','));
    expect(']');
    return array;
  }

  unsigned hex4() {
    if (pos_ + 4 > s_.size()) fail("short \\u escape");
    unsigned v = 0;
    auto [end, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, v, 16);
    // from_chars stops at the first byte that is not a hex digit, so the end is tested too: "12g4"
    // converts two digits without an error.
    if (ec != std::errc() || end != s_.data() + pos_ + 4) fail("bad \\u escape");
    pos_ += 4;
    return v;
  }

  unsigned escapedCodePoint() {
    unsigned cp = hex4();
    if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
      size_t save = pos_;
      pos_ += 2;
      unsigned low = hex4();
      if (low >= 0xDC00 && low < 0xE000) return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      // No low surrogate followed, so the cursor goes back and the second escape is read on its
      // own; the first is returned unpaired.
      pos_ = save;
    }
    return cp;
  }

  Text readString() {
    Text out;
    scanString(&out);
    return out;
  }

  // Reads the string at pos_, appending its bytes to *out when out is set.
  void scanString(Text* out) {
    ++pos_;  // the opening quote
    while (true) {
      if (pos_ >= s_.size()) fail("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return;
      // Where char is signed, bytes from 0x80 up are negative; without the cast they would be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
      if (c != '\\') {
        if (out) *out += c;  // any other byte, UTF-8 or not, is taken as it is
        continue;
      }
      if (pos_ >= s_.size()) fail("unterminated escape");
      char e = s_[pos_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          unsigned cp = escapedCodePoint();
          if (out) appendUtf8(*out, cp);
          continue;
        }
        default: fail("bad escape");
      }
      if (out) *out += plain;
    }
  }

  // Checks the number at pos_ and steps over it; whether it has neither a
  // fraction nor an exponent.
  bool scanNumber() {
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    size_t intDigits = digits();
    // A lone 0 passes, but 01 does not: it has two digits and starts with 0. A minus sign without
    // digits fails here too.
    if (intDigits == 0 || (intDigits > 1 && s_[pos_ - intDigits] == '0')) fail("invalid number");
    // Judged by form, not by value: 1.0 and 1e2 clear it and are read as doubles.
    bool integral = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      integral = false;
      if (digits() == 0) fail("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      integral = false;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) fail("invalid number");
    }
    return integral;
  }

  Json readNumber() {
    size_t start = pos_;
    bool integral = scanNumber();
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    // An integer that fits long long stays exact; 9223372036854775808, one above the maximum,
    // falls through to the double conversion.
    if (integral) {
      long long v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && end == last) return Json(v);
    }
    // from_chars, unlike strtod, does not follow the C locale, which a
    // script can change.
    double d = 0;
    auto [end, ec] = std::from_chars(first, last, d);
    // from_chars sets the end past the whole number even when the value is out of range, so this
    // test can come first.
    if (end != last) fail("invalid number");
    if (ec == std::errc::result_out_of_range) return Json(outOfRange(std::string_view(first, last - first)));
    if (ec != std::errc()) fail("invalid number");
    return Json(d);
  }

  // Held by reference, so the text must outlive the reader.
  const Text& s_;
  size_t pos_ = 0;
};

void writeString(Text& out, const Text& s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out += c;
    }
  }
  out += '"';
}

// A whole double loses its float form: 3.0 is written as 3, which readNumber then reads as an
// integer.
void writeNumber(Text& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no infinities or not-a-number
  } else if (d == std::floor(d)) {
    // Exact integer digits, no fraction or exponent; -0 is written as 0.
    out += d == 0 ? Text("0") : fmt::format("{:.0f}", d);
  } else {
    out += fmt::format("{}", d);  // shortest text that reads back as d
  }
}

void writeValue(Text& out, const Json& v, int depth) {
  if (depth > kMaxJsonDepth) throw InternalError("JSON value nested too deeply");
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); break;
    // Values above the long long maximum need this case of their own; as signed numbers they would
    // come out negative.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); break;
    case Json::value_t::number_float: writeNumber(out, v.get<double>()); break;
    case Json::value_t::string: writeString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        writeValue(out, e, depth + 1);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        writeString(out, key);
        out += ':';
        writeValue(out, e, depth + 1);
      }
      out += '}';
      break;
    }
    default: throw InternalError("Unhandled JSON value");
  }
}

}  // namespace

Json readJsonStrict(const Text& text) { return StrictReader(text).document(); }

Json readJsonValue(const Text& text) { return StrictReader(text).anyValue(); }

std::optional<Json> readJsonMember(const Text& objectText, std::string_view name) {
  return StrictReader(objectText).member(name);
}

std::vector<JsonMemberText> readJsonMemberTexts(const Text& objectText) {
  return StrictReader(objectText).memberTexts();
}

Text writeJsonStrict(const Json& value) {
  Text out;
  if (value.is_array() || value.is_object()) {
    writeValue(out, value, 0);
  } else {
    out += '[';
    // The added array takes depth 0, so the value starts at 1. The number 5 becomes [5], whose
    // first byte readJsonStrict accepts.
    writeValue(out, value, 1);
    out += ']';
  }
  return out;
}

}  // namespace quorvane
