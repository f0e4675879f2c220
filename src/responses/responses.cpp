/*
 * Builds HTTP replies as values and splices a message block into a finished HTML page. The reply
 * makers funnel into one helper that leaves the reason unset; the HTML ones first add the shared
 * HTML headers to the caller's. Error text is escaped before it reaches the splice, which inserts
 * its arguments as raw markup.
 */
#include "responses/responses.h"

namespace quorvane {

namespace {

constexpr std::string_view kMarker = "<div style='overflow: auto'><center><table";
constexpr std::string_view kPageEnd = "</body></html>";

// Appends without looking for duplicates: a caller that passes its own Content-Type ends up with
// both entries, its own first.
Headers withHtmlHeaders(Headers headers) {
  const Headers& html = htmlHeaders();
  headers.insert(headers.end(), html.begin(), html.end());
  return headers;
}

HttpResponse response(int status, Text body, Headers headers) {
  HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// A single pass over the input, so the ampersand of an entity just written is not escaped again:
// "<" becomes "&lt;". Text that is already escaped does change: "&lt;" becomes "&amp;lt;".
Text escapeHtml(const Text& text, bool quotes) {
  Text out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += quotes ? "&quot;" : "\""; break;
      case '\'': out += quotes ? "&#39;" : "'"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Text htmlEscape(const Text& text) { return escapeHtml(text, false); }

Text htmlAttributeEscape(const Text& text) { return escapeHtml(text, true); }

const Headers& htmlHeaders() {
  static const Headers headers{{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};
  return headers;
}

HttpResponse makeHtmlResponse(Text body, Headers headers) {
  return response(200, std::move(body), withHtmlHeaders(std::move(headers)));
}

HttpResponse makeResponse(Text body, Headers headers) { return response(200, std::move(body), std::move(headers)); }

HttpResponse makeHtmlRedirect(Text body, Headers headers) {
  return response(302, std::move(body), withHtmlHeaders(std::move(headers)));
}

HttpResponse makeForeignHostResponse() {
  return response(403,
                  "<html><head><title>Quorvane: wrong address</title></head><body>"
                  "<p>Quorvane answers only requests addressed to localhost, 127.0.0.1 or [::1].</p>"
                  "<p>This request named another host, as a web site does that makes its own name point at "
                  "this machine to read what Quorvane shows. Nothing of it was sent to the game.</p>"
                  "<p>Open Quorvane as http://localhost: with its port (18481 unless QUORVANE_PORT sets another) "
                  "instead.</p></body></html>",
                  htmlHeaders());
}

// The same split as matching the whole page against
// "^(.+)(<marker>)(.+)(</body></html>)(.*)$" with leftmost-longest groups:
// the block goes before the last marker that has text before it and, after
// at least one more character, the page's last "</body></html>".
Text insert_page_message(const Text& colour, const Text& message, const Text& page) {
  const size_t end = page.rfind(kPageEnd);
  // The marker is 42 characters long, so the end tag must start at 44 or later to leave one
  // character before and one after the marker. The check also keeps the unsigned subtraction below
  // from wrapping.
  if (end != Text::npos && end >= kMarker.size() + 2) {
    // rfind limits where a match starts, not where it ends. With the end tag at 100 the marker may
    // start at 57 at the latest and fills 57 to 98, leaving character 99 between them.
    const size_t marker = page.rfind(kMarker, end - kMarker.size() - 1);
    if (marker != Text::npos && marker >= 1) {
      Text out;
      out.reserve(page.size() + message.size() + 128);
      out.append(page, 0, marker);
      out += "<center><table width=95%><tr><td><pre style=\"color: ";
      out += colour;
      out += "\">";
      out += message;
      out += "</pre></td></tr></table></center><br>";
      // Copies from the marker itself onward, so the original page stays whole around the block.
      out.append(page, marker, Text::npos);
      return out;
    }
  }
  return "<pre style=\"color: " + colour + "\">" + message + "</pre>" + page;
}

Text insert_error_message(const Text& message, const Text& page) {
  return insert_page_message("red", htmlEscape(message), page);
}

}  // namespace quorvane
