// A review's findings in the formats other tools read: a SARIF 2.1.0 log
// for code scanning, one LSP diagnostic per finding for editors, and a
// Markdown report for a pull request.
//
// The Markdown report quotes texts it does not control (source lines,
// messages, paths, revisions), so it escapes them: a quoted line sits in a
// fence longer than any run of backticks it holds, inline code uses a
// delimiter longer than any run inside it, and prose has its Markdown and
// HTML punctuation escaped and its line breaks folded, so no quoted text can
// close a block, open a heading or start a list.
//
// A line of text that holds control bytes (a binary file's, or a line cut
// from one) is not quoted: the report says it is not shown.
//
// A review that failed still gets a report in its format: a SARIF log whose
// one run has no results and an invocation that did not succeed, with the
// failure as a tool execution notification, and a Markdown report whose
// title is followed by one line saying why. A review that ran but is
// incomplete (units not built in time, uses not searched, toolchains not
// compared) keeps its results, and its SARIF invocation did not succeed
// either, with a notification for each reason: a code-scanning upload would
// otherwise take what was left unchecked for clean.
//
// Pure: the functions keep the order of findings and evidence, keep no
// state and cannot fail. Any thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lsp/jsonrpc.h"
#include "spec/finding.h"

namespace ai::review {

inline constexpr std::string_view SARIF_SCHEMA =
    "https://docs.oasis-open.org/sarif/sarif/v2.1.0/errata01/os/schemas/sarif-schema-2.1.0.json";
inline constexpr std::string_view INFORMATION_URI = "https://github.com/marnel-lsp/marnel";

// Reads "complete", "unbuilt", "impact"."unsearched" and "toolchainFailure"
// of the review document.
lsp::json to_sarif(std::span<spec::Finding const> findings, std::string_view root, std::string_view base,
                   lsp::json const& review);
lsp::json to_lsp_diagnostic(spec::Finding const& finding, std::function<std::string(std::string_view)> const& uri_of);
// Reads "counts" and "complete" of the review document.
std::string to_markdown(std::span<spec::Finding const> findings, std::string_view base, lsp::json const& review);

// A review that failed with `code` and `message`; `exit_code` is the one the
// command exits with.
lsp::json sarif_failure(std::string_view code, std::string_view message, std::string_view root, std::string_view base,
                        int exit_code);
std::string markdown_failure(std::string_view code, std::string_view message, std::string_view base);

// Markdown pieces, for the report and its tests: prose with its Markdown
// meaning taken away, and code that keeps every byte.
std::string markdown_text(std::string_view text);
std::string markdown_code(std::string_view text);
std::string markdown_fence(std::string_view text, std::string_view language);

}  // namespace ai::review
