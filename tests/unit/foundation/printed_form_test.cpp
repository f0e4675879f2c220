#include "logging/printed_form.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>

#include "logging/form_fields.h"
#include "vyr/util_types.h"

namespace quorvane {
namespace {

using namespace std::chrono;

struct TextCase {
  const char* what;
  Text value;
  Text printed;
};

TEST(PrintedText, EscapesEachClassAndReadsBack) {
  const TextCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc def", R"("abc def")"},
      {"quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"letter escapes", "\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {"NUL", Text(1, '\0'), R"("\NUL")"},
      {"named controls", "\x01\x02\x1b\x1f", R"("\SOH\STX\ESC\US")"},
      {"DEL", "\x7f", R"("\DEL")"},
      {"above 127", "\xe9", R"("\233")"},
      {"UTF-8 bytes one by one", "\xc3\xa9", R"("\195\169")"},
      {"numeric escape before a digit", "\xe9" "1", R"("\233\&1")"},
      {"numeric escape before a letter", "\xe9x", R"("\233x")"},
      {"SO before H", "\x0eH", R"("\SO\&H")"},
      {"SO before another letter", "\x0e" "A", R"("\SOA")"},
      {"named escape before a digit", "\x01" "2", R"("\SOH2")"},
      {"NUL before a digit", Text("\0" "5", 2), R"("\NUL5")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(showText(c.value), c.printed) << c.what;
    EXPECT_EQ(showValue(c.value), c.printed) << c.what;
    EXPECT_EQ(maybeRead<Text>(c.printed), c.value) << c.what;
  }
}

TEST(PrintedText, EveryByteRoundTrips) {
  Text all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(maybeRead<Text>(showText(all)), all);

  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> pick(0, 5);
  // Neighbours that need the "\&" separator turn up often in this alphabet.
  const char special[] = {'\x0e', 'H', '5', '\xe9', '\\', '"'};
  for (int round = 0; round < 300; ++round) {
    Text t;
    for (int i = 0; i < 12; ++i) t += round % 2 ? special[pick(rng)] : static_cast<char>(byte(rng));
    ASSERT_EQ(maybeRead<Text>(showText(t)), t) << showText(t);
  }
}

TEST(PrintedText, ReaderAcceptsOtherEscapeSpellings) {
  const std::pair<const char*, Text> cases[] = {
      {R"("\x41\o102\67")", "ABC"},
      {R"("\^A\^[")", "\x01\x1b"},
      {R"("\SP\BEL\HT\LF")", " \a\t\n"},
      {R"("a\&b")", "ab"},
      {"\"a\\   \\b\"", "ab"},         // a gap
      {R"("\8364")", "\xe2\x82\xac"},  // above 255: UTF-8
      {"\"raw\nline\"", "raw\nline"},
  };
  for (const auto& [printed, value] : cases) EXPECT_EQ(maybeRead<Text>(printed), value) << printed;

  for (const char* bad : {R"("open)", R"("\q")", R"("\1114112")", R"("\^a")", "abc", R"("a\")"}) {
    EXPECT_EQ(maybeRead<Text>(bad), std::nullopt) << bad;
  }
}

TEST(PrintedReader, ToleratesLeadingWhiteSpaceAndOneFinalLineFeed) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"42", 42},
      {"42\n", 42},
      {" 42", 42},
      {"\t\n 42", 42},
      {"42 ", std::nullopt},
      {"42\n\n", std::nullopt},
      {"42\r\n", std::nullopt},
      {"4 2", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"-7", -7},
      {"(-7)", -7},
      {"((42))", 42},
      {"( 42 )", 42},
      {"(42", std::nullopt},
      {"+5", std::nullopt},
      {"12a", std::nullopt},
      {"1.5", std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(maybeRead<std::int64_t>(text), expected) << showText(text);

  EXPECT_EQ(maybeRead<int>("2147483647"), 2147483647);
  EXPECT_EQ(maybeRead<int>("2147483648"), std::nullopt);
  EXPECT_EQ(maybeRead<unsigned>("-1"), std::nullopt);
}

TEST(PrintedReader, HostileNestingReadsAsNothing) {
  const Text deep = Text(100000, '(') + "1" + Text(100000, ')');
  EXPECT_EQ(maybeRead<std::int64_t>(deep), std::nullopt);
  EXPECT_EQ(maybeRead<std::vector<std::vector<std::int64_t>>>(Text(100000, '[')), std::nullopt);
}

TEST(PrintedValue, OptionalsParenthesiseNegativesAndNestedJust) {
  EXPECT_EQ(showValue(std::optional<std::int64_t>(5)), "Just 5");
  EXPECT_EQ(showValue(std::optional<std::int64_t>(-5)), "Just (-5)");
  EXPECT_EQ(showValue(std::optional<std::int64_t>()), "Nothing");
  EXPECT_EQ(showValue(std::optional<Text>("a")), R"(Just "a")");
  EXPECT_EQ(showValue(std::optional<double>(-1.5)), "Just (-1.5)");
  EXPECT_EQ(showValue(std::optional<std::optional<int>>(std::optional<int>(1))), "Just (Just 1)");
  EXPECT_EQ(showValue(std::optional<std::optional<int>>(std::optional<int>())), "Just Nothing");
  EXPECT_EQ(showValue(std::optional<std::vector<int>>(std::vector<int>{-1})), "Just [-1]");
  EXPECT_EQ(showValue(std::optional<std::pair<int, int>>(std::pair(-1, 2))), "Just (-1,2)");
  EXPECT_EQ(showValue(std::optional<std::map<Text, int>>(std::map<Text, int>{{"k", 1}})),
            R"(Just (fromList [("k",1)]))");

  EXPECT_EQ(maybeRead<std::optional<std::int64_t>>("Just (-5)"), std::optional<std::int64_t>(-5));
  EXPECT_EQ(maybeRead<std::optional<std::int64_t>>("Just -5"), std::nullopt);
  EXPECT_EQ(maybeRead<std::optional<std::int64_t>>("Just(5)"), std::optional<std::int64_t>(5));
  EXPECT_EQ(maybeRead<std::optional<std::int64_t>>("Just5"), std::nullopt);
  EXPECT_EQ(maybeRead<std::optional<std::int64_t>>("Nothing"), std::optional<std::optional<std::int64_t>>(
                                                                     std::optional<std::int64_t>()));
  EXPECT_EQ(maybeRead<std::optional<std::optional<int>>>("Just Just 1"), std::nullopt);
  EXPECT_EQ(maybeRead<std::optional<std::optional<int>>>("Just (Just 1)")->value(), std::optional<int>(1));
}

TEST(PrintedValue, ContainersHaveNoSpacesAndMapsAscendingKeys) {
  EXPECT_EQ(showValue(std::vector<int>{1, -2, 3}), "[1,-2,3]");
  EXPECT_EQ(showValue(std::vector<Text>{}), "[]");
  EXPECT_EQ(showValue(std::pair<Text, std::int64_t>("a", -1)), R"(("a",-1))");
  EXPECT_EQ(showValue(std::make_tuple(Text("a"), 1, true)), R"(("a",1,True))");
  EXPECT_EQ(showValue(std::map<Text, Text>{{"b", "2"}, {"a", "1"}}), R"(fromList [("a","1"),("b","2")])");
  EXPECT_EQ(showValue(std::map<Text, Text>{}), "fromList []");
  const FormFields fields{{"a", "1"}, {"b", "x\"y"}};
  EXPECT_EQ(showValue(OptFormFields(fields)), R"(Just [("a","1"),("b","x\"y")])");
  EXPECT_EQ(showValue(false), "False");

  EXPECT_EQ(maybeRead<std::vector<int>>(" [ 1 , 2 ]"), (std::vector<int>{1, 2}));
  EXPECT_EQ(maybeRead<std::vector<int>>("[]"), std::vector<int>{});
  for (const char* bad : {"[1,2", "[1,]", "[,1]", "1,2"}) EXPECT_EQ(maybeRead<std::vector<int>>(bad), std::nullopt) << bad;
  using TextInt = std::pair<Text, int>;
  EXPECT_EQ(maybeRead<TextInt>(R"(("a",-1))"), TextInt("a", -1));
  EXPECT_EQ(maybeRead<TextInt>(R"((("a",-1)))"), TextInt("a", -1));
  EXPECT_EQ(maybeRead<TextInt>(R"(("a",-1,2))"), std::nullopt);
  EXPECT_EQ((maybeRead<std::tuple<Text, int, bool>>(R"(("a",1,True))")), std::make_tuple(Text("a"), 1, true));
  // A later key replaces an earlier one, as when the map was built from the list.
  EXPECT_EQ((maybeRead<std::map<Text, Text>>(R"(fromList [("b","2"),("a","1"),("b","3")])")),
            (std::map<Text, Text>{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ((maybeRead<std::map<Text, Text>>(R"(fromList[("a","1")])")), (std::map<Text, Text>{{"a", "1"}}));
  EXPECT_EQ((maybeRead<std::map<Text, Text>>(R"([("a","1")])")), std::nullopt);
  EXPECT_EQ((maybeRead<std::optional<std::map<Text, Text>>>(R"(Just fromList [])")), std::nullopt);
}

TEST(PrintedValue, NestedValuesRoundTrip) {
  using Nested = std::vector<std::pair<Text, std::optional<std::map<Text, std::vector<std::int64_t>>>>>;
  const Nested value{{"x\n\xe9" "9", std::map<Text, std::vector<std::int64_t>>{{"k", {-1, 0, 7}}, {"", {}}}},
                     {"", std::nullopt}};
  EXPECT_EQ(maybeRead<Nested>(showValue(value)), value);
  EXPECT_EQ(maybeRead<Nested>(showValue(value) + "\n"), value);
}

TEST(PrintedValue, DoublesAsTheShortestDigitsInFixedOrExponentForm) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},        {0.1, "0.1"},          {12.5, "12.5"},     {1234567.0, "1234567.0"},
      {1.0e7, "1.0e7"},    {0.01, "1.0e-2"},      {-1.5, "-1.5"},     {0.0, "0.0"},
      {1.25e-5, "1.25e-5"}, {123456789.5, "1.234567895e8"},
  };
  for (const auto& [value, printed] : cases) {
    EXPECT_EQ(showValue(value), printed);
    EXPECT_EQ(maybeRead<double>(printed), value) << printed;
  }
  EXPECT_EQ(maybeRead<double>("5"), 5.0);
  EXPECT_EQ(maybeRead<double>("1e3"), 1000.0);
  EXPECT_EQ(maybeRead<double>("1."), std::nullopt);
  EXPECT_EQ(showValue(std::numeric_limits<double>::infinity()), "Infinity");
}

TEST(PrintedValue, TimesAndUris) {
  const UtcTime t = sys_days(year(2024) / 2 / 29) + hours(13) + minutes(4) + seconds(5);
  EXPECT_EQ(showValue(t), "2024-02-29 13:04:05 UTC");
  EXPECT_EQ(showValue(UtcTime(milliseconds(1500))), "1970-01-01 00:00:01.5 UTC");
  EXPECT_EQ(showValue(t + microseconds(123400)), "2024-02-29 13:04:05.1234 UTC");
  EXPECT_EQ(showValue(t + nanoseconds(1)), "2024-02-29 13:04:05.000000001 UTC");
  EXPECT_EQ(showValue(t + nanoseconds(999999990)), "2024-02-29 13:04:05.99999999 UTC");
  EXPECT_EQ(showValue(UtcTime(-milliseconds(500))), "1969-12-31 23:59:59.5 UTC");
  EXPECT_EQ(maybeRead<UtcTime>("2024-02-29 13:04:05.1234 UTC\n"), t + microseconds(123400));
  EXPECT_EQ(maybeRead<UtcTime>("2024-02-29 14:04:05 +0100"), t);
  EXPECT_EQ(maybeRead<UtcTime>("2023-02-29 13:04:05 UTC"), std::nullopt);
  EXPECT_EQ(maybeRead<UtcTime>("2024-02-29 13:04:05"), std::nullopt);
  using Stamp = std::pair<Text, UtcTime>;
  const Stamp stamp{"quorvane/x", t};
  EXPECT_EQ(showValue(stamp), R"(("quorvane/x",2024-02-29 13:04:05 UTC))");
  EXPECT_EQ(maybeRead<Stamp>(showValue(stamp)), stamp);

  const ZonedTime named{sys_days(year(2024) / 1 / 1), 3600, "CET"};
  EXPECT_EQ(showValue(named), "2024-01-01 01:00:00 CET");
  const ZonedTime unnamed{sys_days(year(2024) / 1 / 1), -5400, ""};
  EXPECT_EQ(showValue(unnamed), "2023-12-31 22:30:00 -0130");
  const auto back = maybeRead<ZonedTime>(showValue(unnamed));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->instant, unnamed.instant);
  EXPECT_EQ(back->offsetSeconds, -5400);

  EXPECT_EQ(showValue(mkUri("http://user:secret@example.com/p?q=1")), "http://user:...@example.com/p?q=1");
  EXPECT_EQ(showValue(mkUri("/login.php?x=1")), "/login.php?x=1");
}

TEST(PrintedValue, ReadErrorNamesTheTypeAndShowsTheInput) {
  try {
    read_e<std::int64_t>("12a");
    FAIL() << "no failure";
  } catch (const UserError& e) {
    EXPECT_EQ(e.message(), R"(read_e error: for type Maybe Integer: ("12a",Nothing))");
    EXPECT_STREQ(e.what(), R"(user error (read_e error: for type Maybe Integer: ("12a",Nothing)))");
  }
  EXPECT_EQ(read_e<std::int64_t>("12\n"), 12);
  const std::pair<Text, Text> names[] = {
      {printedTypeName<std::optional<std::map<Text, Text>>>(0), "Maybe (Map [Char] [Char])"},
      {printedTypeName<std::optional<std::vector<std::pair<Text, std::int64_t>>>>(0), "Maybe [([Char],Integer)]"},
      {printedTypeName<std::optional<std::optional<bool>>>(0), "Maybe (Maybe Bool)"},
      {printedTypeName<std::optional<std::pair<Text, UtcTime>>>(0), "Maybe ([Char],UTCTime)"},
  };
  for (const auto& [got, want] : names) EXPECT_EQ(got, want);
}

TEST(FormFieldsMasked, HidesOnlyNonEmptyPasswordValues) {
  // (name, value, value as shown): a field whose name holds "password" in
  // any case is secret when it holds something (a change-password form has
  // several); every other value must stay readable.
  const struct {
    Text name, value, shown;
  } rows[] = {
      {"password", "hunter2", "********"},   {"PassWord", "x\"y", "********"},
      {"PASSWORD", "z", "********"},         {"oldpassword", "old", "********"},
      {"newpassword", "new", "********"},    {"password2", "p", "********"},
      {"user_password_confirm", "c", "********"}, {"NewPassWord", "n", "********"},
      {"password", "", ""},                  {"oldpassword", "", ""},
      {"password2", "", ""},                 {"user_password_confirm", "", ""},
      {"loginname", "bob", "bob"},           {"compass", "north", "north"},
      {"name", "bob", "bob"},                {"pass", "p", "p"},
      {"pwd", "0123abcd", "0123abcd"},       {"bypass", "1", "1"},
      {"passes", "3", "3"},                  {"passwor", "w", "w"},
      {"pass_word", "w", "w"},               {"secretpassphrase", "z", "z"},
      {"pas", "keep", "keep"},               {"", "", ""},
  };
  for (const auto& row : rows) {
    const FormFields one{{row.name, row.value}};
    EXPECT_EQ(showFormFieldsMasked(one), "Just " + showValue(FormFields{{row.name, row.shown}})) << row.name;
  }
  const FormFields login{{"loginname", "bob"}, {"password", "hunter2"}, {"compass", "n"}};
  EXPECT_EQ(showFormFieldsMasked(login), R"(Just [("loginname","bob"),("password","********"),("compass","n")])");
  EXPECT_EQ(showFormFieldsMasked(std::nullopt), "Nothing");
  EXPECT_EQ(showFormFieldsMasked(FormFields{}), "Just []");
}

}  // namespace
}  // namespace quorvane
