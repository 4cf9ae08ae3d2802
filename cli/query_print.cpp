#include "cli/query_print.h"

#include <algorithm>
#include <format>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/query_run.h"
#include "zuvolibs/os/stdio.h"

namespace cli {

namespace {

using ai::query::json;

json const NOTHING;
json const NO_ITEMS = json::array();

json const& member(json const& value, std::string_view key, json const& fallback = NOTHING) {
  json const* found = lsp::find(value, key);
  return found != nullptr ? *found : fallback;
}

json const& items(json const& value, std::string_view key) {
  json const& found = member(value, key, NO_ITEMS);
  return found.is_array() ? found : NO_ITEMS;
}

std::string text(json const& value, std::string_view key) { return lsp::string_at(value, key).value_or(""); }
std::int64_t number(json const& value, std::string_view key) { return lsp::int_at(value, key).value_or(0); }

bool flag(json const& value, std::string_view key, bool fallback = false) {
  json const& found = member(value, key);
  return found.is_boolean() ? found.get<bool>() : fallback;
}

json const& counts_of(json const& answer) {
  static json const NO_COUNTS = json::object();
  json const& counts = member(answer, "counts", NO_COUNTS);
  return counts.is_object() ? counts : NO_COUNTS;
}

// "  [module]" when the member is there, else nothing.
std::string bracketed(json const& value, std::string_view key) {
  auto module = lsp::string_at(value, key);
  return module ? std::format("  [{}]", *module) : std::string();
}

std::string indented(std::string_view text) { return base::replace_all(text, "\n", "\n  "); }

void line(std::string_view text) { (void)os::stdio::write_output(std::string(text) + "\n"); }

void print_outline_entries(json const& entries, std::size_t depth) {
  if (!entries.is_array()) return;
  for (json const& entry : entries) {
    line(std::format("{}{}:{} {} {}", std::string(2 * depth, ' '), number(entry, "line"), "", text(entry, "kind"),
                     text(entry, "name")));
    if (json const* children = lsp::find(entry, "children")) print_outline_entries(*children, depth + 1);
  }
}

std::string joined_texts(json const& list) {
  std::vector<std::string> parts;
  for (json const& item : list) {
    if (item.is_string()) parts.push_back(item.get<std::string>());
  }
  return base::join(parts, ", ");
}

// The text lines do not show how far a search reached; a search that did
// not reach every file that can see the symbol says so on standard error.
void note_unsearched(json const& answer) {
  json const& scope = member(answer, "scope");
  json const& unsearched = items(scope, "unsearched");
  std::string reason = text(scope, "reason");
  if (unsearched.empty()) {
    // Every file known was searched, yet not every file that can see the
    // symbol is known.
    json const* complete = lsp::find(scope, "complete");
    if (complete != nullptr && complete->is_boolean() && !complete->get<bool>())
      (void)os::stdio::write_error(std::format("note: not every file that can see {} is known: {}\n",
                                               text(member(answer, "symbol"), "qualifiedName"), reason));
    return;
  }
  (void)os::stdio::write_error(std::format("note: {} of the files that can see {} were not searched{}: {}\n",
                                           unsearched.size(), text(member(answer, "symbol"), "qualifiedName"),
                                           reason.empty() ? std::string() : ", because " + reason,
                                           joined_texts(unsearched)));
}

}  // namespace

void print_text_symbols(json const& answer) {
  json const& symbols = items(answer, "symbols");
  for (json const& symbol : symbols) {
    line(std::format("{} {}{}", text(symbol, "kind"), text(symbol, "qualifiedName"), bracketed(symbol, "module")));
    if (auto signature = lsp::string_at(symbol, "signature")) line(std::format("  {}", indented(*signature)));
    if (json const* at = lsp::find(symbol, "declaration")) line(std::format("  declared at {}", location_text(*at)));
    if (json const* at = lsp::find(symbol, "definition")) line(std::format("  defined at  {}", location_text(*at)));
    if (auto documentation = lsp::string_at(symbol, "documentation"))
      line(std::format("  {}", indented(*documentation)));
  }
  if (flag(answer, "truncated")) line(std::format("({} of {} shown)", symbols.size(), number(answer, "total")));
}

void print_text_references(json const& answer) {
  line(std::format("{} references to {}", number(answer, "total"), text(member(answer, "symbol"), "qualifiedName")));
  for (json const& group : items(answer, "groups")) {
    line(std::format("{}{}", text(group, "file"), bracketed(group, "module")));
    for (json const& reference : items(group, "references"))
      line(std::format("  {}:{}  {}", number(reference, "line"), number(reference, "column"),
                       base::trim(text(reference, "text"))));
  }
  note_unsearched(answer);
}

void print_text_calls(json const& answer) {
  line(std::format("{} of {}", text(answer, "direction"), text(member(answer, "symbol"), "qualifiedName")));
  for (json const& call : items(answer, "calls")) {
    json const& symbol = member(call, "symbol");
    json const* definition = lsp::find(symbol, "definition");
    line(std::format("  {} {}  {}", text(symbol, "kind"), text(symbol, "qualifiedName"),
                     definition != nullptr ? location_text(*definition) : std::string()));
    for (json const& site : items(call, "sites"))
      line(std::format("    {}  {}", location_text(site), base::trim(text(site, "text"))));
  }
  note_unsearched(answer);
}

void print_text_outline(json const& answer) {
  line(std::format("{}{}", text(answer, "file"), bracketed(answer, "module")));
  print_outline_entries(items(answer, "symbols"), 1);
}

void print_text_module(json const& answer) {
  if (answer.is_object() && lsp::find(answer, "modules") != nullptr) {
    for (json const& module : items(answer, "modules"))
      line(std::format("{}{}", text(module, "name"), flag(module, "external") ? " (external)" : ""));
    for (json const& edge : items(answer, "imports"))
      line(std::format("  {} -> {}", text(edge, "from"), text(edge, "to")));
    return;
  }
  line(std::format("module {}{}", text(answer, "name"), flag(answer, "external") ? " (external)" : ""));
  for (json const& unit : items(answer, "units"))
    line(std::format("  {} {} {}", text(unit, "role"), text(unit, "name"), text(unit, "file")));
  for (auto [key, label] : {std::pair{"exportedPartitions", "exports"}, std::pair{"imports", "imports"},
                            std::pair{"importedBy", "imported by"}, std::pair{"importingFiles", "imported by files"}}) {
    json const& list = items(answer, key);
    if (!list.empty()) line(std::format("  {}: {}", label, joined_texts(list)));
  }
}

void print_text_diagnostics(json const& answer) {
  for (json const& file : items(answer, "files")) {
    for (json const& diagnostic : items(file, "diagnostics")) {
      auto code = lsp::string_at(diagnostic, "code");
      line(std::format("{}: {}: {}{}", location_text(member(diagnostic, "location")), text(diagnostic, "severity"),
                       text(diagnostic, "message"), code ? std::format(" [{}]", *code) : std::string()));
    }
    if (!flag(file, "complete", true))
      line(std::format("{}: incomplete: {}", text(file, "file"), text(file, "reason")));
  }
  json const& counts = counts_of(answer);
  line(std::format("{} errors, {} warnings ({})", number(counts, "error"), number(counts, "warning"),
                   text(answer, "semanticSource")));
}

int diagnostics_status(json const& answer) {
  if (number(counts_of(answer), "error") >= 1) return EXIT_NEGATIVE;
  json const& files = items(answer, "files");
  bool incomplete = std::ranges::any_of(files, [](json const& file) { return !flag(file, "complete", true); });
  return incomplete ? EXIT_UNABLE : EXIT_OK;
}

void print_text_json(json const& answer) { (void)os::stdio::write_output(json_text(answer)); }

}  // namespace cli
