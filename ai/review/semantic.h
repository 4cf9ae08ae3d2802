// The module-level difference between two texts of one C++ source: the
// module it declares and its role before and after, the imports added or
// removed, and the exported declarations added, removed or changed. Read
// from the texts alone with the source scanner; no compiler is asked.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lsp/jsonrpc.h"
#include "spec/query.h"

namespace ai::review {

enum class ExportChangeKind : std::int32_t { added = 0, removed = 1, changed = 2 };

std::string_view to_string(ExportChangeKind kind);

struct ExportChange {
  ExportChangeKind change = ExportChangeKind::changed;
  std::string qualifiedName;
  std::string name;
  std::string kind;    // "function", "class", ...
  std::string before;  // the declaration's head in the base text; empty when added
  std::string after;   // in the head text; empty when removed
  std::optional<spec::Location> baseLocation;
  std::optional<spec::Location> headLocation;
};

struct ImportChange {
  bool added = true;  // else removed
  std::string name;   // the full imported name
  bool exported = false;
};

struct UnitDiff {
  std::string file;  // display path
  std::string module_before;
  std::string module_after;
  std::string role_before;  // empty when the text is absent
  std::string role_after;
  bool had_base = false;
  bool has_head = false;
  std::vector<ImportChange> imports;
  std::vector<ExportChange> exports;

  bool interface_changed() const;
};

UnitDiff semantic_diff(std::string file, const std::optional<std::string>& base, const std::optional<std::string>& head);
lsp::json to_json(const UnitDiff& diff);

}  // namespace ai::review
