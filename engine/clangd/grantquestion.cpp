#include "engine/clangd/grantquestion.h"

#include <algorithm>
#include <format>

#include "base/log.h"
#include "base/path.h"
#include "base/reach.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

namespace {

using nlohmann::json;

// A record of answers is a few folders; anything larger was not written here.
constexpr std::uint64_t RECORD_LIMIT = 1 << 20;
constexpr std::size_t NAMED = 8;

// A folder the question may offer: absolute, in the host's spelling, and
// neither in nor holding a place project input never opens, as spelled or
// with its links resolved.
bool offerable(std::string const& folder) {
  auto const style = base::host_path_style();
  if (!base::is_absolute_path(folder, style) || base::normalize_path(folder, style) != folder) return false;
  bool const fold = base::host_folds_case();
  std::vector<std::string> forms = {folder};
  if (std::string resolved = base::canonical_path(folder); !resolved.empty()) forms.push_back(std::move(resolved));
  for (base::ClosedPlace const& place : base::closed_places()) {
    std::vector<std::string> places = {base::normalize_path(place.path, style)};
    if (std::string resolved = base::canonical_path(place.path); !resolved.empty())
      places.push_back(std::move(resolved));
    for (std::string const& form : forms)
      for (std::string const& closed : places)
        if (base::is_within(form, closed, fold) || base::is_within(closed, form, fold)) return false;
  }
  return true;
}

bool contains(std::vector<std::string> const& list, std::string const& folder) {
  bool const fold = base::host_folds_case();
  return std::ranges::any_of(list, [&](std::string const& one) { return base::same_path(one, folder, fold); });
}

std::optional<std::vector<std::string>> folders_at(json const& record, char const* key) {
  json const* list = record.is_object() && record.contains(key) ? &record.at(key) : nullptr;
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (json const& one : *list) {
    if (!one.is_string() || !offerable(one.get<std::string>())) return std::nullopt;
    out.push_back(one.get<std::string>());
  }
  return out;
}

}  // namespace

void GrantQuestion::load(std::string record) {
  record_ = std::move(record);
  asked_.clear();
  granted_.clear();
  pending_.clear();
  auto text = os::fs::read(os::fs::from_utf8(record_), RECORD_LIMIT);
  if (!text) return;
  json const read = json::parse(*text, nullptr, false);
  auto asked = folders_at(read, "asked");
  auto granted = folders_at(read, "granted");
  bool const sound = asked && granted &&
                     std::ranges::all_of(*granted, [&](std::string const& folder) { return contains(*asked, folder); });
  if (!sound) {
    base::log::warning("{} does not read as the answers of the grant question; they are asked for again", record_);
    return;
  }
  asked_ = std::move(*asked);
  granted_ = std::move(*granted);
}

std::optional<json> GrantQuestion::ask(std::vector<std::string> const& refused, bool editor_asks) {
  if (!editor_asks || !pending_.empty()) return std::nullopt;
  std::vector<std::string> folders;
  for (std::string const& folder : refused)
    if (!contains(asked_, folder) && !contains(folders, folder) && offerable(folder)) folders.push_back(folder);
  if (folders.empty()) return std::nullopt;
  std::string named;
  for (std::size_t i = 0; i < folders.size() && i < NAMED; ++i) named += (i == 0 ? "" : ", ") + folders[i];
  if (folders.size() > NAMED) named += std::format(" and {} more", folders.size() - NAMED);
  bool const one = folders.size() == 1;
  std::string message = std::format(
      "The project's compile commands name {} outside the project, its build trees, its compilers, the package "
      "stores and the system's folders, which clangd may not read: {}. Let clangd read {} for this workspace?",
      one ? "a folder" : std::format("{} folders", folders.size()), named, one ? "it" : "them");
  pending_ = std::move(folders);
  return json{{"type", 3},
              {"message", std::move(message)},
              {"actions", json::array({{{"title", GRANT_ACTION}}, {{"title", "Do not grant"}}})}};
}

std::vector<std::string> GrantQuestion::answered(json const& response) {
  if (pending_.empty()) return {};
  std::vector<std::string> asked = std::move(pending_);
  pending_.clear();
  json const* result = response.is_object() && response.contains("result") ? &response.at("result") : nullptr;
  bool const grant =
      result != nullptr && result->is_object() && result->contains("title") && result->at("title") == GRANT_ACTION;
  for (std::string const& folder : asked) {
    asked_.push_back(folder);
    if (grant) granted_.push_back(folder);
  }
  save_();
  return grant ? asked : std::vector<std::string>();
}

void GrantQuestion::save_() const {
  if (record_.empty()) return;
  json const record = {{"asked", asked_}, {"granted", granted_}};
  if (auto written = os::fs::write_atomic_private(os::fs::from_utf8(record_), record.dump(2) + "\n"); !written)
    base::log::warning("cannot keep the answers of the grant question in {}: {}", record_, written.error().message());
}

}  // namespace engine::clangd
