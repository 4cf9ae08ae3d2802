// What an LSP method is, bound once.
//
// Every trait a method decides anywhere in the server (whether an editor
// waits on it, whether clangd builds the file for it, how long its answer
// may take, whether its answers are kept, what a read-only file gets for
// it, whether the health line reports it, which capability offers it) is one
// column of one row here. A message's method is looked up once where the
// message comes in, and its row travels with it; no layer compares method
// names again.
//
// To add a method: add its enumerator and its row in methods.cpp, in the
// same order. A name without a row is `Method::other`, whose traits are all
// off; names are compared exactly, letter case included.
//
// Everything here is constant and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lsp {

enum class Method : std::uint8_t {
  other = 0,  // a method without a row
  // The session's lifecycle and the editor's notifications.
  initialize,
  initialized,
  shutdown,
  exit,
  cancel_request,
  set_trace,
  progress,
  did_open,
  did_change,
  did_close,
  did_save,
  did_change_watched_files,
  did_change_workspace_folders,
  did_change_configuration,
  execute_command,
  // Requests the engines answer.
  completion,
  completion_resolve,
  signature_help,
  hover,
  definition,
  declaration,
  type_definition,
  implementation,
  document_highlight,
  references,
  rename,
  prepare_rename,
  formatting,
  range_formatting,
  ranges_formatting,
  on_type_formatting,
  code_action,
  code_lens,
  inlay_hint,
  folding_range,
  selection_range,
  document_link,
  document_symbol,
  prepare_call_hierarchy,
  prepare_type_hierarchy,
  workspace_symbol,
  semantic_tokens_full,
  semantic_tokens_full_delta,
  semantic_tokens_range,
  diagnostic,
  // The server's own requests and notification.
  modules_graph,
  modules_cache,
  modules_report,
  modules_contexts,
  modules_module_info,
  modules_set_context,
  modules_status,
  // What clangd tells, and what the server asks of the editor.
  publish_diagnostics,
  clangd_file_status,
  show_message,
  configuration,
  apply_edit,
};

// The kinds of request whose answers are kept and served again; the values
// are those of the answer cache's stored kinds.
enum class KeptKind : std::int32_t {
  completion = 0,
  signature_help = 1,
  hover = 2,
  definition = 3,
  declaration = 4,
  type_definition = 5,
  implementation = 6,
};

// What a request gets while its file is read-only.
enum class ReadOnlyAnswer : std::uint8_t {
  asked,       // it goes on to the engines
  empty_list,  // an edit: answered with no edits
  null,        // answered with nothing
  error,       // refused with the read-only error
};

struct MethodTraits {
  Method id = Method::other;
  std::string_view name;
  // An editor waits on it while typing: a shorter time at clangd, and it
  // delays clangd's background work.
  bool interactive = false;
  // clangd builds the main file for it: it waits while the file is typed.
  bool builds_main_file = false;
  // A formatting request: formatted through an aside copy when clangd does
  // not have the file, and noted when no engine formats it.
  bool formatting = false;
  // How long the request may wait for engines before it is answered with
  // what the workspace has; none: it waits for its engines.
  std::optional<std::chrono::milliseconds> answer_budget;
  // The core engine's recent pace in the file lengthens the budget.
  bool paced = false;
  // Its answers are kept, under this kind and its name in keys and counts.
  std::optional<KeptKind> kept;
  std::string_view kept_name;
  ReadOnlyAnswer read_only = ReadOnlyAnswer::asked;
  // Reported on the health line, in table order.
  bool health_line = false;
  // A request slower than this is journaled.
  std::chrono::milliseconds slow_after{5000};
  // The semantic-token route answers it.
  bool semantic_tokens = false;
  // Its answer lists locations, each once: two engine spellings of one file
  // become the same editor URI.
  bool locations_once = false;
  // The server capability that offers it and the editor's capability, under
  // "textDocument", that says whether the editor takes a registration for
  // it: what an engine offers only after initialize was answered is
  // registered then. Empty for a method no provider names.
  std::string_view provider;
  std::string_view client_capability;
};

MethodTraits const& traits_of(Method method);
// The `other` row for a name without a row.
MethodTraits const& traits_of(std::string_view name);
// Of the message's "method" member; `other` when it has none.
MethodTraits const& traits_of_message(nlohmann::json const& message);
// The row of a kept kind.
MethodTraits const& traits_of(KeptKind kind);
// Every row, in table order.
std::span<MethodTraits const> method_table();

}  // namespace lsp
