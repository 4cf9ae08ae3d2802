// The texts kept from plan to plan give what the plan gives from scratch:
// the same engine database, left-out entries, path keys and command texts,
// through a run of plan changes on one keeper.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/path.h"
#include "engine/clangd/database.h"
#include "engine/clangd/entrytexts.h"
#include "normalize/plan.h"

namespace engine::clangd {
namespace {

// Leaves module_arguments at its default, so only the steps that set it bring it into play.
normalize::EngineEntry entry(std::string file, std::vector<std::string> arguments) {
  normalize::EngineEntry e;
  e.directory = "/w";
  e.file = std::move(file);
  e.arguments = std::move(arguments);
  return e;
}

// Runs one plan through the keeper and compares the result with texts computed afresh. The keeper
// comes in by reference and holds what earlier calls left in it, so a stale text shows up as a
// difference in the step that should have replaced it. A failed ASSERT returns from this helper
// only; the caller's loop goes on to the next step.
void expect_as_from_scratch(EntryTexts& kept, normalize::EnginePlan const& plan, bool fold, std::string const& step) {
  std::vector<EntryText const*> texts = kept.take(plan, fold);
  // take() must give one text per entry, in plan order, even for entries the database leaves out;
  // the loop below indexes both lists with the same i.
  ASSERT_EQ(texts.size(), plan.entries.size()) << step;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i]->key, base::path_key(plan.entries[i].file, fold)) << step << " entry " << i;
    EXPECT_EQ(texts[i]->command, command_text(plan.entries[i].arguments)) << step << " entry " << i;
  }
  DatabaseText const scratch = database_text(plan);
  DatabaseText const derived = database_text(plan, texts);
  EXPECT_EQ(derived.text, scratch.text) << step;
  EXPECT_EQ(derived.left_out, scratch.left_out) << step;
}

TEST(EntryTexts, give_what_each_plan_gives_from_scratch_through_a_run_of_changes) {
  normalize::EnginePlan plan;
  // The quotes and backslashes in the third entry make its command text depend on escaping.
  plan.entries = {entry("/w/a.cpp", {"clang++", "-c", "/w/a.cpp"}), entry("/w/b.cpp", {"clang++", "/w/b.cpp"}),
                  entry("/w/c.cpp", {"clang++", "-DQ=\"x\\\\y\"", "/w/c.cpp"})};
  using Change = std::function<void(normalize::EnginePlan&)>;
  // The steps build on each other, since each one edits the plan the last one left, so their
  // indexes hold only in this order. After d.cpp is added and b.cpp removed the entries are a, c,
  // d: entries[1] is then c.cpp and entries[2] is d.cpp.
  std::vector<std::pair<std::string, Change>> const steps = {
      {"first plan", [](auto&) {}},
      {"the same plan again", [](auto&) {}},
      {"an entry added", [](auto& p) { p.entries.push_back(entry("/w/d.cpp", {"clang++", "/w/d.cpp"})); }},
      {"an entry removed", [](auto& p) { p.entries.erase(p.entries.begin() + 1); }},
      {"a command changed", [](auto& p) { p.entries[0].arguments = {"clang++", "-O2", "-c", "/w/a.cpp"}; }},
      {"module arguments given", [](auto& p) { p.entries[1].module_arguments = {"-fmodule-file=m=/m/m.pcm"}; }},
      {"module arguments changed", [](auto& p) { p.entries[1].module_arguments = {"-fmodule-output=/m/c.pcm"}; }},
      {"a directory changed", [](auto& p) { p.entries[2].directory = "/w/sub"; }},
      {"a line break and non-ASCII in an argument",
       [](auto& p) { p.entries[2].arguments = {"clang++", "-DA=1\n2", "-Dcaf\xc3\xa9", "/w/d.cpp"}; }},
      {"an entry that is not UTF-8", [](auto& p) { p.entries.push_back(entry("/w/bad\xff.cpp", {"clang++"})); }},
      {"its argument not UTF-8 instead",
       [](auto& p) { p.entries.back() = entry("/w/bad.cpp", {"clang++", "-D\xc0\xaf", "/w/bad.cpp"}); }},
      {"two entries of one file",
       [](auto& p) { p.entries.push_back(entry("/w/a.cpp", {"clang++", "-DSECOND", "/w/a.cpp"})); }},
      {"the two swapped", [](auto& p) { std::swap(p.entries.front(), p.entries.back()); }},
      {"an entry without arguments", [](auto& p) { p.entries.push_back(entry("/w/e.cpp", {})); }},
      {"reordered", [](auto& p) { std::ranges::reverse(p.entries); }},
      {"no entries", [](auto& p) { p.entries.clear(); }},
      {"entries again", [](auto& p) { p.entries = {entry("/w/A.cpp", {"clang++", "/w/A.cpp"})}; }},
  };
  // One keeper serves the whole run; a new one per step would have nothing kept to get wrong.
  EntryTexts kept;
  for (auto const& [name, change] : steps) {
    change(plan);
    expect_as_from_scratch(kept, plan, false, name);
  }
  // Keys made without folding are not kept for a host that folds.
  expect_as_from_scratch(kept, plan, true, "folding");
  // The last step left the single entry /w/A.cpp, so front() is valid and a key kept from the
  // unfolded run would still read /w/A.cpp. The literal checks the folding without relying on
  // path_key.
  EXPECT_EQ(kept.take(plan, true).front()->key, "/w/a.cpp");
}

}  // namespace
}  // namespace engine::clangd
