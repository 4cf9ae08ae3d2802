// The change commands: `impact` (what a change does to module interfaces and
// what it can break) and `review` (the rules' findings as JSON, text,
// SARIF, Markdown or LSP diagnostics), over one headless workspace each,
// and the readers they share.
#pragma once

#include "ai/query/view.h"
#include "ai/review/pipeline.h"
#include "zuvolibs/cmdline/cmdline.h"

namespace cli {

// --base (else "HEAD"), the files made absolute, --budget (at least 1,
// 32 when unreadable) and the trimmed --toolchains names.
ai::review::ReviewRequest review_request_of(const cmdline::detail::ParsedArgs& args);
void print_text_impact(const ai::query::json& answer);
void print_text_review(const ai::query::json& answer);
// The review's answer in one of the outside formats; the review document
// for "json" and "text".
ai::query::json review_answer(const ai::review::ReviewResult& result, const ai::query::json& document,
                              std::string_view format, std::string_view root, std::string_view base);

}  // namespace cli
