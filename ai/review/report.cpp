#include "ai/review/report.h"

#include <algorithm>
#include <format>
#include <map>

#include "ai/review/rules.h"
#include "base/path.h"
#include "base/text.h"
#include "base/uri.h"
#include "base/version.h"

namespace ai::review {

namespace {

using lsp::json;

std::string_view level_of(spec::Severity severity) {
  switch (severity) {
    case spec::Severity::error: return "error";
    case spec::Severity::warning: return "warning";
    case spec::Severity::information:
    case spec::Severity::hint: return "note";
  }
  return "warning";
}

std::string_view severity_name(spec::Severity severity) {
  switch (severity) {
    case spec::Severity::error: return "error";
    case spec::Severity::warning: return "warning";
    case spec::Severity::information: return "information";
    case spec::Severity::hint: return "hint";
  }
  return "warning";
}

std::string fingerprint(spec::Finding const& finding) {
  return finding.fingerprint.empty() ? spec::fingerprint_of(finding) : finding.fingerprint;
}

json physical_location(spec::Location const& location) {
  auto style = base::host_path_style();
  // A finding names its file as the queries show it, "%" and bytes that are
  // no UTF-8 already written %XX: the URI encodes the file's own bytes.
  std::string const file = base::percent_decode(location.file);
  json artifact;
  if (base::is_absolute_path(file, style)) {
    artifact = json{{"uri", base::path_to_uri(file, style)}};
  } else {
    artifact = json{{"uri", base::percent_encode_path(base::replace_all(file, "\\", "/"))}, {"uriBaseId", "%SRCROOT%"}};
  }
  json region{{"startLine", location.line < 1 ? 1 : location.line},
              {"startColumn", location.column < 1 ? 1 : location.column}};
  if (location.end_line) region["endLine"] = *location.end_line;
  if (location.end_column) region["endColumn"] = *location.end_column;
  if (!location.text.empty()) region["snippet"] = json{{"text", location.text}};
  return json{{"artifactLocation", std::move(artifact)}, {"region", std::move(region)}};
}

json lsp_range(spec::Location const& location) {
  json start{{"line", location.line - 1},
             {"character", spec::lsp_position(location.text, 1, location.column).character}};
  json end;
  if (location.end_line && location.end_column) {
    if (*location.end_line == location.line) {
      end = json{{"line", location.line - 1},
                 {"character", spec::lsp_position(location.text, 1, *location.end_column).character}};
    } else {
      end = json{{"line", *location.end_line - 1}, {"character", *location.end_column - 1}};
    }
  } else {
    end = json{{"line", location.line - 1}, {"character", base::utf16_length(location.text)}};
  }
  return json{{"start", std::move(start)}, {"end", std::move(end)}};
}

std::size_t longest_run(std::string_view text, char c) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char d : text) {
    run = d == c ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

std::int64_t count_of(json const& counts, std::string_view name) {
  json const* value = lsp::find(counts, name);
  return value != nullptr && value->is_number_integer() ? value->get<std::int32_t>() : 0;
}

// The run of a review's log, without its results.
json sarif_run(std::string_view root, std::string_view base, json rules) {
  std::string root_uri = base::path_to_uri(root, base::host_path_style());
  if (root_uri.empty() || root_uri.back() != '/') root_uri += '/';
  json driver{{"name", "marnel"},
              {"fullName", "marnel-server review"},
              {"version", base::VERSION},
              {"informationUri", INFORMATION_URI},
              {"rules", std::move(rules)}};
  return json{{"tool", json{{"driver", std::move(driver)}}},
              {"originalUriBaseIds", json{{"%SRCROOT%", json{{"uri", root_uri}}}}},
              {"columnKind", "unicodeCodePoints"},
              {"properties", json{{"base", base}}}};
}

json sarif_log(json run) {
  return json{{"$schema", SARIF_SCHEMA}, {"version", "2.1.0"}, {"runs", json::array({std::move(run)})}};
}

// Control bytes other than white space: no source line has them, a binary
// file's lines do.
bool binary(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v';
  });
}

constexpr std::string_view NOT_SHOWN = "(binary text, not shown)";

json notification(std::string_view id, std::string text) {
  return json{{"level", "error"}, {"message", json{{"text", std::move(text)}}}, {"descriptor", json{{"id", id}}}};
}

// "a.cpp, b.cpp": the first few texts of a list, and how many more.
std::string some_of(json const& list) {
  constexpr std::size_t SHOWN = 10;
  std::string out;
  std::size_t count = 0;
  for (json const& item : list) {
    if (!item.is_string()) continue;
    if (++count > SHOWN) continue;
    out += (out.empty() ? "" : ", ") + item.get<std::string>();
  }
  if (count > SHOWN) out += std::format(" and {} more", count - SHOWN);
  return out;
}

std::size_t texts_in(json const* list) {
  if (list == nullptr || !list->is_array()) return 0;
  return static_cast<std::size_t>(std::ranges::count_if(*list, [](json const& item) { return item.is_string(); }));
}

// One notification for each reason a review is incomplete; none for a
// complete one ("complete" absent counts as complete).
json incompleteness(json const& review) {
  json out = json::array();
  json const* complete = lsp::find(review, "complete");
  if (complete == nullptr || !complete->is_boolean() || complete->get<bool>()) return out;
  json const* unbuilt = lsp::find(review, "unbuilt");
  if (std::size_t n = texts_in(unbuilt); n != 0)
    out.push_back(notification("unbuilt", std::format("{} unit(s) were not built in time: {}", n, some_of(*unbuilt))));
  json const* impact = lsp::find(review, "impact");
  json const* unsearched = impact != nullptr && impact->is_object() ? lsp::find(*impact, "unsearched") : nullptr;
  if (std::size_t n = texts_in(unsearched); n != 0) {
    out.push_back(notification(
        "unsearched", std::format("{} file(s) were not searched for uses of the change: {}", n, some_of(*unsearched))));
  }
  if (json const* failure = lsp::find(review, "toolchainFailure"); failure != nullptr && failure->is_object()) {
    out.push_back(notification(
        "toolchains", std::format("the toolchains were not compared: {}",
                                  lsp::string_at(*failure, "message").value_or(std::string("no reason given")))));
  }
  if (out.empty()) out.push_back(notification("incomplete", "some units were not searched or built"));
  return out;
}

std::string markdown_title(std::string_view base) {
  return std::format("# marnel review against {}\n\n", markdown_text(base));
}

}  // namespace

std::string markdown_text(std::string_view text) {
  // One line: a line break could end the paragraph and let the next line
  // open a block of its own.
  std::string folded;
  bool blank = false;
  for (char c : base::trim(text)) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    if (blank) folded += ' ';
    blank = false;
    folded += c;
  }
  constexpr std::string_view SPECIAL = "\\`*_[]<>&#|~!";
  std::string out;
  for (std::size_t i = 0; i < folded.size(); ++i) {
    char c = folded[i];
    bool escape = SPECIAL.find(c) != std::string_view::npos;
    // At the start of a line these open a list, a thematic break or a
    // setext underline; the first character is at a line's start wherever
    // the text stands first.
    if (i == 0 && (c == '-' || c == '+' || c == '=')) escape = true;
    if ((c == '.' || c == ')') && i > 0 &&
        std::ranges::all_of(folded.substr(0, i), [](char d) { return d >= '0' && d <= '9'; }))
      escape = true;
    if (escape) out += '\\';
    out += c;
  }
  return out;
}

std::string markdown_code(std::string_view text) {
  std::string body;
  for (char c : text) body += c == '\n' || c == '\r' ? ' ' : c;
  std::string ticks(longest_run(body, '`') + 1, '`');
  // A space on each side keeps a backtick at either end from joining the
  // delimiter; CommonMark strips exactly one from each side.
  bool pad =
      !body.empty() && (body.front() == '`' || body.back() == '`' || (body.front() == ' ' && body.back() == ' '));
  return pad ? std::format("{} {} {}", ticks, body, ticks) : std::format("{}{}{}", ticks, body, ticks);
}

std::string markdown_fence(std::string_view text, std::string_view language) {
  std::string fence(std::max<std::size_t>(3, longest_run(text, '`') + 1), '`');
  return std::format("{}{}\n{}\n{}\n", fence, language, text, fence);
}

json to_sarif(std::span<spec::Finding const> findings, std::string_view root, std::string_view base,
              json const& review) {
  std::map<std::string, std::size_t, std::less<>> indices;
  json rules = json::array();
  auto index_of = [&](std::string const& id) {
    if (auto found = indices.find(id); found != indices.end()) return found->second;
    json descriptor{{"id", id}};
    if (Rule const* rule = find_rule(id)) {
      descriptor["name"] = rule->title;
      descriptor["shortDescription"] = json{{"text", rule->title}};
      descriptor["fullDescription"] = json{{"text", rule->description}};
      descriptor["defaultConfiguration"] = json{{"level", level_of(rule->severity)}};
    }
    std::size_t index = rules.size();
    indices.emplace(id, index);
    rules.push_back(std::move(descriptor));
    return index;
  };
  json results = json::array();
  for (spec::Finding const& finding : findings) {
    json properties{{"origin", finding.origin}, {"findingId", finding.id}};
    if (finding.model) {
      properties["model"] = json{
          {"source", finding.model->source}, {"name", finding.model->name}, {"template", finding.model->template_}};
    }
    if (finding.confidence) properties["confidence"] = *finding.confidence;
    json result{{"ruleId", finding.rule},
                {"ruleIndex", index_of(finding.rule)},
                {"level", level_of(finding.severity)},
                {"message", json{{"text", finding.message}}},
                {"locations", json::array({json{{"physicalLocation", physical_location(finding.location)}}})},
                {"partialFingerprints", json{{"marnel/v1", fingerprint(finding)}}},
                {"properties", std::move(properties)}};
    if (!finding.evidence.empty()) {
      json related = json::array();
      for (std::size_t n = 0; n < finding.evidence.size(); ++n) {
        spec::Evidence const& item = finding.evidence[n];
        std::string text = item.detail.empty() ? std::format("{} ({})", item.id, item.kind)
                                               : std::format("{} ({}): {}", item.id, item.kind, item.detail);
        related.push_back(json{{"id", n + 1},
                               {"message", json{{"text", std::move(text)}}},
                               {"physicalLocation", physical_location(item.location)}});
      }
      result["relatedLocations"] = std::move(related);
    }
    results.push_back(std::move(result));
  }
  json run = sarif_run(root, base, std::move(rules));
  run["results"] = std::move(results);
  if (json notifications = incompleteness(review); !notifications.empty()) {
    run["invocations"] =
        json::array({json{{"executionSuccessful", false}, {"toolExecutionNotifications", std::move(notifications)}}});
  }
  return sarif_log(std::move(run));
}

json sarif_failure(std::string_view code, std::string_view message, std::string_view root, std::string_view base,
                   int exit_code) {
  json run = sarif_run(root, base, json::array());
  // No results at all, rather than none found: the review did not run to
  // its end.
  run["invocations"] =
      json::array({json{{"executionSuccessful", false},
                        {"exitCode", exit_code},
                        {"toolExecutionNotifications", json::array({notification(code, std::string(message))})}}});
  return sarif_log(std::move(run));
}

json to_lsp_diagnostic(spec::Finding const& finding, std::function<std::string(std::string_view)> const& uri_of) {
  json diagnostic{{"range", lsp_range(finding.location)},
                  {"severity", spec::lsp_severity(finding.severity)},
                  {"code", finding.rule},
                  {"source", finding.model ? std::format("marnel review \u00b7 {}", finding.model->name)
                                           : std::string("marnel review")},
                  {"message", finding.message},
                  {"data", json{{"fingerprint", fingerprint(finding)}, {"id", finding.id}}}};
  if (!finding.evidence.empty()) {
    json related = json::array();
    for (spec::Evidence const& item : finding.evidence) {
      std::string message = item.detail.empty() ? std::format("{} {}", item.id, item.kind)
                                                : std::format("{} {}: {}", item.id, item.kind, item.detail);
      related.push_back(
          json{{"location", json{{"uri", uri_of(item.location.file)}, {"range", lsp_range(item.location)}}},
               {"message", std::move(message)}});
    }
    diagnostic["relatedInformation"] = std::move(related);
  }
  return diagnostic;
}

std::string to_markdown(std::span<spec::Finding const> findings, std::string_view base, json const& review) {
  std::string out = markdown_title(base);
  json const* counts = lsp::find(review, "counts");
  json none = json::object();
  json const& c = counts != nullptr && counts->is_object() ? *counts : none;
  out += std::format("{} error(s), {} warning(s), {} note(s)", count_of(c, "error"), count_of(c, "warning"),
                     count_of(c, "information"));
  json const* complete = lsp::find(review, "complete");
  if (complete != nullptr && complete->is_boolean() && !complete->get<bool>()) {
    out += "; incomplete: some units were not searched or built";
  }
  out += "\n\n";
  for (spec::Finding const& finding : findings) {
    out += std::format(
        "## {} {} \u2014 {}\n\n{}\n\n{}\n\n", markdown_text(finding.id), severity_name(finding.severity),
        markdown_text(finding.rule), markdown_text(finding.message),
        markdown_code(std::format("{}:{}:{}", finding.location.file, finding.location.line, finding.location.column)));
    if (binary(finding.location.text)) {
      out += std::format("{}\n\n", NOT_SHOWN);
    } else if (!finding.location.text.empty()) {
      out += markdown_fence(finding.location.text, "cpp") + "\n";
    }
    for (spec::Evidence const& item : finding.evidence) {
      out += std::format(
          "- {} ({}) {}: {}{}\n", markdown_text(item.id), markdown_text(item.kind),
          markdown_code(std::format("{}:{}", item.location.file, item.location.line)),
          binary(item.location.text) ? std::string(NOT_SHOWN) : markdown_code(base::trim(item.location.text)),
          item.detail.empty() ? std::string() : " \u2014 " + markdown_text(item.detail));
    }
    out += "\n";
  }
  return out;
}

std::string markdown_failure(std::string_view code, std::string_view message, std::string_view base) {
  return std::format("{}The review failed ({}): {}\n", markdown_title(base), markdown_text(code),
                     markdown_text(message));
}

}  // namespace ai::review
