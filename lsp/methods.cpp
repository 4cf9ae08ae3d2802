/*
 * Holds one row of traits per method in a table computed at compile time, and answers lookups with
 * references into it. Small helpers each take or make a row, set a few columns and return it by
 * value, so they nest into the full description of a method. A message is looked up through its
 * method name, a name through a hash map built on first use, an enumerator by plain indexing.
 * Those three fall back to the first row, `other`, when nothing matches. Indexing relies on the
 * rows standing in the enum's order, which a static_assert checks.
 */
#include "lsp/methods.h"

#include <array>
#include <string>
#include <unordered_map>

#include "lsp/jsonrpc.h"

namespace lsp {

namespace {

using std::chrono::milliseconds;
using enum Method;

// Columns not set here keep the defaults of MethodTraits: no budget, no kept kind, read-only files
// passed on to the engines, journaled after 5000 ms.
constexpr MethodTraits row(Method id, std::string_view name) {
  MethodTraits traits;
  traits.id = id;
  traits.name = name;
  return traits;
}

// A request the editor waits on, with its budget and, when kept, its kind.
constexpr MethodTraits asked(Method id, std::string_view name, milliseconds budget) {
  MethodTraits traits = row(id, name);
  // Set apart from the budget because one can go without the other: completion_resolve is
  // interactive but has no budget, so it waits for its engines.
  traits.interactive = true;
  traits.answer_budget = budget;
  return traits;
}

// Each kind belongs to one row, since the lookup by KeptKind stops at the first match. The name is
// chosen freely: signature_help is kept as "signature".
constexpr MethodTraits kept(MethodTraits traits, KeptKind kind, std::string_view kind_name) {
  traits.kept = kind;
  traits.kept_name = kind_name;
  return traits;
}

constexpr MethodTraits main_file(Method id, std::string_view name) {
  MethodTraits traits = row(id, name);
  traits.builds_main_file = true;
  return traits;
}

// An edit request in a read-only file is answered with no edits. Rename differs: its row sets an
// error instead.
constexpr MethodTraits formats(Method id, std::string_view name) {
  MethodTraits traits = row(id, name);
  traits.formatting = true;
  traits.read_only = ReadOnlyAnswer::empty_list;
  return traits;
}

// Starts from main_file, so a token request also waits while the file is being typed.
constexpr MethodTraits token_request(Method id, std::string_view name) {
  MethodTraits traits = main_file(id, name);
  traits.semantic_tokens = true;
  return traits;
}

// A row that skips this helper keeps both names empty, which marks a method no provider names;
// ranges_formatting is one.
constexpr MethodTraits offered(MethodTraits traits, std::string_view provider, std::string_view client_capability) {
  traits.provider = provider;
  traits.client_capability = client_capability;
  return traits;
}

// For columns without a helper of their own. The change works on this function's copy, and a
// lambda without captures can run at compile time, which the constexpr table needs.
constexpr MethodTraits with(MethodTraits traits, auto change) {
  change(traits);
  return traits;
}

// Budgets by how long an editor can wait: 1 s for completion and signature help, 2 s for hover and
// highlights, 10 s for definition and the jumps like it.
constexpr milliseconds TYPED{1000};
constexpr milliseconds LOOKED_AT{2000};
constexpr milliseconds JUMPED{10000};

// The position of a row is the value of its enumerator, so a new row goes exactly where its
// enumerator stands. Names are views of string literals and stay valid for the whole run.
constexpr auto TABLE = std::to_array<MethodTraits>({
    row(other, ""),
    row(initialize, "initialize"),
    row(initialized, "initialized"),
    row(shutdown, "shutdown"),
    row(exit, "exit"),
    row(cancel_request, "$/cancelRequest"),
    row(set_trace, "$/setTrace"),
    row(progress, "$/progress"),
    row(did_open, "textDocument/didOpen"),
    row(did_change, "textDocument/didChange"),
    row(did_close, "textDocument/didClose"),
    row(did_save, "textDocument/didSave"),
    row(did_change_watched_files, "workspace/didChangeWatchedFiles"),
    row(did_change_workspace_folders, "workspace/didChangeWorkspaceFolders"),
    row(did_change_configuration, "workspace/didChangeConfiguration"),
    row(execute_command, "workspace/executeCommand"),
    with(kept(asked(completion, "textDocument/completion", TYPED), KeptKind::completion, "completion"),
         [](MethodTraits& t) {
           t.paced = true;
           t.health_line = true;
           // Completion is journaled after 2 s instead of the default 5 s.
           t.slow_after = milliseconds(2000);
         }),
    with(row(completion_resolve, "completionItem/resolve"), [](MethodTraits& t) { t.interactive = true; }),
    with(
        offered(kept(asked(signature_help, "textDocument/signatureHelp", TYPED), KeptKind::signature_help, "signature"),
                "signatureHelpProvider", "signatureHelp"),
        [](MethodTraits& t) { t.paced = true; }),
    with(kept(asked(hover, "textDocument/hover", LOOKED_AT), KeptKind::hover, "hover"),
         [](MethodTraits& t) { t.health_line = true; }),
    with(kept(asked(definition, "textDocument/definition", JUMPED), KeptKind::definition, "definition"),
         [](MethodTraits& t) { t.health_line = true; }),
    offered(kept(asked(declaration, "textDocument/declaration", JUMPED), KeptKind::declaration, "declaration"),
            "declarationProvider", "declaration"),
    offered(kept(asked(type_definition, "textDocument/typeDefinition", JUMPED), KeptKind::type_definition,
                 "typeDefinition"),
            "typeDefinitionProvider", "typeDefinition"),
    offered(
        kept(asked(implementation, "textDocument/implementation", JUMPED), KeptKind::implementation, "implementation"),
        "implementationProvider", "implementation"),
    with(offered(asked(document_highlight, "textDocument/documentHighlight", LOOKED_AT), "documentHighlightProvider",
                 "documentHighlight"),
         [](MethodTraits& t) { t.builds_main_file = true; }),
    with(offered(row(references, "textDocument/references"), "referencesProvider", "references"),
         [](MethodTraits& t) { t.locations_once = true; }),
    with(offered(row(rename, "textDocument/rename"), "renameProvider", "rename"),
         [](MethodTraits& t) { t.read_only = ReadOnlyAnswer::error; }),
    with(row(prepare_rename, "textDocument/prepareRename"),
         [](MethodTraits& t) { t.read_only = ReadOnlyAnswer::null; }),
    offered(formats(Method::formatting, "textDocument/formatting"), "documentFormattingProvider", "formatting"),
    offered(formats(range_formatting, "textDocument/rangeFormatting"), "documentRangeFormattingProvider",
            "rangeFormatting"),
    formats(ranges_formatting, "textDocument/rangesFormatting"),
    offered(formats(on_type_formatting, "textDocument/onTypeFormatting"), "documentOnTypeFormattingProvider",
            "onTypeFormatting"),
    with(offered(main_file(code_action, "textDocument/codeAction"), "codeActionProvider", "codeAction"),
         [](MethodTraits& t) { t.read_only = ReadOnlyAnswer::empty_list; }),
    main_file(code_lens, "textDocument/codeLens"),
    offered(main_file(inlay_hint, "textDocument/inlayHint"), "inlayHintProvider", "inlayHint"),
    offered(main_file(folding_range, "textDocument/foldingRange"), "foldingRangeProvider", "foldingRange"),
    offered(row(selection_range, "textDocument/selectionRange"), "selectionRangeProvider", "selectionRange"),
    offered(main_file(document_link, "textDocument/documentLink"), "documentLinkProvider", "documentLink"),
    main_file(document_symbol, "textDocument/documentSymbol"),
    offered(row(prepare_call_hierarchy, "textDocument/prepareCallHierarchy"), "callHierarchyProvider", "callHierarchy"),
    offered(row(prepare_type_hierarchy, "textDocument/prepareTypeHierarchy"), "typeHierarchyProvider", "typeHierarchy"),
    row(workspace_symbol, "workspace/symbol"),
    token_request(semantic_tokens_full, "textDocument/semanticTokens/full"),
    token_request(semantic_tokens_full_delta, "textDocument/semanticTokens/full/delta"),
    token_request(semantic_tokens_range, "textDocument/semanticTokens/range"),
    row(diagnostic, "textDocument/diagnostic"),
    row(modules_graph, "cxxModules/graph"),
    row(modules_cache, "cxxModules/cache"),
    row(modules_report, "cxxModules/report"),
    row(modules_contexts, "cxxModules/contexts"),
    row(modules_module_info, "cxxModules/moduleInfo"),
    row(modules_set_context, "cxxModules/setContext"),
    row(modules_status, "cxxModules/status"),
    row(publish_diagnostics, "textDocument/publishDiagnostics"),
    row(clangd_file_status, "textDocument/clangd.fileStatus"),
    row(show_message, "window/showMessage"),
    row(configuration, "workspace/configuration"),
    row(apply_edit, "workspace/applyEdit"),
});

constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < TABLE.size(); ++i)
    if (static_cast<std::size_t>(TABLE[i].id) != i) return false;
  // The loop finds a swapped row or a gap, but a table cut short at the end would still match at
  // every index it has. Comparing the last row closes that gap, so an enumerator added after
  // apply_edit takes its place here.
  return TABLE.back().id == apply_edit;
}
static_assert(rows_in_enum_order(), "every Method has its row, in the enum's order");

}  // namespace

MethodTraits const& traits_of(Method method) {
  auto const i = static_cast<std::size_t>(method);
  // A value beyond the table, such as one cast from a number, gets the `other` row instead of
  // reading past the end.
  return i < TABLE.size() ? TABLE[i] : TABLE[0];
}

MethodTraits const& traits_of(std::string_view name) {
  // Built once, by the first call, even when several threads arrive together. Keys and pointers
  // refer to TABLE, which lives as long as the program, so nothing is copied.
  static std::unordered_map<std::string_view, MethodTraits const*> const BY_NAME = [] {
    std::unordered_map<std::string_view, MethodTraits const*> by_name;
    for (MethodTraits const& traits : TABLE)
      if (traits.id != other) by_name.emplace(traits.name, &traits);
    return by_name;
  }();
  auto found = BY_NAME.find(name);
  return found != BY_NAME.end() ? *found->second : TABLE[0];
}

MethodTraits const& traits_of_message(json const& message) {
  json const* method = find(message, "method");
  // The type is checked first because get_ref throws on a value that is not a string.
  if (method == nullptr || !method->is_string()) return TABLE[0];
  return traits_of(std::string_view(method->get_ref<std::string const&>()));
}

// A row without a kind holds an empty optional, which equals no kind, so KeptKind::completion with
// its value 0 is not mistaken for "not kept".
MethodTraits const& traits_of(KeptKind kind) {
  for (MethodTraits const& traits : TABLE)
    if (traits.kept == kind) return traits;
  return TABLE[0];
}

// The span starts with the `other` row and its empty name, so a caller that walks the methods
// meets that one too.
std::span<MethodTraits const> method_table() { return TABLE; }

}  // namespace lsp
