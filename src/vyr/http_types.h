#pragma once
// The HTTP/1.1 message records both sides of the proxy use: a request from
// the browser or to the game, a response from the game or to the browser.
// Header names keep the spelling they were given; headers keep their order,
// duplicates included.
#include <optional>

#include "text.h"
#include "vyr/uri.h"

namespace quorvane {

using Header = std::pair<Text, Text>;  // (name, value)
using Headers = std::vector<Header>;

struct HttpRequest {
  Text method;  // "GET", "POST", ... or a custom method word, as sent
  Uri uri;
  Headers headers;
  Text body;
};

struct HttpResponse {
  int status = 200;
  Text reason;
  Headers headers;
  Text body;
};

// The value of the first header whose name equals `name` ignoring ASCII case.
std::optional<Text> findHeader(const Headers& headers, const Text& name);

}  // namespace quorvane
