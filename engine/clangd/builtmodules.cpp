#include "engine/clangd/builtmodules.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "engine/clangd/process.h"
#include "lsp/jsonrpc.h"

namespace engine::clangd {

namespace {

using json = lsp::json;

bool real_directory(std::string const& path) {
  std::error_code error;
  auto status = std::filesystem::symlink_status(os::fs::from_utf8(path), error);
  return !error && status.type() == std::filesystem::file_type::directory;
}

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "-" 8 digits "-" 6 digits "-" digits at the end of the text: the length
// of that ending, or 0.
std::size_t version_ending(std::string_view w) {
  std::size_t end = w.size();
  std::size_t i = end;
  while (i > 0 && w[i - 1] >= '0' && w[i - 1] <= '9') --i;
  if (i == end) return 0;
  auto group = [&](std::size_t count) {
    if (i == 0 || w[i - 1] != '-' || i < count + 1) return false;
    --i;
    for (std::size_t k = 0; k < count; ++k) {
      if (i == 0 || w[i - 1] < '0' || w[i - 1] > '9') return false;
      --i;
    }
    return true;
  };
  if (!group(6) || !group(8)) return 0;
  if (i == 0 || w[i - 1] != '-') return 0;
  --i;
  return end - i;
}

}  // namespace

void BuiltModules::load(std::string const& file) {
  if (loaded_) return;
  loaded_ = true;
  auto text = os::fs::read(os::fs::from_utf8(file), 64ull << 20);
  if (!text) return;
  auto parsed = lsp::parse(*text);
  if (!parsed || !parsed->is_object()) return;
  json const* version = lsp::find(*parsed, "version");
  json const* modules = lsp::find(*parsed, "modules");
  if (version == nullptr || !version->is_number_integer() || version->get<std::int64_t>() != 1) return;
  if (modules == nullptr || !modules->is_object()) return;
  std::map<std::string, BuiltModule> read;
  for (auto const& [name, value] : modules->items()) {
    if (!value.is_object()) continue;
    BuiltModule record;
    json const* command = lsp::find(value, "command");
    json const* size = lsp::find(value, "size");
    json const* modified = lsp::find(value, "modified");
    // A member of another type makes the file unusable as a whole.
    if (command != nullptr && !command->is_string()) return;
    if (size != nullptr && !size->is_number_unsigned()) return;
    if (modified != nullptr && !modified->is_number_integer()) return;
    if (command != nullptr) record.command = command->get<std::string>();
    if (size != nullptr && modified != nullptr)
      record.stamp = os::fs::stamp{size->get<std::uint64_t>(), modified->get<std::int64_t>()};
    read.try_emplace(name, std::move(record));
  }
  for (auto& [name, record] : read) records_.try_emplace(name, std::move(record));
}

bool BuiltModules::already_built(std::string_view module, ModuleTables const& tables) const {
  std::set<std::string, std::less<>> visited;
  std::vector<std::string> stack{std::string(module)};
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(name).second) continue;
    auto record = records_.find(name);
    auto command = tables.commands->find(name);
    auto source = tables.sources->find(name);
    if (record == records_.end() || command == tables.commands->end() || source == tables.sources->end()) return false;
    if (record->second.command != command->second) return false;
    std::optional<os::fs::stamp> now = base::file_stamp(source->second);
    if (record->second.stamp.has_value() != now.has_value()) return false;
    if (now && (now->size != record->second.stamp->size || now->modified != record->second.stamp->modified))
      return false;
    if (auto imports = tables.imports->find(name); imports != tables.imports->end())
      for (auto it = imports->second.rbegin(); it != imports->second.rend(); ++it) stack.push_back(*it);
  }
  return true;
}

void BuiltModules::record_closure(std::string_view module, ModuleTables const& tables) {
  std::set<std::string> visited;
  std::deque<std::string> queue{std::string(module)};
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(name).second) continue;
    auto command = tables.commands->find(name);
    auto source = tables.sources->find(name);
    if (command == tables.commands->end() || source == tables.sources->end()) continue;
    BuiltModule record{command->second, base::file_stamp(source->second)};
    auto [it, added] = records_.try_emplace(name, record);
    if (added || !(it->second == record)) {
      it->second = std::move(record);
      dirty_ = true;
    }
    if (auto imports = tables.imports->find(name); imports != tables.imports->end())
      queue.insert(queue.end(), imports->second.begin(), imports->second.end());
  }
  // Bounded: the modules the plan no longer has go first, then the others
  // by name.
  for (auto it = records_.begin(); records_.size() > LIMIT && it != records_.end();)
    it = tables.commands->contains(it->first) ? std::next(it) : records_.erase(it);
  while (records_.size() > LIMIT) records_.erase(std::prev(records_.end()));
}

bool BuiltModules::write(std::string const& file) {
  if (!dirty_) return true;
  json modules = json::object();
  for (auto const& [name, record] : records_) {
    json value = {{"command", record.command}};
    if (record.stamp) {
      value["size"] = record.stamp->size;
      value["modified"] = record.stamp->modified;
    }
    modules[name] = std::move(value);
  }
  json const whole = {{"modules", std::move(modules)}, {"version", 1}};
  // A file a system crash empties only makes its modules unbuilt, which costs a
  // build; waiting for the disk would hold up the session at every plan.
  if (!os::fs::write_atomic(os::fs::from_utf8(file), lsp::dump(whole), os::fs::durability::unflushed)) return false;
  dirty_ = false;
  return true;
}

void BuiltModules::clear() {
  records_.clear();
  loaded_ = false;
  dirty_ = false;
}

std::set<std::string> owned_payload_sources(std::string_view database_directory, bool fold) {
  auto style = base::host_path_style();
  std::set<std::string> out;
  std::string const owned = base::join_path(database_directory, ".cache/clangd/modules/.owned-payload-v1", style);
  for (std::string const& entry : base::children(owned)) {
    if (!base::file_name(entry).starts_with("generation-")) continue;
    // The source is named near the start; a module file of the standard
    // library runs to tens of megabytes, read on the session thread.
    auto ends = os::fs::read_ends(os::fs::from_utf8(base::join_path(entry, "payload.pcm", style)), 65536, 0);
    if (!ends) continue;
    std::string source = pcm_original_source(ends->head);
    if (!source.empty()) out.insert(base::path_key(source, fold));
  }
  return out;
}

std::map<std::string, std::vector<std::string>> clangd_cache_bmis(std::string_view database_directory) {
  auto style = base::host_path_style();
  std::map<std::string, std::vector<std::string>> out;
  for (std::string const& unit : base::children(base::join_path(database_directory, ".cache/clangd/modules", style))) {
    std::string_view const name = base::file_name(unit);
    std::size_t const dash = name.rfind('-');
    if (dash == std::string_view::npos || dash == 0) continue;
    std::vector<std::string>& list = out[std::string(name.substr(0, dash))];
    for (std::string const& build : base::children(unit))
      for (std::string const& file : base::children(build)) {
        if (file.ends_with(".pcm")) {
          list.push_back(file);
        } else if (base::file_name(file).starts_with("producer-chain-v2-")) {
          // A module with prerequisites is kept one level deeper, per chain.
          for (std::string const& kept : base::children(file))
            if (kept.ends_with(".pcm")) list.push_back(kept);
        }
      }
  }
  return out;
}

bool cached_bmi(std::map<std::string, std::vector<std::string>> const& bmis, std::string_view source,
                std::string_view module) {
  auto it = bmis.find(std::string(base::file_name(source)));
  if (it == bmis.end()) return false;
  std::string expected(module);
  std::ranges::replace(expected, ':', '-');
  expected += ".pcm";
  return std::ranges::any_of(it->second, [&](std::string const& path) { return base::file_name(path) == expected; });
}

std::uint64_t directory_bytes(std::string const& directory) {
  if (!real_directory(directory)) return 0;
  std::uint64_t sum = 0;
  std::vector<std::string> stack{directory};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    for (std::string const& child : base::children(dir)) {
      std::error_code error;
      auto status = std::filesystem::symlink_status(os::fs::from_utf8(child), error);
      if (error) continue;
      if (status.type() == std::filesystem::file_type::directory) {
        stack.push_back(child);
      } else if (status.type() == std::filesystem::file_type::regular) {
        if (auto stamp = base::file_stamp(child)) sum += stamp->size;
      }
    }
  }
  return sum;
}

std::string module_of_bmi(std::string_view file) {
  std::string_view r = file;
  if (r.size() >= 4 && r.ends_with(".pcm")) r.remove_suffix(4);
  std::string_view w = r;
  if (std::size_t at = r.rfind(".-"); at != std::string_view::npos) {
    std::string_view tail = r.substr(at + 2);
    if (!tail.empty() && std::ranges::all_of(tail, alnum)) w = r.substr(0, at);
  }
  if (std::size_t ending = version_ending(w); ending != 0) return std::string(w.substr(0, w.size() - ending));
  return std::string(r);
}

bool is_versioned_copy(std::string_view file, std::string_view directory) {
  std::string_view r = file;
  if (r.size() >= 4 && r.ends_with(".pcm")) r.remove_suffix(4);
  std::string const m = module_of_bmi(file);
  if (m == r) return false;
  std::error_code error;
  return std::filesystem::exists(os::fs::from_utf8(base::join_path(directory, m + ".pcm", base::host_path_style())),
                                 error);
}

}  // namespace engine::clangd
