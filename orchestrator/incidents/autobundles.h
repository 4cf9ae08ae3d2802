// Automatic bundles: an engine issue the server cannot recover from asks the
// session, once per issue code, for a diagnostic bundle, and the status then
// shows where the bundle was written.
//
// A part of the workspace that owns the request the session installed, the
// codes asked for and the bundles written; used on the session thread only.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "lsp/jsonrpc.h"

namespace orchestrator {

class AutoBundles {
 public:
  static constexpr std::string_view UNRECOVERABLE_ISSUES[] = {
      "engine-crash-loop", "engine-start-failed", "engine-incompatible", "payload-corrupt", "preparation-stalled"};
  static bool unrecoverable(std::string_view code);

  // How the session is asked for a bundle; nothing is asked before it is set.
  void set_request(std::function<void(std::string)> request) { request_ = std::move(request); }
  // An issue with this code is shown: the session is asked for a bundle when
  // the code is unrecoverable, has none yet and was not asked for before.
  void issue_shown(std::string_view code);
  // The session wrote the bundle for code.
  void written(std::string const& code, std::string const& path) { written_[code] = path; }
  // Adds "bundle" to every unrecoverable issue (an array, or an object of
  // issues) whose bundle was written.
  void attach(lsp::json& issues) const;

  std::set<std::string, std::less<>> const& requested() const { return requested_; }

 private:
  std::function<void(std::string)> request_;
  std::set<std::string, std::less<>> requested_;
  std::map<std::string, std::string, std::less<>> written_;
};

}  // namespace orchestrator
