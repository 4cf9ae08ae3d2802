// Redaction of what a diagnostic bundle or a report carries off this
// machine: what identifies the machine, its user and the user's projects
// (home directories, user and host names, workspace roots when asked) and
// secrets and e-mail addresses become placeholders, counted per rule.
//
// A Redactor is built from an Identity and turns it once into prepared
// lists: path patterns for the workspace roots and home directories in every
// spelling under which they can appear (both separators, percent-encoded,
// the "/private" and "/mnt/<drive>" forms, Windows short names), the user
// and host names, and the placeholders handed to other users' names. Passes
// run in a fixed order (secrets, e-mail addresses, workspace roots, home
// directories, short names, profile directories, user names, host names);
// the residue check asks the same rules what a redacted text still shows.
//
// A redactor is used by one thread at a time: redact and redact_json change
// its counts and user placeholders; residue and hits only read. Different
// redactors share nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lsp/jsonrpc.h"

namespace bundle {

struct Identity {
  std::vector<std::string> home_directories;
  std::vector<std::string> user_names;
  std::vector<std::string> host_names;
  std::vector<std::string> workspace_roots;  // empty unless project paths are hidden
  // Values of this process's environment that redaction hides where they
  // stand as NAME=value (GITHUB_TOKEN=...): hidden wherever they appear.
  std::vector<std::string> secret_values;
};

// One finding of the residue check: the rule whose replacement would still
// apply and the byte offset where its match starts.
struct Residue {
  std::string rule;
  std::uint64_t offset = 0;

  friend bool operator==(Residue const&, Residue const&) = default;
};

class Redactor {
 public:
  explicit Redactor(Identity identity);
  ~Redactor();
  Redactor(Redactor const&) = delete;
  Redactor& operator=(Redactor const&) = delete;

  std::string redact(std::string_view text);
  lsp::json redact_json(lsp::json const& value);
  // At most `limit` findings, in ascending offset order; changes nothing.
  std::vector<Residue> residue(std::string_view text, std::size_t limit) const;
  // The residue of a value redact_json gave, asked of its strings and
  // member names as redact_json redacts them, not of its text; offsets are
  // those of the strings in `text`, the value as written.
  std::vector<Residue> residue_json(lsp::json const& value, std::string_view text, std::size_t limit) const;
  // Rule name to replacements so far; a rule that never matched is absent.
  std::map<std::string, std::uint64_t, std::less<>> const& hits() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The path and its spellings under the "/private" links of /var, /tmp and
// /etc.
std::vector<std::string> spellings_of(std::string_view path);
// At least 4 characters and not one of the common names (admin, root,
// user, build, ...): such a name is replaced wherever it stands as a word.
bool distinctive_name(std::string_view name);
// The beginning of the 8.3 short name Windows makes of a long name
// ("Program Files" gives PROGRA); none for a name that needs no short one.
std::optional<std::string> short_name_prefix(std::string_view name);

// What a server report or an incident carries off this machine, even to
// the editor: secrets are masked by their shape and by their names (the
// whole value of a member whose name names a secret), and the home folder
// is written "~" where it stands as whole path components.
lsp::json redact_outgoing(lsp::json const& value);
std::string redact_outgoing_text(std::string_view text);
// Only the secrets of redact_outgoing: what a report shows even when it is
// asked for unredacted.
lsp::json mask_outgoing_secrets(lsp::json const& value);

}  // namespace bundle
