#include "project/git.h"

#include <algorithm>
#include <format>

#include "base/path.h"
#include "base/text.h"
#include "engine/toolrun.h"
#include "zuvolibs/os/process.h"

namespace project::git {

namespace {

struct Ran {
  std::int32_t code = 0;
  std::string output;
  std::string error;
};

std::expected<Ran, base::Error> run_git(std::string_view directory, std::vector<std::string> arguments) {
  auto program = toolrun::find_program("git");
  if (!program) return base::fail("git-not-found", "git is not on PATH");
  os::process::spawn_options options;
  options.program = os::fs::from_utf8(*program);
  // Never a pager or a credential prompt: the review waits for git alone.
  options.arguments = {"-c", "core.pager=cat", "-C", std::string(directory)};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment.push_back({"GIT_TERMINAL_PROMPT", "0"});
  options.input = os::process::stream_mode::null;
  options.output = os::process::stream_mode::pipe;
  options.error = os::process::stream_mode::pipe;
  os::process::bounds limits;
  limits.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(GIT_TIME_LIMIT);
  auto ran = os::process::run(std::move(options), limits, {});
  if (!ran) return base::fail("git-not-found", std::format("git could not run: {}", ran.error().message()));
  if (ran->timed_out) return base::fail("git-timeout", "git did not finish in 60 seconds");
  return Ran{ran->status.abnormal ? -1 : ran->status.code, std::move(ran->output), std::move(ran->error)};
}

std::string first_line(std::string_view text) {
  text = base::trim(text);
  return std::string(text.substr(0, text.find('\n')));
}

std::string host_path(std::string_view root, std::string_view relative) {
  return base::join_path(root, relative, base::host_path_style());
}

}  // namespace

std::string_view to_string(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::added: return "added";
    case ChangeKind::removed: return "removed";
    case ChangeKind::renamed: return "renamed";
    case ChangeKind::untracked: return "untracked";
    default: return "modified";
  }
}

std::expected<std::string, base::Error> repository_root(std::string_view directory) {
  auto ran = run_git(directory, {"rev-parse", "--show-toplevel"});
  if (!ran) return std::unexpected(ran.error());
  if (ran->code != 0) {
    return base::fail("not-a-repository", std::format("{} is not in a git repository", directory));
  }
  return base::normalize_path(base::trim(ran->output), base::host_path_style());
}

std::expected<std::vector<Change>, base::Error> changes_since(std::string_view directory, std::string_view base) {
  auto root = repository_root(directory);
  if (!root) return std::unexpected(root.error());
  auto diff = run_git(*root, {"diff", "--name-status", "-z", "-M", "--no-ext-diff", "--no-textconv",
                              "--end-of-options", std::string(base), "--"});
  if (!diff) return std::unexpected(diff.error());
  if (diff->code != 0) {
    return base::fail("git-failed", std::format("git diff {} failed: {}", base, first_line(diff->error)));
  }
  std::vector<Change> changes;
  auto fields = base::split(diff->output, '\0');
  for (std::size_t i = 0; i + 1 < fields.size();) {
    std::string_view status = fields[i];
    if (status.empty()) break;
    Change change;
    char letter = status.front();
    if ((letter == 'R' || letter == 'C') && i + 2 < fields.size()) {
      change.kind = ChangeKind::renamed;
      change.previous_path = host_path(*root, fields[i + 1]);
      change.path = host_path(*root, fields[i + 2]);
      i += 3;
    } else {
      change.kind = letter == 'A' ? ChangeKind::added : letter == 'D' ? ChangeKind::removed : ChangeKind::modified;
      change.path = host_path(*root, fields[i + 1]);
      i += 2;
    }
    changes.push_back(std::move(change));
  }
  auto others = run_git(*root, {"ls-files", "--others", "--exclude-standard", "-z"});
  if (!others) return std::unexpected(others.error());
  if (others->code != 0) {
    return base::fail("git-failed", std::format("git diff {} failed: {}", base, first_line(others->error)));
  }
  for (std::string_view name : base::split(others->output, '\0')) {
    if (!name.empty()) changes.push_back(Change{ChangeKind::untracked, host_path(*root, name), {}});
  }
  std::string within = base::normalize_path(directory, base::host_path_style());
  bool fold = base::host_folds_case();
  std::erase_if(changes, [&](const Change& change) { return !base::is_within(change.path, within, fold); });
  std::ranges::sort(changes, {}, &Change::path);
  return changes;
}

std::expected<std::optional<std::string>, base::Error> show(std::string_view root, std::string_view revision,
                                                            std::string_view path) {
  auto relative = base::relative_path(path, root, base::host_path_style());
  if (!relative) return base::fail("outside-repository", std::format("{} is not in the repository", path));
  std::string spec = std::format("{}:{}", revision, base::replace_all(*relative, "\\", "/"));
  auto ran = run_git(root, {"show", "--no-textconv", "--end-of-options", spec});
  if (!ran) return std::unexpected(ran.error());
  if (ran->code != 0) return std::optional<std::string>();
  return std::optional<std::string>(std::move(ran->output));
}

}  // namespace project::git
