// Redaction of what a diagnostic bundle or a report carries off this machine:
// home directories, user and host names, e-mail addresses and secrets become
// placeholders, and workspace roots too where asked.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lsp/jsonrpc.h"

namespace bundle {

// Who and where this machine is, as redaction needs it.
struct LocalIdentity {
  std::vector<std::string> homes;
  std::vector<std::string> users;
  std::vector<std::string> hosts;
};

LocalIdentity local_identity();

class Redactor {
 public:
  Redactor(LocalIdentity identity, std::vector<std::string> roots);

  std::string text(std::string_view text);
  lsp::json value(lsp::json const& value);
  // Hits per rule: {"email": n, "home": n, ...}.
  lsp::json hits() const;

 private:
  std::string replace_(std::string text, std::string_view needle, std::string_view placeholder,
                       std::string_view rule);
  lsp::json walk_(lsp::json const& value, bool secret);

  std::vector<std::string> roots_;
  LocalIdentity identity_;
  std::map<std::string, std::uint64_t> hits_;
};

// The workspace roots a server report names.
std::vector<std::string> report_roots(lsp::json const& report);

// The report with roots, homes, user and host names, e-mail addresses and
// secrets replaced by placeholders.
lsp::json redact_report(lsp::json const& report);

}  // namespace bundle
