#include "spec/finding.h"

#include "base/sha256.h"
#include "base/text.h"

namespace spec {

namespace {

// Trimmed, each run of blanks and line ends one space.
std::string normalised(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : base::trim(text)) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

void feed(std::string& parts, std::string_view part) {
  parts += std::to_string(part.size());
  parts += ':';
  parts += part;
}

}  // namespace

int lsp_severity(Severity severity) { return static_cast<int>(severity) + 1; }

std::string line_of(std::string_view text, std::int32_t n) {
  if (n < 0) return {};
  std::size_t start = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
  if (start >= text.size() && n > 0) return {};
  std::size_t end = text.find('\n', start);
  std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::string fingerprint_of(const Finding& finding) {
  std::string parts;
  feed(parts, finding.rule);
  feed(parts, finding.location.file);
  feed(parts, normalised(finding.location.text));
  for (const Evidence& item : finding.evidence) {
    feed(parts, item.kind);
    feed(parts, item.location.file);
    feed(parts, normalised(item.location.text));
  }
  return "sha256:" + base::sha256_hex(parts);
}

lsp::json to_json(const Finding& finding) {
  lsp::json evidence = lsp::json::array();
  for (const Evidence& item : finding.evidence) {
    lsp::json entry{{"id", item.id}, {"kind", item.kind}, {"location", to_json(item.location)}};
    if (!item.detail.empty()) entry["detail"] = item.detail;
    evidence.push_back(std::move(entry));
  }
  lsp::json out{{"id", finding.id},
                {"rule", finding.rule},
                {"severity", to_string(finding.severity)},
                {"message", finding.message},
                {"location", to_json(finding.location)},
                {"evidence", std::move(evidence)},
                {"origin", finding.origin},
                {"fix", finding.fix},
                {"fingerprint", finding.fingerprint.empty() ? fingerprint_of(finding) : finding.fingerprint}};
  if (finding.model) {
    out["model"] = lsp::json{
        {"source", finding.model->source}, {"name", finding.model->name}, {"template", finding.model->template_}};
  }
  if (finding.confidence) out["confidence"] = *finding.confidence;
  return out;
}

}  // namespace spec
