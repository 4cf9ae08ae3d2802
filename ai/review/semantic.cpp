#include "ai/review/semantic.h"

#include <algorithm>
#include <map>

#include "engine/native/exports.h"
#include "project/scan.h"

namespace ai::review {

namespace {

namespace native = engine::native::index;

struct Side {
  std::string module;
  std::string role;
  project::ScanResult scan;
  std::vector<native::ExportedDeclaration> exports;
};

Side side_of(const std::optional<std::string>& text) {
  Side side;
  if (!text) return side;
  side.scan = project::scan_source(*text, false);
  if (side.scan.declaration) {
    const auto& declaration = *side.scan.declaration;
    side.module = declaration.partition.empty() ? declaration.name : declaration.name + ":" + declaration.partition;
  }
  side.role = std::string(spec::to_string(project::role_of(side.scan)));
  for (auto& declaration : native::exported_declarations(*text)) {
    // Namespaces only hold exports; re-exports are import changes.
    if (declaration.kind == native::DeclarationKind::namespace_ || declaration.kind == native::DeclarationKind::reexport)
      continue;
    if (declaration.qualified_name.empty()) continue;
    side.exports.push_back(std::move(declaration));
  }
  return side;
}

spec::Location place(std::string_view text, const std::string& file, const native::ExportedDeclaration& declaration) {
  return spec::location_in(text, file, declaration.range.start, declaration.range.end);
}

}  // namespace

std::string_view to_string(ExportChangeKind kind) {
  switch (kind) {
    case ExportChangeKind::added: return "added";
    case ExportChangeKind::removed: return "removed";
    default: return "changed";
  }
}

bool UnitDiff::interface_changed() const {
  if (module_before != module_after) return true;
  if (!exports.empty()) return true;
  return std::ranges::any_of(imports, &ImportChange::exported);
}

UnitDiff semantic_diff(std::string file, const std::optional<std::string>& base, const std::optional<std::string>& head) {
  UnitDiff diff;
  diff.file = std::move(file);
  diff.had_base = base.has_value();
  diff.has_head = head.has_value();
  Side before = side_of(base);
  Side after = side_of(head);
  diff.module_before = before.module;
  diff.module_after = after.module;
  if (base) diff.role_before = before.role;
  if (head) diff.role_after = after.role;

  // Imports by (name, exported): what one side has more often than the other.
  auto count = [](const Side& side) {
    std::map<std::pair<std::string, bool>, int> counts;
    std::vector<std::pair<std::string, bool>> order;
    for (const auto& import : side.scan.imports) {
      auto key = std::pair{project::imported_name(side.scan, import), import.exported};
      if (counts[key]++ == 0) order.push_back(key);
    }
    return std::pair{counts, order};
  };
  auto [old_counts, old_order] = count(before);
  auto [new_counts, new_order] = count(after);
  for (const auto& key : old_order) {
    if (new_counts[key] < old_counts[key]) diff.imports.push_back(ImportChange{false, key.first, key.second});
  }
  for (const auto& key : new_order) {
    if (old_counts[key] < new_counts[key]) diff.imports.push_back(ImportChange{true, key.first, key.second});
  }

  // Exports: the same head on both sides is no change; left over, one
  // declaration of a name on each side is a change, any other is a removal
  // or an addition.
  std::vector<bool> old_matched(before.exports.size());
  std::vector<bool> new_matched(after.exports.size());
  for (std::size_t i = 0; i < before.exports.size(); ++i) {
    for (std::size_t j = 0; j < after.exports.size(); ++j) {
      if (new_matched[j]) continue;
      if (before.exports[i].qualified_name == after.exports[j].qualified_name &&
          before.exports[i].signature == after.exports[j].signature) {
        old_matched[i] = new_matched[j] = true;
        break;
      }
    }
  }
  auto left = [](const std::vector<native::ExportedDeclaration>& list, const std::vector<bool>& matched,
                 const std::string& name) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (!matched[i] && list[i].qualified_name == name) out.push_back(i);
    return out;
  };
  std::vector<bool> old_done(before.exports.size());
  std::vector<bool> new_done(after.exports.size());
  for (std::size_t i = 0; i < before.exports.size(); ++i) {
    if (old_matched[i] || old_done[i]) continue;
    const auto& declaration = before.exports[i];
    auto olds = left(before.exports, old_matched, declaration.qualified_name);
    auto news = left(after.exports, new_matched, declaration.qualified_name);
    for (std::size_t k : olds) old_done[k] = true;
    if (olds.size() == 1 && news.size() == 1) {
      const auto& now = after.exports[news.front()];
      new_done[news.front()] = true;
      diff.exports.push_back(ExportChange{ExportChangeKind::changed, declaration.qualified_name, declaration.name,
                                          std::string(native::to_string(declaration.kind)), declaration.signature,
                                          now.signature, place(*base, diff.file, declaration),
                                          place(*head, diff.file, now)});
      continue;
    }
    for (std::size_t k : olds) {
      const auto& gone = before.exports[k];
      diff.exports.push_back(ExportChange{ExportChangeKind::removed, gone.qualified_name, gone.name,
                                          std::string(native::to_string(gone.kind)), gone.signature, {},
                                          place(*base, diff.file, gone), std::nullopt});
    }
  }
  for (std::size_t j = 0; j < after.exports.size(); ++j) {
    if (new_matched[j] || new_done[j]) continue;
    const auto& added = after.exports[j];
    diff.exports.push_back(ExportChange{ExportChangeKind::added, added.qualified_name, added.name,
                                        std::string(native::to_string(added.kind)), {}, added.signature, std::nullopt,
                                        place(*head, diff.file, added)});
  }
  return diff;
}

lsp::json to_json(const UnitDiff& diff) {
  lsp::json imports = lsp::json::array();
  for (const ImportChange& import : diff.imports) {
    imports.push_back(
        lsp::json{{"change", import.added ? "added" : "removed"}, {"name", import.name}, {"exported", import.exported}});
  }
  lsp::json exports = lsp::json::array();
  for (const ExportChange& change : diff.exports) {
    lsp::json entry{{"change", to_string(change.change)},
                    {"qualifiedName", change.qualifiedName},
                    {"name", change.name},
                    {"kind", change.kind}};
    if (!change.before.empty()) entry["before"] = change.before;
    if (!change.after.empty()) entry["after"] = change.after;
    if (change.baseLocation) entry["baseLocation"] = spec::to_json(*change.baseLocation);
    if (change.headLocation) entry["headLocation"] = spec::to_json(*change.headLocation);
    exports.push_back(std::move(entry));
  }
  return lsp::json{{"file", diff.file},
                   {"module", lsp::json{{"before", diff.module_before}, {"after", diff.module_after}}},
                   {"role", lsp::json{{"before", diff.role_before}, {"after", diff.role_after}}},
                   {"change", !diff.had_base ? "added" : !diff.has_head ? "removed" : "modified"},
                   {"imports", std::move(imports)},
                   {"exports", std::move(exports)},
                   {"interfaceChanged", diff.interface_changed()}};
}

}  // namespace ai::review
