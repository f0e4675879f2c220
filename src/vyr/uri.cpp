/*
 * Checks URI references with uriparser, splits them into components by hand, and puts them
 * together, masks or resolves them. Uri::parse and tryParse go through the same check before
 * split, which trusts its input to be valid and reports no errors. Resolving takes the longer
 * path: both references are parsed by uriparser, combined, written out as text and split again.
 * Every component keeps its delimiters, so joining them gives back the whole reference.
 */
#include "vyr/uri.h"

#include <uriparser/Uri.h>

#include <utility>
#include <vector>

#include "vyr/util_types.h"

namespace quorvane {

namespace {

// Owns the members of a parsed uriparser record.
class ParsedUri {
 public:
  ParsedUri() = default;
  // A copy would hold the same member pointers, and both destructors would free them.
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
  ~ParsedUri() {
    if (filled_) uriFreeUriMembersA(&uri_);
  }

  bool parse(const Text& text) {
    const char* errorPos = nullptr;
    const int rc = uriParseSingleUriExA(&uri_, text.data(), text.data() + text.size(), &errorPos);
    // On failure uriparser has released the members itself.
    filled_ = rc == URI_SUCCESS;
    return filled_;
  }
  UriUriA* get() { return &uri_; }
  // For a record that a call other than parse has filled, so that the destructor frees its members
  // too.
  void markFilled() { filled_ = true; }

 private:
  UriUriA uri_{};
  bool filled_ = false;
};

// The required count leaves out the terminating NUL, while the size passed to uriToStringA
// includes it; hence the one extra character in both places.
Text toText(const UriUriA* uri) {
  int chars = 0;
  if (uriToStringCharsRequiredA(uri, &chars) != URI_SUCCESS) throw InternalError("Invalid URI");
  std::vector<char> buf(static_cast<size_t>(chars) + 1);
  if (uriToStringA(buf.data(), uri, chars + 1, nullptr) != URI_SUCCESS) throw InternalError("Invalid URI");
  return Text(buf.data());
}

}  // namespace

std::optional<Uri> Uri::tryParse(const Text& text) {
  {
    ParsedUri check;
    if (!check.parse(text)) return std::nullopt;
  }
  // The components are cut from the original text and not from the parsed record, so text() gives
  // the input back byte for byte.
  return split(text);
}

// The components of a valid reference (RFC 3986, appendix B), each with its
// delimiters.
Uri Uri::split(const Text& text) {
  Uri u;
  size_t i = 0;
  // A colon ends a scheme only when it is the first delimiter: in "/a:b" the slash comes first, so
  // the whole text is path.
  const size_t firstDelim = text.find_first_of(":/?#");
  if (firstDelim != Text::npos && firstDelim > 0 && text[firstDelim] == ':') {
    u.scheme_ = text.substr(0, firstDelim + 1);
    i = firstDelim + 1;
  }
  if (text.compare(i, 2, "//") == 0) {
    u.hasAuthority_ = true;
    i += 2;
    size_t end = text.find_first_of("/?#", i);
    if (end == Text::npos) end = text.size();
    const Text authority = text.substr(i, end - i);
    i = end;
    size_t hostStart = 0;
    const size_t at = authority.rfind('@');
    if (at != Text::npos) {
      u.userInfo_ = authority.substr(0, at + 1);
      hostStart = at + 1;
    }
    // Colons inside a bracketed address belong to the host: in "[::1]:80" the bracket closes at
    // index 4, so the port starts at index 5.
    size_t portStart = Text::npos;
    if (hostStart < authority.size() && authority[hostStart] == '[') {
      const size_t close = authority.find(']', hostStart);
      if (close != Text::npos && close + 1 < authority.size()) portStart = close + 1;
    } else {
      const size_t colon = authority.find(':', hostStart);
      if (colon != Text::npos) portStart = colon;
    }
    if (portStart == Text::npos) {
      u.host_ = authority.substr(hostStart);
    } else {
      u.host_ = authority.substr(hostStart, portStart - hostStart);
      u.port_ = authority.substr(portStart);
    }
  }
  size_t pathEnd = text.find_first_of("?#", i);
  if (pathEnd == Text::npos) pathEnd = text.size();
  u.path_ = text.substr(i, pathEnd - i);
  i = pathEnd;
  if (i < text.size() && text[i] == '?') {
    size_t qEnd = text.find('#', i);
    if (qEnd == Text::npos) qEnd = text.size();
    u.query_ = text.substr(i, qEnd - i);
    i = qEnd;
  }
  if (i < text.size()) u.fragment_ = text.substr(i);
  return u;
}

Uri Uri::parse(const Text& text) {
  std::optional<Uri> u = tryParse(text);
  if (!u) throw InternalError("Invalid URI: " + text);
  return std::move(*u);
}

Uri mkUri(const Text& text) { return Uri::parse(text); }

Text Uri::text() const {
  Text out = scheme_;
  if (hasAuthority_) out += "//" + userInfo_ + host_ + port_;
  out += path_;
  out += query_;
  out += fragment_;
  return out;
}

// Turns "user:pw@" into "user:...@". A user part without a colon, or with an empty password, holds
// nothing to mask and is printed as it is.
Text Uri::printed() const {
  const size_t colon = userInfo_.find(':');
  if (colon == Text::npos) return text();
  const Text password = userInfo_.substr(colon);
  if (password == ":@") return text();
  Uri masked = *this;
  masked.userInfo_ = userInfo_.substr(0, colon) + ":...@";
  return masked.text();
}

Uri Uri::relativeTo(const Uri& base) const {
  // The parsed records point into these texts, which must outlive them.
  const Text relText = text();
  const Text baseText = base.text();
  ParsedUri rel;
  ParsedUri abs;
  if (!rel.parse(relText) || !abs.parse(baseText)) throw InternalError("Invalid URI: " + relText);
  ParsedUri resolved;
  if (uriAddBaseUriA(resolved.get(), rel.get(), abs.get()) != URI_SUCCESS) {
    // Only a relative base fails here; an absolute reference needs none.
    if (isAbsolute()) return *this;
    throw InternalError("Cannot resolve " + relText + " against " + baseText);
  }
  // Marked only after success, so that a record from a failed resolve is not freed by the
  // destructor.
  resolved.markFilled();
  // uriparser writes its result from components it parsed itself, and a path
  // that would read as an authority gets a "/." in front, so the text needs
  // no second check.
  return split(toText(resolved.get()));
}

// The new path is stored without a parse, so the caller must pass one that is valid in its place.
Uri Uri::withPath(Text path) const {
  Uri u = *this;
  u.path_ = std::move(path);
  return u;
}

Uri Uri::withQuery(Text query) const {
  Uri u = *this;
  u.query_ = std::move(query);
  return u;
}

}  // namespace quorvane
