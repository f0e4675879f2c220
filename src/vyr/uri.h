#pragma once
// An immutable, parsed URI reference (absolute like "http://host:80/p?q" or
// relative like "/login.php?x=1"). Components follow the usual split of a
// URI and keep their delimiters, so that text() is their concatenation:
//   scheme "http:", authority "//" userInfo host port, path, query "?...",
//   fragment "#...".
#include "text.h"

namespace quorvane {

class Uri {
 public:
  Uri() = default;  // the empty relative reference

  // Parses `text` as a URI reference (mkUri); throws InternalError
  // "Invalid URI: " + text when it is not one.
  static Uri parse(const Text& text);
  // Parses `text`; nullopt when it is not a URI reference.
  static std::optional<Uri> tryParse(const Text& text);

  const Text& scheme() const { return scheme_; }      // "http:" or ""
  bool hasAuthority() const { return hasAuthority_; }
  const Text& userInfo() const { return userInfo_; }  // "user:pw@" or ""
  const Text& host() const { return host_; }          // "example.com", "[::1]" or ""
  const Text& port() const { return port_; }          // ":8080" or ""
  const Text& path() const { return path_; }          // "/a/b" or ""
  const Text& query() const { return query_; }        // "?a=1" or ""
  const Text& fragment() const { return fragment_; }  // "#x" or ""

  // The whole reference as text.
  Text text() const;
  // The text with a password in the user part masked (how a URI is printed).
  Text printed() const;
  bool isAbsolute() const { return !scheme_.empty(); }

  // This reference resolved against `base` (RFC 3986 section 5.2).
  Uri relativeTo(const Uri& base) const;

  // Copies with one component replaced (delimiters included as above).
  Uri withPath(Text path) const;
  Uri withQuery(Text query) const;

  bool operator==(const Uri&) const = default;

 private:
  // Splits a text that is known to be a URI reference into its components.
  static Uri split(const Text& text);

  Text scheme_;
  bool hasAuthority_ = false;
  Text userInfo_;
  Text host_;
  Text port_;
  Text path_;
  Text query_;
  Text fragment_;
};

// Parses `text` as a URI reference; fails like Uri::parse.
Uri mkUri(const Text& text);

}  // namespace quorvane
