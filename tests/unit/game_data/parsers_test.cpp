/*
 * Tests the parsers that turn each source text into cache records, and the writer that stores the
 * printed result. Most tests feed a short text or a list of fields to one parser and compare the
 * printed value, since that printed form is what the cache holds. The parsers fall into two kinds:
 * line-based ones that skip what they don't recognize, and the pulverize and monster parsers,
 * which throw on malformed content. The last tests write real files in a scratch directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "game_data/test_support.h"
#include "hardcoded_game_stuff/parsers.h"
#include "logging/printed_form.h"
#include "vyr/util_types.h"

namespace quorvane {
namespace {

using testing_support::consoleLinesOf;
using testing_support::ScratchDirTest;

// Takes the four item sources through the same stages: split into fields, parse line by line, drop
// lines without a value, then merge.
std::vector<TextPairs> recordsOf(const Text& itemdescs, const Text& fullness, const Text& inebriety,
                                 const Text& spleen) {
  auto parse = [](const Text& text, auto parser) {
    // The element type is read off the parser's optional result; decltype doesn't evaluate its
    // operand, so no call happens here.
    std::vector<typename decltype(parser(TabFields{}))::value_type> values;
    for (const auto& fields : tabFileFields(text)) {
      if (auto value = parser(fields)) values.push_back(*value);
    }
    return values;
  };
  // The three consumption tables have the same type, so a swapped order would compile and put
  // amounts under the wrong key.
  return buildItemRecords(parse(itemdescs, parseItemLine), parse(fullness, parseConsumptionLine),
                          parse(inebriety, parseConsumptionLine), parse(spleen, parseConsumptionLine));
}

// Leading zeros are fine, further fields are ignored and an empty name is kept. A number field
// with anything but digits, or fewer than four fields, gives no entry; that also disposes of
// comment and version lines.
TEST(ItemParsers, ItemLineNeedsANumberAndFourFields) {
  struct Case {
    TabFields fields;
    std::optional<ItemEntry> entry;
  };
  const std::vector<Case> cases = {
      {{"12", "desc", "img", "flask"}, ItemEntry{12, "flask"}},
      {{"0012", "desc", "img", "flask", "more"}, ItemEntry{12, "flask"}},
      {{"12", "desc", "img", ""}, ItemEntry{12, ""}},
      {{"12", "desc", "flask"}, std::nullopt},
      {{"12a", "desc", "img", "flask"}, std::nullopt},
      {{"", "desc", "img", "flask"}, std::nullopt},
      {{"twelve", "desc", "img", "flask"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseItemLine(c.fields), c.entry) << testing::PrintToString(c.fields);
}

// The lowered name is the key for the merge, so tables and items may differ in case. An amount of
// 003 reads as 3, and text after it is ignored.
TEST(ItemParsers, ConsumptionLineLowersTheNameAndNeedsANumber) {
  struct Case {
    TabFields fields;
    std::optional<ConsumptionEntry> entry;
  };
  const std::vector<Case> cases = {
      {{"Hot Dog", "3"}, ConsumptionEntry{"hot dog", 3}},
      {{"Hot Dog", "003", "level 1"}, ConsumptionEntry{"hot dog", 3}},
      {{"Hot Dog", "x"}, std::nullopt},
      {{"Hot Dog"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseConsumptionLine(c.fields), c.entry) << testing::PrintToString(c.fields);
}

// An item keeps its own spelling while the lookup ignores case. Cherry Pie is listed twice in the
// first table, with 3 and then 9, and the first amount wins. It also stands in the second table,
// so it carries both keys, in the order fullness, drunkenness, spleen. Rock is in none and gets no
// such key.
TEST(ItemParsers, RecordsCarryOnlyTheAmountsTheTablesKnow) {
  const auto records = recordsOf(
      "1\n1\td\ti\tBoris's Helm\n2\td\ti\tCherry Pie\n3\td\ti\tGin\n4\td\ti\tPill\n5\td\ti\tRock\n",
      "1\nCHERRY PIE\t3\ncherry pie\t9\n", "1\ngin\t2\ncherry pie\t1\n", "1\nPILL\t4\n");
  EXPECT_EQ(showValue(records),
            "[[(\"name\",\"Boris's Helm\"),(\"id\",\"1\")],"
            "[(\"name\",\"Cherry Pie\"),(\"id\",\"2\"),(\"fullness\",\"3\"),(\"drunkenness\",\"1\")],"
            "[(\"name\",\"Gin\"),(\"id\",\"3\"),(\"drunkenness\",\"2\")],"
            "[(\"name\",\"Pill\"),(\"id\",\"4\"),(\"spleen\",\"4\")],"
            "[(\"name\",\"Rock\"),(\"id\",\"5\")]]");
}

// Either name alone is not enough, case matters, and the names count only under the name key; the
// record that has them under id is refused. Other items and the order don't matter.
TEST(ItemParsers, CheckWantsBothKnownItemsByExactName) {
  auto named = [](std::vector<Text> names) {
    std::vector<TextPairs> records;
    for (auto& name : names) records.push_back({{"name", name}, {"id", "1"}});
    return records;
  };
  EXPECT_TRUE(itemRecordsLookRight(named({"x", "Orcish Frat House blueprints", "Boris's Helm"})));
  EXPECT_FALSE(itemRecordsLookRight(named({"Boris's Helm"})));
  EXPECT_FALSE(itemRecordsLookRight(named({"Orcish Frat House blueprints"})));
  EXPECT_FALSE(itemRecordsLookRight(named({"boris's helm", "Orcish Frat House blueprints"})));
  EXPECT_FALSE(itemRecordsLookRight({{{"id", "Boris's Helm"}, {"id", "Orcish Frat House blueprints"}}}));
  EXPECT_FALSE(itemRecordsLookRight({}));
}

// The count is put in front of a fixed word, so one record reads 1 items. The data line is the
// printed form of all the records.
TEST(ItemParsers, ErrorLinesShowTheCountAndTheData) {
  const std::vector<TextPairs> records = {{{"name", "Rock"}, {"id", "5"}}};
  EXPECT_EQ(itemErrorLines(records),
            (std::vector<Text>{"  ---   ", "Error parsing item names!", "  ---   ", "  1 items, data:",
                               "      [[(\"name\",\"Rock\"),(\"id\",\"5\")]]", "  ---   ",
                               "Error parsing item names!", "  ---   "}));
}

// Three methods make a cocktail with any number of ingredients, even none; the two still methods
// need exactly one. The ingredients are themselves printed and stored as text, so the entry
// escapes them a second time: a quote within an ingredient is escaped once in the inner print and
// again, with its backslash, in the outer one.
TEST(RecipeParser, KnowsCocktailsAndStillsOnly) {
  struct Case {
    std::string name;
    TabFields fields;
    // Empty when the line must give no entry.
    std::optional<std::string> printed;  // the printed entry
  };
  const std::vector<Case> cases = {
      {"mix with two ingredients", {"Gin and Tonic", "MIX", "bottle of gin", "tonic water"},
       "(\"Gin and Tonic\",[(\"type\",\"cocktailcrafting\"),"
       "(\"ingredients\",\"[(1,\\\"bottle of gin\\\"),(2,\\\"tonic water\\\")]\")])"},
      {"acock without ingredients", {"Air", "ACOCK"},
       "(\"Air\",[(\"type\",\"cocktailcrafting\"),(\"ingredients\",\"[]\")])"},
      {"scock with one", {"Shot", "SCOCK", "rum"},
       "(\"Shot\",[(\"type\",\"cocktailcrafting\"),(\"ingredients\",\"[(1,\\\"rum\\\")]\")])"},
      {"bstill with one", {"Olive", "BSTILL", "olive"},
       "(\"Olive\",[(\"type\",\"still\"),(\"ingredient\",\"\\\"olive\\\"\")])"},
      {"mstill with a quote", {"Lime", "MSTILL", "say \"lime\""},
       "(\"Lime\",[(\"type\",\"still\"),(\"ingredient\",\"\\\"say \\\\\\\"lime\\\\\\\"\\\"\")])"},
      {"mstill with two", {"Lime", "MSTILL", "lime", "water"}, std::nullopt},
      {"bstill with none", {"Lime", "BSTILL"}, std::nullopt},
      {"method compared exactly", {"Gin and Tonic", "mix", "gin", "tonic"}, std::nullopt},
      {"other method", {"Pie", "COOK", "dough", "cherry"}, std::nullopt},
      {"one field", {"Pie"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto entry = parseRecipeLine(c.fields);
    EXPECT_EQ(entry.has_value(), c.printed.has_value()) << c.name;
    // A mismatch is already reported above; this keeps the test from reading an empty optional.
    if (entry && c.printed) {
      EXPECT_EQ(showValue(*entry), *c.printed) << c.name;
    }
  }
}

// Spacing, a missing last comma and a carriage return make no difference, and entries of another
// kind are left out. An escaped quote is taken as it stands in the source, so the name keeps its
// backslashes and the print escapes those as well.
TEST(SemirareParser, TakesEveryEntryOfTheSource) {
  const Text source =
      "package net.stobbard;\n"
      "public class Stobbard {\n"
      "  static final Object[][] ENCOUNTERS = {\n"
      "    {  \"All The Rave\", SEMIRARE },\n"
      "    {\"Lunchboxing\",SEMIRARE},\n"
      "    { \"Not rare\", COMMON },\n"
      "    { \"Say \\\"hi\\\"\", SEMIRARE }\r\n"
      "  };\n"
      "}\n";
  const auto names = parseSemirares(source);
  EXPECT_EQ(showValue(names), "[\"All The Rave\",\"Lunchboxing\",\"Say \\\\\\\"hi\\\\\\\"\"]");
  EXPECT_TRUE(semiraresLookRight(names));
  // The check compares exactly, so the lower-case spelling doesn't count.
  EXPECT_FALSE(semiraresLookRight({"Lunchboxing", "all the rave"}));
  EXPECT_TRUE(parseSemirares("").empty());
}

// Entries 1 and 11 lie outside the block and are ignored. Within it the first string is a title
// and is dropped: choice 2 keeps two spoilers, choice 5 keeps none but still gets a record. Entry
// 7 has not even a title and gives none. Lines that aren't a list of strings, such as 9 and 10,
// are skipped without ending the run. Quotes are decoded here, unlike in the semirares.
TEST(ChoiceSpoilerParser, ReadsTheOptionsBlockOnly) {
  const Text script =
      "// ==UserScript==\n"
      "var other = {\n"
      "  1:[\"Before the block\",\"x\"],\n"
      "};\n"
      "var advOptions = {\n"
      "\t2:[\"Denim Axes Examined\",\"Gain a rubber axe\",\"Trade for a denim axe\"],\n"
      "\t5:[\"Heart of Darkness\"],\n"
      "\t7:[],\n"
      "\t8:[\"Quoted \\\"axe\\\"\",\"Say \\\"yes\\\"\"],\n"
      "\tnot an entry\n"
      "\t9:[\"unterminated],\n"
      "\t10:[1,2],\n"
      "};\n"
      "\t11:[\"After the block\",\"y\"],\n";
  EXPECT_EQ(showValue(parseChoiceSpoilers(script)),
            "[[(\"choice number\",\"2\"),(\"spoilers\",\"[\\\"Gain a rubber axe\\\",\\\"Trade for a denim axe\\\"]\")],"
            "[(\"choice number\",\"5\"),(\"spoilers\",\"[]\")],"
            "[(\"choice number\",\"8\"),(\"spoilers\",\"[\\\"Say \\\\\\\"yes\\\\\\\"\\\"]\")]]");
}

// Without the opening line a well-formed entry doesn't count.
TEST(ChoiceSpoilerParser, WithoutTheBlockThereAreNoChoices) {
  EXPECT_TRUE(parseChoiceSpoilers("  2:[\"A\",\"b\"],\n").empty());
  // The block runs to the end when it never closes.
  EXPECT_EQ(parseChoiceSpoilers("var advOptions = {\n 3:[\"A\",\"b\"],\n").size(), 1u);
}

// Covers several entries on one line, items with more than one index, a group that also receives
// the worthless items, and a group without items.
const Text kPulverizeScript =
    "// pulverize helper\n"
    "var worthless = eval({\n"
    "  7:1, 8:1,\n"
    "  9:1\n"
    "});\n"
    "var groupList = eval({\n"
    "  100:[0,5], 101:[1],\n"
    "  102:[0], 103:[2,0]\n"
    "});\n"
    "var groupNames = [\"Twinkly\", \"Hot\", \"Worthless\", \"Empty\"];\n";

// Only the first index of an item counts: 103:[2,0] goes to Worthless, the name at index 2, and
// not to Twinkly as well. The worthless items 7, 8 and 9 follow those already in that group. A
// group without items is kept with an empty list.
TEST(PulverizeParser, GroupsItemsByTheirFirstIndexAndAddsWorthlessItems) {
  EXPECT_EQ(showValue(parsePulverizeGroups(kPulverizeScript)),
            "[(\"Twinkly\",[100,102]),(\"Hot\",[101]),(\"Worthless\",[103,7,8,9]),(\"Empty\",[])]");
}

// The group names line must occur exactly once, and each list entry must begin with an index.
// Groups built from less would be wrong without showing it, so the parser throws.
TEST(PulverizeParser, MalformedScriptsFailTheRun) {
  struct Case {
    std::string name;
    Text script;
  };
  // Works on a copy and changes the first occurrence. The searched text must occur in the script,
  // or replace throws out_of_range.
  auto replaced = [](const Text& from, const Text& to) {
    Text script = kPulverizeScript;
    script.replace(script.find(from), from.size(), to);
    return script;
  };
  const std::vector<Case> cases = {
      {"entry without a leading index", replaced("101:[1]", "101:[,1]")},
      {"no group names line", replaced("var groupNames", "var names")},
      {"two group names lines", kPulverizeScript + "var groupNames = [\"Again\"];\n"},
  };
  for (const auto& c : cases) EXPECT_THROW(parsePulverizeGroups(c.script), InternalError) << c.name;
  // The loop has already required that this script throws; this part checks the message. It relies
  // on the malformed entry staying first in the table.
  try {
    parsePulverizeGroups(cases[0].script);
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Error parsing pulverize data");
  }
}

// An opening line discards what was collected so far, which drops the header, the text between
// blocks and the stale line. A closing line ends the block, and its lines are joined without
// breaks. Both tags must fill their line exactly: the indented opening starts nothing, and what
// follows the last closing line is dropped.
TEST(MonsterList, BlocksRunFromTheLastOpeningToEachClosingLine) {
  const std::vector<Text> lines = {"<?xml version=\"1.0\"?>", "<faxbot>", "<monsterdata>", "<name>A</name>",
                                   "</monsterdata>", "between", "<monsterdata>", "stale", "<monsterdata>",
                                   "<x/>", "</monsterdata>", " <monsterdata>", "after", "</faxbot>"};
  EXPECT_EQ(monsterDataBlocks(lines),
            (std::vector<Text>{"<monsterdata><name>A</name></monsterdata>", "<monsterdata><x/></monsterdata>"}));
  // A closing line with no opening before it still ends a block, made of everything collected
  // since the start.
  EXPECT_EQ(monsterDataBlocks({"loose", "</monsterdata>"}), std::vector<Text>{"loose</monsterdata>"});
  EXPECT_TRUE(monsterDataBlocks({"  <monsterdata>", "<name>A</name>", "  </monsterdata>"}).empty());
}

// The record's name comes from actual_name and its description from name, so mixing up the two
// tags would show. The second block has them in reverse order, which must not matter. Entities
// such as &amp; stay undecoded, and an empty tag gives an empty text.
TEST(MonsterList, EachBlockGivesOneRecordWithItsFourFieldsAsTheyStand) {
  const Text feed =
      "<?xml version=\"1.0\"?>\n<faxbot>\n<monsterlist>\n"
      "<monsterdata>\n<name>Blooper &amp; Co</name>\n<actual_name>blooper</actual_name>\n"
      "<command>blooper</command>\n<category>Sea</category>\n</monsterdata>\n"
      "<monsterdata>\n<actual_name>knob goblin</actual_name>\n<name>Knob Goblin</name>\n"
      "<command>kg</command>\n<category></category>\n</monsterdata>\n"
      "</monsterlist>\n</faxbot>\n";
  EXPECT_EQ(showValue(parseMonsterList(feed)),
            "[[(\"name\",\"blooper\"),(\"command\",\"blooper\"),(\"category\",\"Sea\"),"
            "(\"description\",\"Blooper &amp; Co\")],"
            "[(\"name\",\"knob goblin\"),(\"command\",\"kg\"),(\"category\",\"\"),"
            "(\"description\",\"Knob Goblin\")]]");
  // Indented tags make no blocks, and a feed without blocks gives an empty list, not an error.
  EXPECT_EQ(showValue(parseMonsterList("<faxbot>\n  <monsterdata>\n  </monsterdata>\n")), "[]");
}

// The first block has no category, the second has two commands. Neither is skipped or patched up;
// one bad block makes the whole list fail.
TEST(MonsterList, ABlockWithoutExactlyOneOfAFieldFailsTheRun) {
  const Text missing = "<monsterdata>\n<actual_name>a</actual_name>\n<command>a</command>\n<name>A</name>\n</monsterdata>\n";
  const Text doubled =
      "<monsterdata>\n<actual_name>a</actual_name>\n<command>a</command>\n<command>b</command>\n"
      "<category>c</category>\n<name>A</name>\n</monsterdata>\n";
  EXPECT_THROW(parseMonsterList(missing), InternalError);
  EXPECT_THROW(parseMonsterList(doubled), InternalError);
}

// Adds nothing to the scratch directory fixture but a separate name for the file writing tests.
class CacheFileTest : public ScratchDirTest {};

// The folder doesn't exist beforehand, so the writer has to create it. The second text is shorter
// than the first, so leftovers of the old content would show up at the end of the file.
TEST_F(CacheFileTest, WritesThePrintedValueAndALineBreakIntoANewFolder) {
  writeCacheFile("cache/data/semirares", "[\"All The Rave\"]");
  EXPECT_EQ(readFile("cache/data/semirares"), "[\"All The Rave\"]\n");
  writeCacheFile("cache/data/semirares", "[]");
  EXPECT_EQ(readFile("cache/data/semirares"), "[]\n");
  // Nothing is left beside the target or in the working directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("cache/data"), {}), 1);
  // The one entry is the cache folder itself; a temporary file left in the working directory would
  // make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 1);
}

TEST_F(CacheFileTest, TheTemporaryFileLiesInTheTargetsFolder) {
  // A target on another file system than the working directory: a temporary
  // file anywhere but beside the target would make the rename fail and the
  // write fall back to an unsafe one with a console warning.
  const std::filesystem::path other = "/dev/shm";
  struct stat here {}, there {};
  // With both folders on one device a rename would succeed from anywhere, and the test could prove
  // nothing, so it is skipped. The same goes for a system without that folder.
  if (::stat(".", &here) != 0 || ::stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system to write to";
  }
  // The process id keeps test runs at the same time out of each other's folder.
  const std::filesystem::path folder = other / ("qv-cache-" + std::to_string(::getpid()));
  const Text target = (folder / "items").string();
  auto lines = consoleLinesOf([&] { writeCacheFile(target, "[]"); });
  // The content alone would be right after the fallback too; the silent console shows that the
  // rename worked.
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
  EXPECT_EQ(readFile(target), "[]\n");
  // This folder lies outside the scratch directory, so it is removed by hand. The checks above are
  // EXPECTs, which let the test reach this line even when they fail.
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quorvane
