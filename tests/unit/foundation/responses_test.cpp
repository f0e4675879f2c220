/*
 * Checks where an error block is spliced into an HTML page and which status, headers and body the
 * reply builders return. A hand-written table covers the edge cases of the splice, then generated
 * pages compare the same function with a regular expression that states the rule in one line. Both
 * take their expected text from the shared marker, end tag and wrapper helpers.
 */
#include "responses/responses.h"

#include <gtest/gtest.h>

#include "vyr/util.h"

namespace quorvane {
namespace {

// The tag is left open, so a page goes on with its own attributes or ">". Neither this text nor
// kEnd holds a character special to a regular expression, so the pattern below can contain both
// unescaped.
const Text kMarker = "<div style='overflow: auto'><center><table";
const Text kEnd = "</body></html>";

Text block(const Text& message) {
  return "<center><table width=95%><tr><td><pre style=\"color: red\">" + message +
         "</pre></td></tr></table></center><br>";
}
Text front(const Text& message) { return "<pre style=\"color: red\">" + message + "</pre>"; }

struct PageCase {
  const char* what;
  Text page;
  Text expected;
};

TEST(InsertPageMessage, PutsTheBlockBeforeTheRightMarkerOrInFront) {
  const Text m = "Error: x";
  // The block goes before the last marker with at least one byte before it and at least one
  // between it and a later end tag. In "a", marker, "b", marker, end tag, the second marker has
  // nothing after it, so the first is used.
  const PageCase cases[] = {
      {"marker and later end tag", "<html>" + kMarker + ">main" + kEnd + "\n",
       "<html>" + block(m) + kMarker + ">main" + kEnd + "\n"},
      {"two markers: the second", "<p>" + kMarker + "1" + kMarker + "2" + kEnd,
       "<p>" + kMarker + "1" + block(m) + kMarker + "2" + kEnd},
      {"no marker", "<html><body>plain" + kEnd, front(m) + "<html><body>plain" + kEnd},
      {"placeholder page", "{ No page loaded. }", front(m) + "{ No page loaded. }"},
      {"end tag only before the marker", "<p>" + kEnd + kMarker + "x", front(m) + "<p>" + kEnd + kMarker + "x"},
      {"marker at the very start", kMarker + "x" + kEnd, front(m) + kMarker + "x" + kEnd},
      {"nothing between marker and end tag", "a" + kMarker + kEnd, front(m) + "a" + kMarker + kEnd},
      {"second marker lacks room before the end tag", "a" + kMarker + "b" + kMarker + kEnd,
       "a" + block(m) + kMarker + "b" + kMarker + kEnd},
      {"later end tags count", "a" + kMarker + "b" + kEnd + kMarker + "c" + kEnd + "tail",
       "a" + kMarker + "b" + kEnd + block(m) + kMarker + "c" + kEnd + "tail"},
      {"line breaks and NUL bytes are ordinary", Text("a\n\0", 3) + kMarker + "\n" + kEnd + "\n\n",
       Text("a\n\0", 3) + block(m) + kMarker + "\n" + kEnd + "\n\n"},
      {"empty page", "", front(m)},
  };
  for (const auto& c : cases) EXPECT_EQ(insert_page_message("red", m, c.page), c.expected) << c.what;
}

// The string search gives what the whole-page expression gives.
TEST(InsertPageMessage, AgreesWithTheWholePageExpression) {
  const Text pieces[] = {kMarker, kEnd, "a", "\n", "<b>"};
  // The first group takes as much as it can, which makes the last usable marker win.
  const Text regex = "^(.+)(" + kMarker + ")(.+)(" + kEnd + ")(.*)$";
  // Every page of up to five pieces.
  std::vector<Text> pages{""};
  std::vector<Text> layer{""};
  // Each round appends the five pieces to the pages of the previous length: 1 + 5 + 25 + 125 + 625
  // + 3125 = 3906 pages.
  for (int len = 0; len < 5; ++len) {
    std::vector<Text> next;
    for (const Text& p : layer)
      for (const Text& piece : pieces) next.push_back(p + piece);
    pages.insert(pages.end(), next.begin(), next.end());
    layer = std::move(next);
  }
  for (const Text& page : pages) {
    const auto match = matchGroupsWhole(regex, page);
    Text expected;
    // The groups come without the whole match, so g[0] is the text before the marker.
    if (match.size() == 1 && match[0].size() == 5) {
      const auto& g = match[0];
      expected = g[0] + block("m") + g[1] + g[2] + g[3] + g[4];
    } else {
      expected = front("m") + page;
    }
    ASSERT_EQ(insert_page_message("red", "m", page), expected) << page;
  }
}

TEST(InsertErrorMessage, EscapesMarkupInTheMessage) {
  const Text page = "x" + kMarker + "y" + kEnd;
  EXPECT_EQ(insert_error_message("a < b && c > d", page),
            "x" + block("a &lt; b &amp;&amp; c &gt; d") + kMarker + "y" + kEnd);
  EXPECT_EQ(insert_error_message("Error: quorvane can't read state!", "{ Quorvane page processing. }"),
            front("Error: quorvane can't read state!") + "{ Quorvane page processing. }");
  // Unlike insert_error_message, this function leaves markup in the message alone, so text that
  // must show literally has to be escaped first.
  EXPECT_EQ(insert_page_message("green", "<b>", "p"), "<pre style=\"color: green\"><b></pre>p");
}

TEST(Replies, StatusHeadersAndBody) {
  const Headers cookie{{"Set-Cookie", "a=1"}};
  const HttpResponse html = makeHtmlResponse("<p>", cookie);
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.reason, "");
  EXPECT_EQ(html.body, "<p>");
  EXPECT_EQ(html.headers, (Headers{{"Set-Cookie", "a=1"},
                                   {"Content-Type", "text/html; charset=UTF-8"},
                                   {"Cache-Control", "no-cache"}}));

  const HttpResponse plain = makeResponse("{}", {});
  EXPECT_EQ(plain.status, 200);
  EXPECT_TRUE(plain.headers.empty());
  // The repeated name checks that makeResponse neither merges nor drops headers, and adds none of
  // its own.
  const Headers json{{"Content-Type", "application/json; charset=UTF-8"}, {"x-dup", "1"}, {"x-dup", "2"}};
  EXPECT_EQ(makeResponse("{}", json).headers, json);

  const HttpResponse redirect = makeHtmlRedirect("", {{"Location", "game.php"}});
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.reason, "");
  EXPECT_EQ(redirect.headers, (Headers{{"Location", "game.php"},
                                       {"Content-Type", "text/html; charset=UTF-8"},
                                       {"Cache-Control", "no-cache"}}));
}

}  // namespace
}  // namespace quorvane
