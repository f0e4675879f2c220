/*
 * Reads JSON by recursive descent over one cursor and writes it by appending to one output string.
 * The reader picks a branch from the next byte, and each branch leaves the cursor just past what
 * it took, so the caller can look for a comma or a closing bracket. Reader and writer count
 * nesting from zero at the outermost value and throw InternalError past the shared limit.
 */
#include "lua/json_text.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "vyr/util_types.h"

namespace quorvane {

namespace {

// Holds a reference to the text, which must outlive the reader. The cursor only moves forward,
// except when escapedCodePoint steps back over an escape, so one reader serves one document.
class StrictReader {
 public:
  explicit StrictReader(const Text& text) : s_(text) {}

  Json document() {
    // Tested before any whitespace is skipped, so " {}" fails at byte 0, as does a bare number or
    // string.
    if (s_.empty() || (s_[0] != '{' && s_[0] != '[')) fail("a JSON text must begin with { or [");
    Json value = readValue(0);
    skipSpace();
    if (pos_ != s_.size()) fail("unexpected text after the value");
    return value;
  }

 private:
  // Reports the cursor at the moment of detection. In readString the offending byte has already
  // been consumed, so the position there is one past it.
  [[noreturn]] void fail(const Text& why) const {
    throw InternalError("Invalid JSON: " + why + " at byte " + std::to_string(pos_));
  }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Whitespace is skipped even when the character does not match, so a failed call can still move
  // the cursor.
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

  // Does not look at what follows the word: in [truex] the literal is accepted and the missing
  // comma or bracket then fails in readArray.
  void expectWord(const char* word) {
    for (const char* p = word; *p; ++p, ++pos_)
      if (pos_ >= s_.size() || s_[pos_] != *p) fail("invalid literal");
  }

  Json readValue(int depth) {
    // The outermost value has depth 0 and depth 200 still passes, so 201 nested arrays can be read
    // and 202 cannot.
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
    // An empty object has to be recognised before the loop, which demands a member on every round;
    // that is also why {"a":1,} is rejected.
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
    // After a comma a value must follow: [1,] reaches readNumber at the bracket and fails there.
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
    // from_chars stops at the first character that is not a hex digit, so the end must be compared
    // as well: "12G4" would otherwise pass as 0x12.
    if (ec != std::errc() || end != s_.data() + pos_ + 4) fail("bad \\u escape");
    pos_ += 4;
    return v;
  }

  // Joins a surrogate pair into one code point: D83D followed by DE00 gives 0x10000 + (0x3D << 10)
  // + 0x200 = 0x1F600.
  unsigned escapedCodePoint() {
    unsigned cp = hex4();
    if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
      size_t save = pos_;
      pos_ += 2;
      unsigned low = hex4();
      if (low >= 0xDC00 && low < 0xE000) return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      // The second escape is no low surrogate, so step back and let readString handle it as a
      // character of its own.
      pos_ = save;
    }
    return cp;
  }

  Text readString() {
    ++pos_;  // the opening quote
    Text out;
    while (true) {
      if (pos_ >= s_.size()) fail("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
      if (c != '\\') {
        out += c;  // any other byte, UTF-8 or not, is taken as it is
        continue;
      }
      if (pos_ >= s_.size()) fail("unterminated escape");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': appendUtf8(out, escapedCodePoint()); break;
        default: fail("bad escape");
      }
    }
  }

  Json readNumber() {
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    size_t intDigits = digits();
    // The cursor is past the digits here, so going back intDigits finds the first one. "0" and
    // "10" pass, "01" does not. Any byte that starts no other value also ends up here with no
    // digits.
    if (intDigits == 0 || (intDigits > 1 && s_[pos_ - intDigits] == '0')) fail("invalid number");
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
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (integral) {
      long long v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      // An integer too large for long long, such as 9223372036854775808, falls through and is read
      // as a double.
      if (ec == std::errc() && end == last) return Json(v);
    }
    // from_chars, unlike strtod, does not follow the C locale, which a
    // script can change.
    double d = 0;
    auto [end, ec] = std::from_chars(first, last, d);
    if (end != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) fail("invalid number");
    return Json(d);
  }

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

void writeNumber(Text& out, double d) {
  // Must come before the floor test, since an infinity equals its own floor and would be formatted
  // as an integer.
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
    // Integers are printed from their own type, not through writeNumber, because a double would
    // lose digits beyond 2^53.
    case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); break;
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

// Wrapping a scalar, so that null becomes [null], keeps the output acceptable to readJsonStrict,
// which demands a bracket or brace first.
Text writeJsonStrict(const Json& value) {
  Text out;
  if (value.is_array() || value.is_object()) {
    writeValue(out, value, 0);
  } else {
    out += '[';
    writeValue(out, value, 1);
    out += ']';
  }
  return out;
}

}  // namespace quorvane
