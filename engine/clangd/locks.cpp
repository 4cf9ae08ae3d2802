#include "engine/clangd/locks.h"

#include <charconv>

#include "base/path.h"
#include "base/text.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/process.h"

namespace engine::clangd {

std::string_view to_string(LockJudgement::Outcome outcome) {
  switch (outcome) {
    case LockJudgement::Outcome::outside: return "outside";
    case LockJudgement::Outcome::own: return "own";
    case LockJudgement::Outcome::held: return "held";
    case LockJudgement::Outcome::missing: return "missing";
    case LockJudgement::Outcome::removed: return "removed";
    case LockJudgement::Outcome::failed: return "failed";
  }
  return "outside";
}

std::optional<std::int64_t> lock_file_owner(std::string_view text) {
  text = base::trim(text);
  std::size_t const space = text.find_last_of(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view const word = text.substr(space + 1);
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), id);
  if (ec != std::errc() || end != word.data() + word.size() || id <= 0) return std::nullopt;
  return id;
}

std::optional<bool> process_alive(std::int64_t id) {
  if (id <= 0) return std::nullopt;
  auto described = os::process::describe(static_cast<std::uint64_t>(id));
  if (described) return !described->ended;
  if (described.error().condition == static_cast<int>(os::condition::not_found)) return false;
  return std::nullopt;  // not allowed to look is not proof of absence
}

LockJudgement remove_stale_module_lock(std::string_view lock, std::string_view lock_directory,
                                       std::optional<std::uint64_t> own_pid,
                                       std::function<std::optional<bool>(std::int64_t)> const& alive) {
  LockJudgement judgement;
  base::PathStyle const style = base::host_path_style();
  bool const fold = base::host_folds_case();
  if (lock_directory.empty() || !base::is_absolute_path(lock, style)) return judgement;
  std::string const path = base::normalize_path(lock, style);
  std::string_view const name = base::file_name(path);
  // The exact parent, so "../" tricks and files deeper down are refused.
  if (!name.ends_with(".lock") || name.size() == 5 ||
      !base::same_path(base::parent_path(path, style), base::normalize_path(lock_directory, style), fold))
    return judgement;
  auto text = os::fs::read(os::fs::from_utf8(path), 4096);
  if (!text) {
    judgement.outcome = text.error().condition == static_cast<int>(os::condition::not_found)
                            ? LockJudgement::Outcome::missing
                            : LockJudgement::Outcome::held;
    return judgement;
  }
  judgement.owner = lock_file_owner(*text);
  if (!judgement.owner) {
    judgement.outcome = LockJudgement::Outcome::held;
    return judgement;
  }
  if (own_pid && static_cast<std::uint64_t>(*judgement.owner) == *own_pid) {
    judgement.outcome = LockJudgement::Outcome::own;
    return judgement;
  }
  if (alive(*judgement.owner) != false) {
    judgement.outcome = LockJudgement::Outcome::held;
    return judgement;
  }
  auto removed = os::fs::remove(os::fs::from_utf8(path));
  judgement.outcome = removed ? LockJudgement::Outcome::removed
                      : removed.error().condition == static_cast<int>(os::condition::not_found)
                          ? LockJudgement::Outcome::missing
                          : LockJudgement::Outcome::failed;
  return judgement;
}

}  // namespace engine::clangd
