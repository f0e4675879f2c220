// JSON objects of every size keep their order and find their members; the
// readers that build one member only, or keep each member's bytes.
#include "vyr/json_text.h"

#include <gtest/gtest.h>

#include "json.h"
#include "vyr/util_types.h"

namespace quorvane {
namespace {

Text keyOf(size_t i) { return "k" + std::to_string(i); }

// Sizes on both sides of the point where lookups leave the plain scan.
TEST(JsonObject, KeepsOrderAndFindsEveryMemberAtAnySize) {
  for (size_t n : {0, 1, 16, 17, 18, 33, 1000}) {
    SCOPED_TRACE(n);
    Json object = Json::object();
    std::vector<Text> order;
    for (size_t i = 0; i < n; ++i) {
      order.push_back(keyOf(i * 7919 % (n + 1)));
      object[order.back()] = i;
    }
    object[order.empty() ? "x" : order.front()] = -1;  // an existing member keeps its place
    if (n == 0) order.push_back("x");

    auto check = [&] {
      ASSERT_EQ(object.size(), order.size());
      size_t i = 0;
      for (const auto& [key, value] : object.items()) EXPECT_EQ(key, order[i++]);
      for (const Text& key : order) EXPECT_TRUE(object.contains(key)) << key;
      EXPECT_FALSE(object.contains("missing"));
      EXPECT_EQ(object.find("missing"), object.end());
    };
    check();
    EXPECT_EQ(object[order.front()], -1);
    if (n > 1) {
      EXPECT_EQ(object[order.back()], static_cast<int>(n - 1));
    }

    // Erasing shifts the members after it; they must still be found.
    while (order.size() > 1) {
      size_t middle = order.size() / 2;
      EXPECT_EQ(object.erase(order[middle]), 1u);
      order.erase(order.begin() + static_cast<long>(middle));
      if (order.size() % 97 == 0 || order.size() < 20) check();
    }
    check();
  }
}

TEST(JsonObject, CopiesAndComparisonsKeepTheIndex) {
  Json object = Json::object();
  for (size_t i = 0; i < 100; ++i) object[keyOf(i)] = i;
  Json copy = object;
  copy[keyOf(100)] = 100;
  EXPECT_EQ(copy[keyOf(42)], 42);
  EXPECT_FALSE(object.contains(keyOf(100)));
  copy.erase(keyOf(100));
  EXPECT_EQ(copy, object);
}

TEST(JsonMemberReading, BuildsOneMemberAndChecksTheRest) {
  struct Case {
    Text text;
    const char* value;  // JSON of the member "status", "-" for none, "!" for a failure
  } cases[] = {
      {R"( {"status":{"a":1},"inventory":{"1":2}} )", R"({"a":1})"},
      {R"({"status":1,"status":2})", "2"},
      {"{\"status\":\"\xe9\"}", "\"\xe9\""},
      {R"({"inventory":{}})", "-"},
      {R"({"status":1,"inventory":{"1":2,}})", "!"},
      {R"({"status":1} x)", "!"},
      {R"([{"status":1}])", "!"},
      {"<html>maintenance</html>", "!"},
      {"", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (*c.value == '!')
      EXPECT_THROW(readJsonMember(c.text, "status"), InternalError);
    else if (*c.value == '-')
      EXPECT_EQ(readJsonMember(c.text, "status"), std::nullopt);
    else
      EXPECT_EQ(readJsonMember(c.text, "status"), readJsonValue(c.value));
  }
}

TEST(JsonMemberReading, MemberTextsKeepTheirBytes) {
  auto members = readJsonMemberTexts(
      "\n{ \"a\\u0062\" : [ 1.50 , \"x y\\\"\\u00e9\xe9\" ], \"n\":{ } ,\"e\":-0E+2}\n");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "ab");
  EXPECT_EQ(members[0].nameToken, "\"a\\u0062\"");
  EXPECT_EQ(members[0].valueText, "[1.50,\"x y\\\"\\u00e9\xe9\"]");
  EXPECT_EQ(members[1].valueText, "{}");
  EXPECT_EQ(members[2].valueText, "-0E+2");
  EXPECT_THROW(readJsonMemberTexts("[1]"), InternalError);
  EXPECT_THROW(readJsonMemberTexts(R"({"a":})"), InternalError);
}

}  // namespace
}  // namespace quorvane
