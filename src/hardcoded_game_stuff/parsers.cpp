/*
 * Turns downloaded texts into records and writes them to the cache in printed form, with
 * downloadDataFiles driving the whole run. Tab-separated files pass line by line through parsers
 * that return nothing for lines they cannot use, while scripts, source code and the monster feed
 * are searched with regular expressions. Items and semirares must also pass a plausibility check
 * before they replace their file. An exception from a download or parser ends the run, so files
 * later in the order keep their old content.
 */
#include "hardcoded_game_stuff/parsers.h"

#include <algorithm>
#include <filesystem>

#include "hardcoded_game_stuff/data_settings.h"
#include "logging/printed_form.h"
#include "platform/platform.h"
#include "vyr/util.h"
#include "vyr/util_types.h"

namespace quorvane {

namespace {

// Names are compared as table keys only, so ASCII folding is enough: both
// sides of a lookup fold the same way.
Text lowerCase(Text text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Counts matches, not captured groups: the patterns that mark regions have no groups, and a hit
// must still be seen.
bool lineMatches(const Text& regex, const Text& line) {
  return !matchGroups(regex, line).empty();
}

// The lines from the first that matches `start` up to, not including, the
// first line from there on (the start line included) that matches `end`.
std::vector<Text> lineRegion(const std::vector<Text>& lines, const Text& start, const Text& end) {
  auto from = std::find_if(lines.begin(), lines.end(),
                           [&](const Text& line) { return lineMatches(start, line); });
  // When no line matches `start`, `from` is already the end and the region is empty. When only
  // `end` is missing, the region runs through the last line.
  auto to = std::find_if(from, lines.end(), [&](const Text& line) { return lineMatches(end, line); });
  return std::vector<Text>(from, to);
}

// Nothing is put between the lines, so an entry broken across two of them, such as "12:" and
// "[3,4]", becomes "12:[3,4]" and can match as one.
Text joined(const std::vector<Text>& lines) {
  Text text;
  for (const Text& line : lines) text += line;
  return text;
}

std::map<Text, WholeNumber> firstEntries(const std::vector<ConsumptionEntry>& table) {
  std::map<Text, WholeNumber> byName;
  // try_emplace leaves a key that is present alone: of ("ale", 1) followed by ("ale", 3), the 1
  // stays.
  for (const auto& [name, amount] : table) byName.try_emplace(name, amount);
  return byName;
}

void addAmount(TextPairs& record, const char* label, const std::map<Text, WholeNumber>& table,
               const Text& key) {
  auto found = table.find(key);
  // An item the table does not list gets no pair at all, which keeps it distinct from one listed
  // with amount 0.
  if (found != table.end()) record.emplace_back(label, std::to_string(found->second));
}

// The group of the one match of `regex` in `block`.
Text onlyField(const Text& regex, const Text& tag, const Text& block) {
  auto matches = matchGroups(regex, block);
  // A missing tag and a repeated one both stop the parse, but an empty element such as
  // <command></command> is one match and gives an empty text.
  if (matches.size() != 1) {
    throw InternalError("Error parsing monster list data: expected one <" + tag + "> in block " +
                        showText(block));
  }
  return matches[0][0];
}

}  // namespace

std::optional<ItemEntry> parseItemLine(const TabFields& fields) {
  if (fields.size() < 4) return std::nullopt;
  std::optional<WholeNumber> id = maybeRead<WholeNumber>(fields[0]);
  if (!id) return std::nullopt;
  return ItemEntry{*id, fields[3]};
}

std::optional<ConsumptionEntry> parseConsumptionLine(const TabFields& fields) {
  if (fields.size() < 2) return std::nullopt;
  std::optional<WholeNumber> amount = maybeRead<WholeNumber>(fields[1]);
  if (!amount) return std::nullopt;
  // The name is folded here just as buildItemRecords folds its lookup key; if only one side did
  // so, names with capitals would no longer be found.
  return ConsumptionEntry{lowerCase(fields[0]), *amount};
}

std::optional<RecipeEntry> parseRecipeLine(const TabFields& fields) {
  if (fields.size() < 2) return std::nullopt;
  const Text& result = fields[0];
  const Text& method = fields[1];
  // The size check above keeps begin() + 2 within the fields; a line with exactly two fields gives
  // an empty ingredient list.
  std::vector<Text> ingredients(fields.begin() + 2, fields.end());
  if (method == "ACOCK" || method == "MIX" || method == "SCOCK") {
    std::vector<std::pair<WholeNumber, Text>> numbered;
    for (std::size_t i = 0; i < ingredients.size(); ++i) {
      // Ingredients are numbered from 1 in field order, so the fields "Drink", "MIX", "gin",
      // "lime" give the pairs (1, "gin") and (2, "lime"). An empty list is accepted for these
      // methods.
      numbered.emplace_back(static_cast<WholeNumber>(i + 1), ingredients[i]);
    }
    return RecipeEntry{result, {{"type", "cocktailcrafting"}, {"ingredients", showValue(numbered)}}};
  }
  if ((method == "BSTILL" || method == "MSTILL") && ingredients.size() == 1) {
    return RecipeEntry{result, {{"type", "still"}, {"ingredient", showText(ingredients[0])}}};
  }
  return std::nullopt;
}

std::vector<TextPairs> buildItemRecords(const std::vector<ItemEntry>& items,
                                        const std::vector<ConsumptionEntry>& fullness,
                                        const std::vector<ConsumptionEntry>& inebriety,
                                        const std::vector<ConsumptionEntry>& spleen) {
  // The tables become maps once, before the loop, so that each item needs only three lookups
  // instead of three scans.
  const auto fullnessByName = firstEntries(fullness);
  const auto inebrietyByName = firstEntries(inebriety);
  const auto spleenByName = firstEntries(spleen);
  std::vector<TextPairs> records;
  records.reserve(items.size());
  for (const auto& [id, name] : items) {
    TextPairs record{{"name", name}, {"id", std::to_string(id)}};
    // Only the lookup key is folded; the record keeps the name as the item file spells it.
    const Text key = lowerCase(name);
    addAmount(record, "fullness", fullnessByName, key);
    addAmount(record, "drunkenness", inebrietyByName, key);
    addAmount(record, "spleen", spleenByName, key);
    records.push_back(std::move(record));
  }
  return records;
}

bool itemRecordsLookRight(const std::vector<TextPairs>& records) {
  auto has = [&](const Text& wanted) {
    return std::any_of(records.begin(), records.end(), [&](const TextPairs& record) {
      return std::any_of(record.begin(), record.end(), [&](const auto& pair) {
        return pair.first == "name" && pair.second == wanted;
      });
    });
  };
  // Compared with exact case against the "name" pairs, so an empty list fails as well.
  return has("Boris's Helm") && has("Orcish Frat House blueprints");
}

std::vector<Text> itemErrorLines(const std::vector<TextPairs>& records) {
  const Text rule = "  ---   ";
  return {rule,
          "Error parsing item names!",
          rule,
          "  " + std::to_string(records.size()) + " items, data:",
          "      " + showValue(records),
          rule,
          "Error parsing item names!",
          rule};
}

std::vector<Text> parseSemirares(const Text& source) {
  std::vector<Text> names;
  for (const Text& line : splitLines(source)) {
    // A line such as { "All The Rave", SEMIRARE } yields the text between the quotes; lines
    // without such an entry are passed over.
    auto matches = matchGroups("[{] *\"(.*)\", *SEMIRARE *[}]", line);
    if (matches.size() > 1) throw InternalError("Error parsing semirare data");
    if (matches.size() == 1) names.push_back(matches[0][0]);
  }
  return names;
}

bool semiraresLookRight(const std::vector<Text>& names) {
  return std::find(names.begin(), names.end(), "All The Rave") != names.end();
}

std::vector<TextPairs> parseChoiceSpoilers(const Text& script) {
  std::vector<TextPairs> records;
  for (const Text& line : lineRegion(splitLines(script), "var advOptions", "[}];")) {
    auto matches = matchGroups("([0-9]+):(\\[.*\\]),", line);
    if (matches.empty()) continue;
    if (matches.size() > 1) throw InternalError("Error parsing choice spoiler data");
    std::optional<std::vector<Text>> options = maybeRead<std::vector<Text>>(matches[0][1]);
    // A list that cannot be read is skipped, not treated as an error. The test for an empty list
    // also protects the begin() + 1 below; a list holding just the choice's name gives a record
    // with no spoilers.
    if (!options || options->empty()) continue;
    // The first element names the choice itself.
    std::vector<Text> spoilers(options->begin() + 1, options->end());
    records.push_back({{"choice number", matches[0][0]}, {"spoilers", showValue(spoilers)}});
  }
  return records;
}

std::vector<PulverizeGroup> parsePulverizeGroups(const Text& script) {
  const std::vector<Text> lines = splitLines(script);

  std::vector<Text> worthless;
  for (const auto& match : matchGroups("([0-9]+):1", joined(lineRegion(lines, "var worthless", "[}]\\);")))) {
    worthless.push_back(match[0]);
  }

  std::vector<std::pair<WholeNumber, WholeNumber>> entries;  // (item, group index)
  const Text groupText = joined(lineRegion(lines, "var groupList", "[}]\\);"));
  for (const auto& entry : matchGroups("([0-9]+:\\[[0-9,]+\\])", groupText)) {
    // Of an entry such as 5:[2,7] only the item 5 and the first number, 2, are kept; that number
    // is the group index.
    auto parts = matchGroups("([0-9]+):\\[([0-9]+)", entry[0]);
    if (parts.size() != 1) throw InternalError("Error parsing pulverize data");
    entries.emplace_back(read_e<WholeNumber>(parts[0][0]), read_e<WholeNumber>(parts[0][1]));
  }

  std::vector<Text> nameLines;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(nameLines),
               [](const Text& line) { return lineMatches("var groupNames", line); });
  // Group indexes are positions within this one line, so with none or several the entries could
  // not be assigned to names.
  if (nameLines.size() != 1) {
    throw InternalError("Error parsing pulverize group names: expected one \"var groupNames\" line, found " +
                        std::to_string(nameLines.size()));
  }

  std::vector<PulverizeGroup> groups;
  WholeNumber index = 0;
  // Quoted names count from 0: with "A","B" on the line, an entry 5:[1,7] puts item 5 into B. A
  // name without items still gives an empty group, and an entry whose index has no name goes
  // nowhere.
  for (const auto& name : matchGroups("\"([^\"]+)\"", nameLines[0])) {
    std::vector<WholeNumber> items;
    for (const auto& [item, group] : entries) {
      if (group == index) items.push_back(item);
    }
    // Worthless items come from a list of their own and follow those that name this group by
    // index.
    if (name[0] == "Worthless") {
      for (const Text& item : worthless) items.push_back(read_e<WholeNumber>(item));
    }
    groups.emplace_back(name[0], std::move(items));
    ++index;
  }
  return groups;
}

std::vector<Text> monsterDataBlocks(const std::vector<Text>& lines) {
  std::vector<Text> blocks;
  std::vector<Text> gathered;
  for (const Text& line : lines) {
    // The tag must be the whole line; with indentation or a trailing "\r" it is gathered like
    // other text.
    if (line == "<monsterdata>") {
      // Assigning instead of appending discards what was gathered outside a block, such as the
      // lines before the first one.
      gathered = {line};
    } else if (line == "</monsterdata>") {
      gathered.push_back(line);
      blocks.push_back(joined(gathered));
      gathered.clear();
    } else {
      gathered.push_back(line);
    }
  }
  // Lines gathered since the last closing tag are dropped, so a block cut off at the end of the
  // feed yields nothing.
  return blocks;
}

std::vector<TextPairs> parseMonsterList(const Text& feed) {
  std::vector<TextPairs> records;
  for (const Text& block : monsterDataBlocks(splitLines(feed))) {
    // "name" comes from <actual_name> and "description" from <name>. The pattern <name> cannot
    // match inside <actual_name>, because it needs the "<" directly before "name".
    records.push_back({
        {"name", onlyField("<actual_name>([^<]*)</actual_name>", "actual_name", block)},
        {"command", onlyField("<command>([^<]*)</command>", "command", block)},
        {"category", onlyField("<category>([^<]*)</category>", "category", block)},
        {"description", onlyField("<name>([^<]*)</name>", "name", block)},
    });
  }
  return records;
}

void writeCacheFile(const Text& path, const Text& text) {
  // The temporary file lies beside its target so that the rename that
  // replaces the target never crosses file systems.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(folder);
  writeFileSafely(path, folder.string(), text);
}

void downloadDataFiles() {
  // All four tables are fetched before the item file is touched, so a failure in any of them
  // leaves it as it was.
  const auto items = loadTabFile<ItemEntry>("itemdescs.txt", parseItemLine);
  const auto fullness = loadTabFile<ConsumptionEntry>("fullness.txt", parseConsumptionLine);
  const auto inebriety = loadTabFile<ConsumptionEntry>("inebriety.txt", parseConsumptionLine);
  const auto spleen = loadTabFile<ConsumptionEntry>("spleenhit.txt", parseConsumptionLine);

  const auto records = buildItemRecords(items, fullness, inebriety, spleen);
  if (itemRecordsLookRight(records)) {
    writeCacheFile(itemsFile, showValue(records));
  } else {
    // A failed check is printed and the run goes on with the other files; the previous item file
    // stays in place.
    for (const Text& line : itemErrorLines(records)) consoleLine(line);
  }

  writeCacheFile(recipesFile, showValue(loadTabFile<RecipeEntry>("concoctions.txt", parseRecipeLine)));

  const auto semirares =
      parseSemirares(load_data_file(mainSourceAddress(), mirrorAddress("Stobbard.java")));
  if (semiraresLookRight(semirares)) {
    writeCacheFile(semiraresFile, showValue(semirares));
  } else {
    consoleLine("Error parsing semirares!");
  }

  // Download and parse are arguments of the write and so finish before it starts: if either
  // throws, the old file is still there. The same holds for the two writes below.
  writeCacheFile(choiceSpoilersFile,
                 showValue(parseChoiceSpoilers(load_data_file(
                     userScriptAddress() + "/scripts/source/68727.user.js", mirrorAddress("68727.user.js")))));

  writeCacheFile(pulverizeGroupsFile,
                 showValue(parsePulverizeGroups(load_data_file(
                     userScriptAddress() + "/scripts/source/67792.user.js", mirrorAddress("67792.user.js")))));

  writeCacheFile(monsterListFile,
                 showValue(parseMonsterList(load_data_file(monsterListAddress() + "/faxbot/faxbot.xml",
                                                           mirrorAddress("faxbot.xml")))));
}

}  // namespace quorvane
