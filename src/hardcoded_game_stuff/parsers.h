#pragma once
// Turning the downloaded source texts into the six cache files of
// cache/data/, each holding one value in printed form. Scripts read those
// files back with exactly these shapes, so the shapes must not drift.
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "hardcoded_game_stuff/sources.h"
#include "text.h"

namespace quorvane {

using WholeNumber = std::int64_t;
// A record: (name, value) pairs in a fixed order.
using TextPairs = std::vector<std::pair<Text, Text>>;
using ItemEntry = std::pair<WholeNumber, Text>;              // (item number, item name)
using ConsumptionEntry = std::pair<Text, WholeNumber>;       // (lower-case name, amount)
using RecipeEntry = std::pair<Text, TextPairs>;              // (result name, recipe record)
using PulverizeGroup = std::pair<Text, std::vector<WholeNumber>>;  // (group name, item numbers)

// The cache files, relative to the working directory.
inline constexpr const char* dataDirectory = "cache/data";
inline constexpr const char* itemsFile = "cache/data/items";
inline constexpr const char* recipesFile = "cache/data/recipes";
inline constexpr const char* semiraresFile = "cache/data/semirares";
inline constexpr const char* choiceSpoilersFile = "cache/data/choice-spoilers";
inline constexpr const char* pulverizeGroupsFile = "cache/data/pulverize-groups";
inline constexpr const char* monsterListFile = "cache/data/faxbot-monsterlist";

// ---- Line parsers of the tab-separated files ----

// (number, fourth field) of an item line whose first field is a whole number
// and that has at least four fields.
std::optional<ItemEntry> parseItemLine(const TabFields& fields);
// (lower-case first field, number) of a fullness, inebriety or spleen line
// whose second field is a whole number.
std::optional<ConsumptionEntry> parseConsumptionLine(const TabFields& fields);
// A cocktailcrafting or still recipe of a concoctions line; nothing for any
// other method or a still line without exactly one ingredient.
std::optional<RecipeEntry> parseRecipeLine(const TabFields& fields);

// ---- Items ----

// One record per item, in item order: "name", "id", then "fullness",
// "drunkenness" and "spleen" where a table has the item's lower-case name
// (the first entry of a name counts).
std::vector<TextPairs> buildItemRecords(const std::vector<ItemEntry>& items,
                                        const std::vector<ConsumptionEntry>& fullness,
                                        const std::vector<ConsumptionEntry>& inebriety,
                                        const std::vector<ConsumptionEntry>& spleen);
// True when the records name both items that every sound item list has.
bool itemRecordsLookRight(const std::vector<TextPairs>& records);
// The eight console lines that explain why the item file was not written.
std::vector<Text> itemErrorLines(const std::vector<TextPairs>& records);

// ---- The other texts ----

// The semirare encounter names of the other client's main source; a line
// with several entries throws InternalError "Error parsing semirare data".
std::vector<Text> parseSemirares(const Text& source);
// True when the list holds the one semirare every sound list has.
bool semiraresLookRight(const std::vector<Text>& names);
// The choice records of the choice spoiler script; a line with several
// entries throws InternalError "Error parsing choice spoiler data".
std::vector<TextPairs> parseChoiceSpoilers(const Text& script);
// The pulverize groups of the pulverize script; a malformed entry or group
// name line throws.
std::vector<PulverizeGroup> parsePulverizeGroups(const Text& script);
// The monster list lines grouped into one text per <monsterdata> block.
std::vector<Text> monsterDataBlocks(const std::vector<Text>& lines);
// One record per monster block of the feed; a block without exactly one of
// each field throws InternalError.
std::vector<TextPairs> parseMonsterList(const Text& feed);

// Replaces a cache file with the printed value `text` crash-safely, the
// temporary file in the target's own folder (created when missing).
void writeCacheFile(const Text& path, const Text& text);

// Downloads every source, parses it and writes the cache files, in a fixed
// order; throws when a download fails for good or a parse fails with an
// error (files written before keep their new content).
void downloadDataFiles();

}  // namespace quorvane
