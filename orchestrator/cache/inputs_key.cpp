// What an engine's answer about a document depends on besides its own text:
// the workspace's profile and engine, the file's compile command and, for
// every module it imports, transitively, the text or stamp of the units that
// provide it. Kept semantic tokens and kept answers read from disk are both
// trusted as current only while this is unchanged.
#include <map>

#include "base/sha256.h"
#include "base/version.h"
#include "orchestrator/workspace_impl.h"
#include "project/scan.h"

namespace orchestrator {

namespace {

constexpr std::size_t MOST_KEY_MODULES = 1024;
constexpr std::size_t MOST_REMEMBERED_INPUTS = 256;

std::string sha256_hex(std::string_view text) {
  base::Sha256 hash;
  hash.update(text);
  return hash.finish();
}

}  // namespace

std::optional<bool> Workspace::Impl::hash_inputs_(base::Sha256& hash, std::string const& path) const {
  auto arguments = compile_arguments_of_(path);
  if (!arguments) return std::nullopt;
  hash.update(std::format("{}\n{}\n", base::VERSION, payload.engine_version));
  hash.update(profile_json({}).dump(-1, ' ', false, json::error_handler_t::replace));
  hash.update("\n");
  hash.update(*arguments);
  hash.update("\n");
  bool resolved = true;
  std::vector<std::pair<std::string, std::string>> work;
  auto add_required = [&](std::string const& importer) {
    if (project::ScanResult const* scan = module_index.scan_of(importer)) {
      for (std::string& name : project::required_names(*scan)) work.emplace_back(importer, std::move(name));
    } else if (importer != path) {
      resolved = false;
    }
  };
  add_required(path);
  std::map<std::string, std::string> modules;
  while (!work.empty()) {
    if (modules.size() >= MOST_KEY_MODULES) {
      resolved = false;
      break;
    }
    auto [importer, name] = std::move(work.back());
    work.pop_back();
    if (modules.contains(name)) continue;
    std::string text;
    auto providers = module_index.providers_for(importer, name);
    for (auto const& unit : providers) {
      if (Document const* open = documents_.find_by_path(unit.file)) {
        text += std::format("{} text {}\n", unit.file, sha256_hex(open->text));
      } else if (auto stamp = os::fs::stamp_of(os::fs::from_utf8(unit.file))) {
        text += std::format("{} {} {}\n", unit.file, stamp->size, stamp->modified);
      } else {
        resolved = false;
      }
      add_required(unit.file);
    }
    if (providers.empty()) {
      if (auto const* external = module_index.external(name)) {
        auto stamp = os::fs::stamp_of(os::fs::from_utf8(external->source));
        if (!stamp) resolved = false;
        text = std::format("{} {} {}\n", external->source, stamp ? stamp->size : 0, stamp ? stamp->modified : 0);
      } else {
        resolved = false;
      }
    }
    modules[name] = std::move(text);
  }
  for (auto const& [name, text] : modules) hash.update(std::format("module {}\n{}", name, text));
  return resolved;
}

std::optional<std::string> Workspace::Impl::tokens_cache_key(Document const& document) const {
  base::Sha256 hash;
  hash.update("marnel-tokens 1\n");
  if (!hash_inputs_(hash, document.path)) return std::nullopt;
  hash.update(sha256_hex(document.text));
  return hash.finish();
}

std::string Workspace::Impl::answer_inputs_(std::string const& path, std::string const& text,
                                           std::optional<std::int64_t> version) const {
  // Asked once per request: the text is hashed and the module stamps read
  // again only when the document's version, a watched file, the module
  // index, the plan or the engine moved. Until the first plan the command
  // comes from the database, whose changes nothing here watches.
  std::uint64_t const generation = answers ? answers->generation() : 0;
  if (auto it = answer_inputs.find(path); version && planned_once && it != answer_inputs.end() &&
                                          it->second.version == *version && it->second.generation == generation &&
                                          it->second.index == module_index.generation() &&
                                          it->second.engine == payload.engine_version) {
    return it->second.digest;
  }
  std::string const text_digest = sha256_hex(text);
  base::Sha256 hash;
  hash.update("marnel-answer-inputs 1\n");
  auto resolved = hash_inputs_(hash, path);
  std::string digest;
  // An import no unit answers for could be anything: nothing proves the
  // answer current then.
  if (resolved && *resolved) {
    hash.update(text_digest);
    digest = hash.finish();
  }
  if (!version) return digest;
  if (answer_inputs.size() >= MOST_REMEMBERED_INPUTS) answer_inputs.clear();
  answer_inputs[path] = RememberedInputs{generation, module_index.generation(), *version, payload.engine_version, digest};
  return digest;
}

}  // namespace orchestrator
