// What changed between the engine plan clangd works with and the next one:
// sources that entered or left the engine database, sources compiled with
// other arguments (and the first argument that differs), modules whose
// providing file moved, and whether the standard library units follow
// another source now. The engine keeps the difference for its report and
// journals it; this file computes it and its one-line summary. Pure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lsp/jsonrpc.h"

namespace engine::clangd {

struct PlanDiffInput {
  // Path key -> compact argument text, before and after.
  std::map<std::string, std::string> const* old_commands = nullptr;
  std::map<std::string, std::string> const* new_commands = nullptr;
  // Module -> providing file, before and after.
  std::map<std::string, std::string> const* old_sources = nullptr;
  std::map<std::string, std::string> const* new_sources = nullptr;
  std::vector<std::string> restarting_modules;
  std::vector<std::string> restarting_files;
  std::vector<std::string> stand_ins;
  std::size_t entries = 0;
  std::string old_std_follows;
  std::string new_std_follows;
  // Synthetic units live here and are never reported.
  std::string prime_directory;
  std::string stubs_directory;
  bool fold = false;
};

// Null when nothing is reported: the first plan, or no difference.
std::optional<lsp::json> plan_difference(PlanDiffInput const& in);

// "argument {}: {} -> {}" at the first index where the two argument texts
// differ; empty when either is not a JSON array or none differs.
std::string first_difference(std::string_view before, std::string_view after);

// The info line for a difference.
std::string plan_difference_line(lsp::json const& diff, std::string_view root, std::string_view old_std_follows,
                                 std::string_view new_std_follows);

// The first three file names joined by ", ", then " and N more".
std::string name_files(std::vector<std::string> const& paths);

}  // namespace engine::clangd
