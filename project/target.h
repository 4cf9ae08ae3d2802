// The analysis target of a project: which of its build targets the server
// analyses, and why.
#pragma once

#include <string>
#include <string_view>

namespace project {

struct TargetSelection {
  std::string mode = "auto";
  std::string requested_target;
  std::string source = "project";
  std::string reason;
  std::string evidence_path;
  bool transient = false;  // never stored

  friend bool operator==(const TargetSelection&, const TargetSelection&) = default;
};

// The zuvo analysis target chosen from the setting and the root's own data.
TargetSelection select_zuvo_target(std::string_view root, std::string_view setting);

} // namespace project
