// The editor's question whether clangd may read the folders a project's
// commands name outside what project input may open (an SDK, a compiler's
// headers outside the probed trees), and the answers kept for the workspace.
//
// The question is the user's grant, not the project's: it is asked only of
// an editor that can show one (window/showMessageRequest), once for each
// folder, and a "Grant" opens exactly the folders it named, as
// marnel.grants would, for this workspace only. A place project input never
// opens (a home, the temporary folder, /root, ...) is never offered: such a
// folder is granted by hand or not at all, so one click cannot hand a
// repository a home's keys.
//
// The answers live in the workspace's cache folder, which clangd may not
// write; the record is still read as one another program could have left:
// every path in it must be absolute and open to a grant, and a granted
// folder must be one it asked about. Session thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine::clangd {

class GrantQuestion {
 public:
  // Reads the answers kept at `record`; a record that is missing, damaged
  // or names a folder it may not grant keeps nothing of itself (the folders
  // are asked about again).
  void load(std::string record);
  // The folders the editor's answers granted for this workspace.
  std::vector<std::string> const& granted() const { return granted_; }

  // The folders clangd is refused now: the parameters of the question to
  // send, when the editor can ask and some of them were never asked about;
  // none otherwise, or while an earlier question waits.
  std::optional<nlohmann::json> ask(std::vector<std::string> const& refused, bool editor_asks);
  // The editor's response to the question that waits: the folders it
  // grants (none for any other answer); the answer is kept either way.
  std::vector<std::string> answered(nlohmann::json const& response);
  bool waiting() const { return !pending_.empty(); }

 private:
  void save_() const;

  std::string record_;
  std::vector<std::string> asked_;
  std::vector<std::string> granted_;
  std::vector<std::string> pending_;
};

// The title of the action that grants.
inline constexpr char const* GRANT_ACTION = "Grant";

}  // namespace engine::clangd
