#pragma once
// The printed form: the text form in which values are written into log
// lines, play-log columns, cache and stamp files, map files and messages,
// and read back. Supported types: Text, whole numbers (int, long, int64_t,
// ...), double, bool, std::optional<T>, std::vector<T>, std::pair<A,B>,
// std::tuple<...>, std::map<K,V>, UtcTime, ZonedTime and Uri (print only).
//
// The form follows one grammar throughout: texts in double quotes with
// backslash escapes, Nothing / Just x, [a,b], (a,b,c), fromList [(k,v)],
// negative numbers in parentheses where they are the argument of Just.
// Any value may be read inside extra parentheses.
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "text.h"
#include "vyr/times.h"
#include "vyr/uri.h"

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

// ---- Machinery behind the templates above ----------------------------------
// Printed<T> gives, for each supported type:
//   show(out, value, prec): appends the printed form; `prec` is the binding
//     strength of the context (0 at top level or inside brackets, 11 as the
//     argument of Just), which decides the parentheses;
//   read(reader, prec): reads the bare form at `prec`, or nullopt (the
//     reader's position is then unspecified; readPrinted restores it);
//   name(out, prec): the type's name as read_e's message gives it.

// A cursor over the text being read. Tokens may be separated by white space.
class PrintedReader {
 public:
  explicit PrintedReader(std::string_view text) : text_(text) {}

  size_t pos() const { return pos_; }
  void setPos(size_t p) { pos_ = p; }
  std::string_view rest() const { return text_.substr(pos_); }

  void skipSpace();
  // Skips white space, then consumes `c` if it comes next.
  bool consume(char c);
  // Skips white space, then consumes the identifier `word` if it comes next
  // as a whole identifier (not the start of a longer one).
  bool consumeWord(std::string_view word);
  // A quoted text with escapes.
  std::optional<Text> readString();
  // Optional "-" then decimal digits, as one token ("-" may be followed by
  // white space). Sets `negative`.
  std::optional<Text> readIntegerToken(bool& negative);
  std::optional<double> readDouble(bool& negative);
  std::optional<UtcTime> readUtcTime();
  std::optional<ZonedTime> readZonedTime();

  // Nesting guard for parentheses and brackets, so hostile input cannot
  // exhaust the stack.
  bool enter() { return ++depth_ <= kMaxDepth; }
  void leave() { --depth_; }

 private:
  static constexpr int kMaxDepth = 200;
  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// Append the printed form of a text, a number at `prec`, a UTC time
// ("2024-01-05 13:04:05.25 UTC") or a local time with its zone.
void appendShowText(Text& out, std::string_view text);
void appendShowDouble(Text& out, double value, int prec);
void appendShowUtcTime(Text& out, UtcTime time);
void appendShowZonedTime(Text& out, const ZonedTime& time);
// Throws read_e's UserError for `input` read as the type named `typeName`.
[[noreturn]] void throwReadError(const Text& typeName, const Text& input);

template <class T, class Enable = void>
struct Printed;  // not printable: no specialisation below

// Appends the printed form of `value` at `prec`.
template <class T>
void showPrinted(Text& out, const T& value, int prec) {
  Printed<T>::show(out, value, prec);
}

// Reads a T at `prec`, bare or inside any number of parentheses; restores
// the reader's position when nothing reads.
template <class T>
std::optional<T> readPrinted(PrintedReader& r, int prec) {
  const size_t start = r.pos();
  if (!r.enter()) {
    r.leave();
    return std::nullopt;
  }
  std::optional<T> value = Printed<T>::read(r, prec);
  if (!value) {
    r.setPos(start);
    if (r.consume('(')) {
      value = readPrinted<T>(r, 0);
      if (value && !r.consume(')')) value.reset();
    }
  }
  r.leave();
  if (!value) r.setPos(start);
  return value;
}

template <class T>
Text printedTypeName(int prec) {
  Text out;
  Printed<T>::name(out, prec);
  return out;
}

inline void openParen(Text& out, bool paren) {
  if (paren) out += '(';
}
inline void closeParen(Text& out, bool paren) {
  if (paren) out += ')';
}

template <>
struct Printed<Text> {
  static void show(Text& out, const Text& v, int) { appendShowText(out, v); }
  static std::optional<Text> read(PrintedReader& r, int) { return r.readString(); }
  static void name(Text& out, int) { out += "[Char]"; }
};

// String literals and views print like texts (print only).
template <size_t N>
struct Printed<char[N]> {
  static void show(Text& out, const char (&v)[N], int) { appendShowText(out, std::string_view(v)); }
  static void name(Text& out, int) { out += "[Char]"; }
};
template <>
struct Printed<std::string_view> {
  static void show(Text& out, std::string_view v, int) { appendShowText(out, v); }
  static void name(Text& out, int) { out += "[Char]"; }
};
template <>
struct Printed<const char*> {
  static void show(Text& out, const char* v, int) { appendShowText(out, std::string_view(v)); }
  static void name(Text& out, int) { out += "[Char]"; }
};

template <class T>
inline constexpr bool isWholeNumber =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
    !std::is_same_v<T, wchar_t>;

template <class T>
struct Printed<T, std::enable_if_t<isWholeNumber<T>>> {
  static void show(Text& out, T v, int prec) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    const bool paren = v < 0 && prec > 6;
    openParen(out, paren);
    out.append(buf, res.ptr);
    closeParen(out, paren);
  }
  static std::optional<T> read(PrintedReader& r, int prec) {
    bool negative = false;
    std::optional<Text> token = r.readIntegerToken(negative);
    if (!token || (negative && prec > 6)) return std::nullopt;
    T value{};
    auto res = std::from_chars(token->data(), token->data() + token->size(), value);
    // A number out of the type's range reads as nothing, never as a wrapped value.
    if (res.ec != std::errc() || res.ptr != token->data() + token->size()) return std::nullopt;
    return value;
  }
  static void name(Text& out, int) { out += "Integer"; }
};

template <class T>
struct Printed<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void show(Text& out, T v, int prec) { appendShowDouble(out, static_cast<double>(v), prec); }
  static std::optional<T> read(PrintedReader& r, int prec) {
    bool negative = false;
    std::optional<double> v = r.readDouble(negative);
    if (!v || (negative && prec > 6)) return std::nullopt;
    return static_cast<T>(*v);
  }
  static void name(Text& out, int) { out += std::is_same_v<T, float> ? "Float" : "Double"; }
};

template <>
struct Printed<bool> {
  static void show(Text& out, bool v, int) { out += v ? "True" : "False"; }
  static std::optional<bool> read(PrintedReader& r, int) {
    if (r.consumeWord("True")) return true;
    if (r.consumeWord("False")) return false;
    return std::nullopt;
  }
  static void name(Text& out, int) { out += "Bool"; }
};

template <class T>
struct Printed<std::optional<T>> {
  static void show(Text& out, const std::optional<T>& v, int prec) {
    if (!v) {
      out += "Nothing";
      return;
    }
    const bool paren = prec > 10;
    openParen(out, paren);
    out += "Just ";
    showPrinted(out, *v, 11);
    closeParen(out, paren);
  }
  static std::optional<std::optional<T>> read(PrintedReader& r, int prec) {
    if (r.consumeWord("Nothing")) return std::optional<T>();
    if (prec > 10 || !r.consumeWord("Just")) return std::nullopt;
    std::optional<T> inner = readPrinted<T>(r, 11);
    if (!inner) return std::nullopt;
    return std::optional<std::optional<T>>(std::move(inner));
  }
  static void name(Text& out, int prec) {
    openParen(out, prec > 10);
    out += "Maybe ";
    Printed<T>::name(out, 11);
    closeParen(out, prec > 10);
  }
};

template <class T>
struct Printed<std::vector<T>> {
  static void show(Text& out, const std::vector<T>& v, int) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      showPrinted(out, v[i], 0);
    }
    out += ']';
  }
  static std::optional<std::vector<T>> read(PrintedReader& r, int) {
    if (!r.consume('[')) return std::nullopt;
    std::vector<T> items;
    if (r.consume(']')) return items;
    for (;;) {
      std::optional<T> item = readPrinted<T>(r, 0);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      if (r.consume(']')) return items;
      if (!r.consume(',')) return std::nullopt;
    }
  }
  static void name(Text& out, int) {
    out += '[';
    Printed<T>::name(out, 0);
    out += ']';
  }
};

template <class... Ts>
struct Printed<std::tuple<Ts...>, std::enable_if_t<(sizeof...(Ts) >= 2)>> {
  using Tuple = std::tuple<Ts...>;
  static void show(Text& out, const Tuple& v, int) {
    out += '(';
    std::apply(
        [&](const auto&... parts) {
          bool first = true;
          ((out += first ? "" : ",", first = false, showPrinted(out, parts, 0)), ...);
        },
        v);
    out += ')';
  }
  static std::optional<Tuple> read(PrintedReader& r, int) {
    if (!r.consume('(')) return std::nullopt;
    std::optional<Tuple> result = readParts(r, std::index_sequence_for<Ts...>{});
    if (!result || !r.consume(')')) return std::nullopt;
    return result;
  }
  static void name(Text& out, int) {
    out += '(';
    bool first = true;
    ((out += first ? "" : ",", first = false, Printed<Ts>::name(out, 0)), ...);
    out += ')';
  }

 private:
  template <size_t... I>
  static std::optional<Tuple> readParts(PrintedReader& r, std::index_sequence<I...>) {
    std::tuple<std::optional<Ts>...> parts;
    bool ok = true;
    // Left to right: each part after the first needs its comma.
    ((ok = ok && (I == 0 || r.consume(',')) &&
           (std::get<I>(parts) = readPrinted<Ts>(r, 0)).has_value()),
     ...);
    if (!ok) return std::nullopt;
    return Tuple(std::move(*std::get<I>(parts))...);
  }
};

template <class A, class B>
struct Printed<std::pair<A, B>> {
  static void show(Text& out, const std::pair<A, B>& v, int) {
    out += '(';
    showPrinted(out, v.first, 0);
    out += ',';
    showPrinted(out, v.second, 0);
    out += ')';
  }
  static std::optional<std::pair<A, B>> read(PrintedReader& r, int prec) {
    std::optional<std::tuple<A, B>> t = Printed<std::tuple<A, B>>::read(r, prec);
    if (!t) return std::nullopt;
    return std::pair<A, B>(std::move(std::get<0>(*t)), std::move(std::get<1>(*t)));
  }
  static void name(Text& out, int prec) { Printed<std::tuple<A, B>>::name(out, prec); }
};

template <class K, class V, class C, class A>
struct Printed<std::map<K, V, C, A>> {
  using Map = std::map<K, V, C, A>;
  static void show(Text& out, const Map& m, int prec) {
    const bool paren = prec > 10;
    openParen(out, paren);
    out += "fromList [";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ',';
      first = false;
      out += '(';
      showPrinted(out, k, 0);
      out += ',';
      showPrinted(out, v, 0);
      out += ')';
    }
    out += ']';
    closeParen(out, paren);
  }
  static std::optional<Map> read(PrintedReader& r, int prec) {
    if (prec > 10 || !r.consumeWord("fromList")) return std::nullopt;
    std::optional<std::vector<std::pair<K, V>>> pairs = readPrinted<std::vector<std::pair<K, V>>>(r, 11);
    if (!pairs) return std::nullopt;
    Map m;
    // As with building a map from a list: a later key replaces an earlier one.
    for (auto& [k, v] : *pairs) m.insert_or_assign(std::move(k), std::move(v));
    return m;
  }
  static void name(Text& out, int prec) {
    openParen(out, prec > 10);
    out += "Map ";
    Printed<K>::name(out, 11);
    out += ' ';
    Printed<V>::name(out, 11);
    closeParen(out, prec > 10);
  }
};

template <>
struct Printed<UtcTime> {
  static void show(Text& out, UtcTime v, int) { appendShowUtcTime(out, v); }
  static std::optional<UtcTime> read(PrintedReader& r, int) { return r.readUtcTime(); }
  static void name(Text& out, int) { out += "UTCTime"; }
};

template <>
struct Printed<ZonedTime> {
  static void show(Text& out, const ZonedTime& v, int) { appendShowZonedTime(out, v); }
  static std::optional<ZonedTime> read(PrintedReader& r, int) { return r.readZonedTime(); }
  static void name(Text& out, int) { out += "ZonedTime"; }
};

// A URI prints as its text with any password masked; it is never read back.
template <>
struct Printed<Uri> {
  static void show(Text& out, const Uri& v, int) { out += v.printed(); }
  static void name(Text& out, int) { out += "URI"; }
};

template <class T>
Text showValue(const T& value) {
  Text out;
  showPrinted(out, value, 0);
  return out;
}

template <class T>
std::optional<T> maybeRead(const Text& text) {
  PrintedReader r(text);
  std::optional<T> value = readPrinted<T>(r, 0);
  if (!value) return std::nullopt;
  const std::string_view rest = r.rest();
  if (rest.empty() || rest == "\n") return value;
  return std::nullopt;
}

template <class T>
T read_e(const Text& text) {
  std::optional<T> value = maybeRead<T>(text);
  if (!value) throwReadError(printedTypeName<std::optional<T>>(0), text);
  return std::move(*value);
}

}  // namespace quorvane
