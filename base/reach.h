// What a project's own input may open.
//
// A project's files (its compile commands, response files and flags) are
// written by whoever wrote the repository, so what they name is opened only
// from a list of what is allowed: the project and its build trees, its
// compilers' own folders, the package stores, the system's trees and what
// the user grants. Some places are never opened from project input, even
// inside such a tree when it is one of the system's: the temporary folder,
// the runtime folder, every home directory and what lies above one, /root,
// /var, and the kernel's and the system's configuration folders. A tree that
// is or holds one of those opens nothing.
//
// Paths are judged as spelled and with their links resolved; both must pass.
// The lists are worked out afresh from the environment when a reach is made.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A tree project input may open. A system tree (/usr, /opt) opens nothing
// of a closed place below it, such as a home kept there; any other tree was
// chosen for the project and opens all below it.
struct OpenTree {
  std::string path;
  bool system = false;
};

// A place project input never opens, and what it is ("the home directory").
struct ClosedPlace {
  std::string path;
  std::string what;
};

// The closed places of this host, in the host's spelling; a place need not
// exist.
std::vector<ClosedPlace> closed_places();

// The system's own trees a project's commands may name, outside every home:
// on Linux /usr, /opt, /nix, /gnu and the /lib folders; those that exist.
std::vector<std::string> system_trees();

class ProjectReach {
 public:
  // `outside` says what a path in no tree lies outside of.
  explicit ProjectReach(std::vector<OpenTree> const& trees,
                        std::string outside =
                            "the project, its build trees, its compilers' folders, the package "
                            "stores and the system's folders");

  // Why the path may not be opened from project input, or none.
  std::optional<std::string> refusal(std::string_view path) const;
  // The deepest open tree, as spelled or resolved, that the path lies in as
  // given; empty when none does.
  std::string tree_holding(std::string_view path) const;

 private:
  struct Form {
    std::string path;  // as spelled or resolved
    std::string named;
    std::string what;
    bool system = false;
  };
  std::vector<Form> closed_;
  std::vector<Form> open_;
  std::string outside_;
};

}  // namespace base
