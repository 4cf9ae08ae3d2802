// Redaction of what a diagnostic bundle or a report carries off this machine:
// home directories, user and host names, e-mail addresses and secrets become
// placeholders, and workspace roots too where asked.
#pragma once

#include <cstdint>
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

// Whether a setting, member or macro name looks like it holds a secret, by
// its words: "token", "authToken", "API_KEY", "db.password"; not
// "semanticTokens".
bool secret_name(std::string_view name);
// Every NAME=value whose name looks secret ("token=abc", "-DAPI_KEY=abc",
// "/DPASSWORD=x") keeps its name and loses its value to "<secret>"; `hits`,
// when given, counts them.
std::string mask_secret_assignments(std::string_view text, std::uint64_t* hits = nullptr);

// What a server report or an incident carries off this machine, even to
// the editor: members whose name looks secret are masked, secret
// assignments in texts are masked, and the home folder is written "~".
lsp::json redact_outgoing(lsp::json const& value);
std::string redact_outgoing_text(std::string_view text);

}  // namespace bundle
