// Reading payload.json, resolving the engine, verifying the payload's files
// and choosing semantic kits.
#include "engine/payload.h"

#include <algorithm>
#include <array>
#include <format>

#include "base/home.h"
#include "base/log.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/version.h"
#include "toolchain/discover.h"
#include "tools/toolrun.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace engine {

namespace {

using lsp::json;

constexpr std::int32_t NEWEST_VERSION = 5;
constexpr std::string_view KIT_PACKAGE = "zelk-x-marnel-kit";
constexpr std::string_view RUNTIME_KIT_PACKAGE = "zelk-x-marnel-kit-quarvel";

base::PathStyle style() { return base::host_path_style(); }
std::string join(std::string_view a, std::string_view b) { return base::join_path(a, b, style()); }
std::string_view suffix() { return os::host() == os::platform::windows ? ".exe" : ""; }

std::string text_member(json const& object, std::string_view key, std::string fallback = {}) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_string()) throw std::invalid_argument(std::format("\"{}\" is not a string", key));
  return it->get<std::string>();
}

// The file itself is asked first: the folder of a clangd found on the search
// path holds a thousand programs, and listing it cost every start that asks
// the engine its version. Only where names fold case does the listing
// confirm the spelling.
bool regular_file(std::string_view path) {
  auto kind = os::fs::detail::kind_of(os::fs::from_utf8(path));
  if (!kind || *kind != os::fs::kind::file) return false;
  if (!base::host_folds_case()) return true;
  auto status = os::fs::list(os::fs::from_utf8(base::parent_path(path, style())));
  if (!status) return false;
  std::string_view name = base::file_name(path);
  return std::ranges::any_of(*status,
                             [&](os::fs::entry const& e) { return e.name == name && e.target == os::fs::kind::file; });
}

// Where a path the manifest names lies: inside the payload folder, or no
// value when it is absolute or its ".." steps climb out of the folder. The
// server starts and trusts what the payload names, so the manifest may not
// point it at a program elsewhere on the machine.
std::optional<std::string> inside_payload(std::string_view payload, std::string_view written) {
  if (written.empty() || base::is_absolute_path(written, style())) return std::nullopt;
  std::string joined = join(payload, written);
  bool const fold = base::host_folds_case();
  if (!base::is_within(joined, payload, fold) || base::same_path(joined, payload, fold)) return std::nullopt;
  return joined;
}

bool directory_exists(std::string_view path) {
  return !path.empty() && os::fs::list(os::fs::from_utf8(path)).has_value();
}

void read_engine(json const* engine, PayloadEntry& entry) {
  if (engine == nullptr) return;
  entry.clangd_path = text_member(*engine, "path");
  entry.clangd_runner = text_member(*engine, "runner");
  entry.clangd_version = text_member(*engine, "version");
  if (auto it = engine->find("identity"); it != engine->end()) entry.clangd_identity = *it;
}

json const* engine_object(json const& holder) {
  if (json const* engines = object_member(holder, "engines")) return object_member(*engines, "clangd");
  return nullptr;
}

// The file is fed to the hasher block by block as it is read: the engine is
// tens of megabytes, and reading it whole first cost more than hashing it.
std::string hash_file(std::string_view path, bool& opened) {
  base::Sha256 hasher;
  constexpr std::uint64_t BLOCK = 65536;
  auto read =
      os::fs::read_blocks(os::fs::from_utf8(path), BLOCK, [&](std::string_view bytes) { hasher.update(bytes); });
  opened = read.has_value();
  if (!opened) return {};
  return hasher.finish();
}

struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changed = 0;
};

Identity identity_of(std::string_view path) {
  Identity out;
  if (auto id = os::fs::identity_of(os::fs::from_utf8(path))) {
    out.device = id->volume;
    out.inode = id->file_id;
  }
  out.changed = os::fs::change_time(os::fs::from_utf8(path)).value_or(0);
  return out;
}

// A record still describes the file when nothing about it changed since.
bool still_describes(IntegrityCacheEntry const& entry, os::fs::stamp const& stamp, Identity const& identity) {
  return entry.size == stamp.size && entry.modified == stamp.modified && entry.device == identity.device &&
         entry.inode == identity.inode && entry.changed == identity.changed;
}

std::map<std::string, IntegrityCacheEntry> read_cache(std::string_view file) {
  std::map<std::string, IntegrityCacheEntry> cache;
  auto text = os::fs::read(os::fs::from_utf8(file));
  if (!text) return cache;
  json value = json::parse(*text, nullptr, false, false);
  if (!value.is_object()) return cache;
  for (auto const& [path, item] : value.items()) {
    if (!item.is_object()) continue;
    IntegrityCacheEntry entry;
    try {
      entry.size = item.value("size", std::uint64_t{0});
      entry.modified = item.value("modified", std::int64_t{0});
      entry.sha256 = item.value("sha256", std::string());
      entry.device = item.value("device", std::uint64_t{0});
      entry.inode = item.value("inode", std::uint64_t{0});
      entry.changed = item.value("changed", std::int64_t{0});
      entry.version = item.value("version", std::string());
    } catch (json::exception const&) {
      continue;  // a member of another type: the record is passed over
    }
    cache[path] = std::move(entry);
  }
  return cache;
}

void write_cache(std::string_view file, std::map<std::string, IntegrityCacheEntry> const& cache) {
  json out = json::object();
  for (auto const& [path, entry] : cache) {
    out[path] = {{"changed", entry.changed},   {"device", entry.device}, {"inode", entry.inode},
                 {"modified", entry.modified}, {"sha256", entry.sha256}, {"size", entry.size}};
    if (!entry.version.empty()) out[path]["version"] = entry.version;
  }
  // A path that is not UTF-8 is left out: a missing record only costs a digest.
  std::string text = out.dump(-1, ' ', false, json::error_handler_t::ignore);
  (void)os::fs::write_atomic(os::fs::from_utf8(file), text, os::fs::durability::unflushed);
}

void sanitise(std::string& name) {
  for (char& c : name)
    if (!base::is_letter_ascii(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') c = '-';
}

// The first kit (in order) that serves the name, specialised when a variant does.
std::optional<spec::Kit> serving(std::vector<spec::Kit> const& kits, std::string_view name) {
  for (spec::Kit const& kit : kits) {
    if (kit.variants.empty() && kit_target_name(kit.target) == name) return kit;
    if (auto variant = spec::kit_variant(kit, name)) return variant;
  }
  return std::nullopt;
}

}  // namespace

// ---- The manifest ----

std::string host_platform_key() {
  switch (os::host()) {
    case os::platform::windows: return "win32-x64";
    case os::platform::macos: return "darwin-x64";
    default: return "linux-x64";
  }
}

json const* object_member(json const& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_object()) return nullptr;
  return &*it;
}

PayloadFiles read_files(json const& value) {
  PayloadFiles files;
  json const* list = object_member(value, "files");
  if (list == nullptr) return files;
  for (auto const& [name, item] : list->items()) {
    if (!item.is_object()) continue;
    PayloadFileIntegrity integrity;
    if (auto size = item.find("size"); size != item.end()) {
      if (!size->is_number_unsigned()) throw std::invalid_argument("a file's \"size\" is not an unsigned integer");
      integrity.size = size->get<std::uint64_t>();
    }
    integrity.sha256 = text_member(item, "sha256");
    if (integrity.sha256.empty()) continue;
    files[name] = std::move(integrity);
  }
  return files;
}

std::expected<PayloadManifest, base::Error> read_payload_manifest(std::string_view text) {
  json value = json::parse(text, nullptr, false, false);
  // Cut short or damaged: said as such, not as a manifest of another shape.
  if (value.is_discarded()) return base::fail("payload-manifest", "payload.json does not parse as JSON");
  if (!value.is_object()) return base::fail("payload-manifest", "payload.json is not a JSON object");
  try {
    PayloadManifest manifest;
    if (auto version = value.find("payload-version"); version != value.end()) {
      if (!version->is_number_integer()) throw std::invalid_argument("\"payload-version\" is not an integer");
      std::int64_t read = version->get<std::int64_t>();
      if (read < 1 || read > NEWEST_VERSION)
        return base::fail("payload-manifest", std::format("payload-version {} is not one this server reads (1 to {})",
                                                          read, NEWEST_VERSION));
      manifest.version = static_cast<std::int32_t>(read);
    } else {
      return base::fail("payload-manifest",
                        std::format("payload-version {} is not one this server reads (1 to {})", 0, NEWEST_VERSION));
    }
    json const* server = object_member(value, "server");
    if (server != nullptr) manifest.server_path = text_member(*server, "path");
    if (json const* kit = object_member(value, "kit")) manifest.kit_path = text_member(*kit, "path", "kit");
    PayloadFiles top = read_files(value);

    if (manifest.version == 5) {
      manifest.files = std::move(top);
      json const* platforms = object_member(value, "platforms");
      if (platforms == nullptr) return base::fail("payload-manifest", "payload.json (version 5) has no platforms");
      for (auto const& [key, platform] : platforms->items()) {
        if (!platform.is_object())
          return base::fail("payload-manifest", std::format("platforms.{} is not an object", key));
        PayloadEntry entry;
        entry.platform = key;
        entry.runner = text_member(platform, "runner");
        read_engine(engine_object(platform), entry);
        entry.files = read_files(platform);
        manifest.entries.push_back(std::move(entry));
      }
    } else {
      PayloadEntry entry;
      entry.platform = text_member(value, "platform");
      if (entry.platform.empty()) entry.platform = host_platform_key();
      if (server != nullptr) entry.runner = text_member(*server, "runner");
      json const* engine = engine_object(value);
      if (engine == nullptr) engine = object_member(value, "clangd");
      read_engine(engine, entry);
      entry.files = std::move(top);
      manifest.entries.push_back(std::move(entry));
    }
    return manifest;
  } catch (std::exception const& e) {
    return base::fail("payload-manifest", std::format("payload.json is malformed: {}", e.what()));
  }
}

std::expected<PayloadEntry, std::string> payload_entry(PayloadManifest const& manifest, std::string_view platform) {
  for (PayloadEntry const& entry : manifest.entries)
    if (entry.platform == platform) return entry;
  std::vector<std::string> keys;
  for (PayloadEntry const& entry : manifest.entries) keys.push_back(entry.platform);
  return std::unexpected(
      std::format("this payload carries no engine for {}, the platform this server runs on; it carries {}", platform,
                  keys.empty() ? std::string("none") : base::join(keys, ", ")));
}

// ---- Resolution ----

std::string absolute(std::string_view path) {
  if (path.empty() || base::is_absolute_path(path, style()))
    return path.empty() ? std::string() : base::normalize_path(path, style());
  return join(base::current_directory(), path);
}

std::string parse_clangd_version(std::string_view text) {
  constexpr std::string_view PHRASE = "clangd version ";
  for (std::string_view line : base::split_lines(text)) {
    if (line.size() < PHRASE.size()) continue;
    std::size_t at = line.find(PHRASE);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + PHRASE.size());
    return std::string(rest.substr(0, rest.find_first_of(" \t\r")));
  }
  return {};
}

EngineCommand engine_command(std::string_view engine, std::string_view runner) {
  if (!runner.empty()) return {std::string(runner), {std::string(engine)}};
  return {std::string(engine), {}};
}

std::string engine_series(std::string_view program) {
  auto digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 3 && text.find_first_not_of("0123456789") == std::string_view::npos &&
           text.front() != '0';
  };
  std::string normal = base::normalize_path(program, style());
  std::string_view name = base::file_name(normal);
  if (os::host() == os::platform::windows && name.size() > 4 &&
      base::to_lower_ascii(name.substr(name.size() - 4)) == ".exe")
    name.remove_suffix(4);
  if (name.starts_with("clangd-") && digits(name.substr(7))) return std::string(name.substr(7));
  if (name != "clangd") return {};
  std::string bin = base::parent_path(normal, style());
  if (base::file_name(bin) != "bin") return {};
  // file_name views its argument: the parent is kept for as long as the view.
  std::string const parent = base::parent_path(bin, style());
  std::string_view llvm = base::file_name(parent);
  if (llvm.starts_with("llvm-") && digits(llvm.substr(5))) return std::string(llvm.substr(5));
  return {};
}

std::string ask_engine_version(PayloadPaths const& paths) {
  if (paths.clangd.empty() || !regular_file(paths.clangd)) return {};
  EngineCommand command = engine_command(paths.clangd, paths.runner);
  toolrun::Request probe;
  probe.program = command.program;
  probe.arguments = command.arguments;
  probe.arguments.push_back("--version");
  probe.purpose = "engine-version";
  probe.network_use = toolrun::NetworkUse::offline;
  probe.bounds.time_limit = std::chrono::milliseconds(20000);
  probe.bounds.grace = std::chrono::milliseconds(2000);
  probe.bounds.drain = std::chrono::milliseconds(1000);
  probe.bounds.output_limit = 268435456;
  probe.bounds.error_limit = 1048576;
  if (auto ran = toolrun::run(probe); ran && !ran->timed_out) return parse_clangd_version(ran->output + ran->error);
  return {};
}

PayloadPaths resolve_payload(PayloadRequest const& request) {
  PayloadPaths paths;
  paths.platform = host_platform_key();

  std::string directory = request.payload;
  if (directory.empty()) {
    std::vector<std::string> arguments = os::env::arguments();
    std::string self = arguments.empty() ? std::string() : arguments.front();
    if (!self.empty() && !base::is_absolute_path(self, style())) {
      if (self.find_first_of("/\\") == std::string::npos)
        self = toolrun::find_program(self).value_or("");
      else
        self = join(base::current_directory(), self);
    }
    if (!self.empty()) {
      std::string above = base::parent_path(base::parent_path(base::normalize_path(self, style()), style()), style());
      if (regular_file(join(above, "payload.json"))) directory = above;
    }
  }

  std::string payload_kit;
  if (!directory.empty()) {
    paths.payload = absolute(directory);
    std::optional<PayloadManifest> manifest;
    // A payload without a manifest is laid out by default; one whose
    // manifest cannot be read or is refused (truncated, say) is damaged: its
    // files cannot be checked, so none of them, nor an engine from the
    // search path, stands in.
    std::filesystem::path const manifest_file = os::fs::from_utf8(join(paths.payload, "payload.json"));
    auto const manifest_kind = os::fs::detail::kind_of(manifest_file);
    bool const has_manifest = !manifest_kind || *manifest_kind != os::fs::kind::none;
    if (has_manifest) {
      if (auto text = os::fs::read(manifest_file); !text)
        paths.problem = std::format("payload.json cannot be read: {}", text.error().message());
      else if (auto read = read_payload_manifest(*text); !read)
        paths.problem = read.error().message;
      else
        manifest = std::move(*read);
    }
    bool default_layout = !has_manifest || manifest.has_value();
    std::string engine_path_as_written;
    if (manifest) {
      for (PayloadEntry const& entry : manifest->entries) paths.platforms.push_back(entry.platform);
      payload_kit = join(paths.payload, manifest->kit_path);
      paths.files = manifest->files;
      auto entry = payload_entry(*manifest, paths.platform);
      if (!entry) {
        paths.problem = entry.error();
        default_layout = false;
      } else {
        if (!entry->clangd_path.empty()) {
          auto image = inside_payload(paths.payload, entry->clangd_path);
          auto runner = entry->clangd_runner.empty() ? std::optional<std::string>(std::string())
                                                     : inside_payload(paths.payload, entry->clangd_runner);
          if (image && runner) {
            paths.clangd = *image;
            paths.runner = *runner;
            paths.clangd_version = entry->clangd_version;
          } else {
            paths.problem = std::format("payload.json names {} {}, outside the payload",
                                        image ? "the engine's runner" : "the engine",
                                        image ? entry->clangd_runner : entry->clangd_path);
          }
          engine_path_as_written = entry->clangd_path;
          default_layout = false;
        }
        for (auto const& [name, integrity] : entry->files) paths.files.emplace(name, integrity);
        if (manifest->version >= 4) {
          auto identity = base::decode_engine_identity(entry->clangd_identity);
          if (identity)
            paths.identity = std::move(*identity);
          else if (paths.problem.empty())  // a path outside the payload says more
            paths.problem = identity.error().message;
        }
      }
    }
    if (default_layout && paths.clangd.empty()) {
      for (std::string candidate : {std::format("clangd/{}/bin/clangd{}", paths.platform, suffix()),
                                    std::format("clangd/bin/clangd{}", suffix())}) {
        std::string path = join(paths.payload, candidate);
        if (regular_file(path)) {
          paths.clangd = path;
          break;
        }
      }
    }
    if (payload_kit.empty()) payload_kit = join(paths.payload, "kit");
    if (paths.identity) {
      std::string listed =
          engine_path_as_written.empty() ? std::format("clangd/bin/clangd{}", suffix()) : engine_path_as_written;
      auto found = paths.files.find(listed);
      std::string digest = found == paths.files.end() ? std::string() : found->second.sha256;
      std::string expected = paths.runner.empty() ? paths.platform : std::string("quarvel");
      if (auto difference = base::engine_identity_problem(*paths.identity, paths.clangd_version, expected, digest)) {
        // Whoever writes payload.json by hand needs the values this server
        // compares with, not only that one of them differs.
        base::EngineIdentity const& id = *paths.identity;
        if (id.engine_version != paths.clangd_version || id.platform != expected)
          *difference +=
              std::format(" (the identity says version \"{}\" and platform \"{}\"; expected \"{}\" and \"{}\"{})",
                          id.engine_version, id.platform, paths.clangd_version, expected,
                          paths.runner.empty() ? "" : ", as for an engine image that a runner starts");
        if (paths.problem.empty()) paths.problem = *difference;
      }
    }
  }

  if (!paths.clangd.empty()) paths.clangd_from = ClangdFrom::payload;
  if (!request.clangd.empty()) {
    // A bare program name, as in "clangd-22", is looked up on the search path.
    bool bare = request.clangd.find_first_of("/\\") == std::string::npos;
    auto found = bare ? toolrun::find_program(request.clangd) : std::nullopt;
    paths.clangd = found ? *found : absolute(request.clangd);
    paths.runner.clear();
    paths.clangd_version.clear();
    paths.identity.reset();
    paths.problem.clear();
    paths.clangd_from = ClangdFrom::setting;
  }
  if (paths.clangd.empty()) {
    paths.clangd = toolrun::find_program("clangd").value_or("");
    if (!paths.clangd.empty()) paths.clangd_from = ClangdFrom::search_path;
    // A damaged payload refuses it (engine_from_payload), a sound one that
    // ships no engine runs it.
    if (!paths.clangd.empty() && !paths.payload.empty() && !paths.problem.empty())
      base::log::warning(
          "the payload at {} gives no clangd ({}); the clangd on the search path ({}) does not run "
          "in its place",
          paths.payload, paths.problem, paths.clangd);
    else if (!paths.clangd.empty() && !paths.payload.empty())
      base::log::warning("the payload at {} gives no clangd; the clangd on the search path ({}) runs", paths.payload,
                         paths.clangd);
  }

  // An engine of the user's is asked its version once per build of it: the
  // run costs a clangd start (70-180 ms) before every first answer. A session
  // without an engine asks nothing: it would pay that start for a version no
  // answer uses.
  bool const asks = request.engine != "none";
  std::map<std::string, IntegrityCacheEntry> versions;
  auto const stamp = base::file_stamp(paths.clangd);
  Identity const identity = identity_of(paths.clangd);
  if (paths.clangd_version.empty() && !paths.clangd.empty() && stamp && !request.version_cache.empty()) {
    versions = read_cache(request.version_cache);
    auto kept = versions.find(paths.clangd);
    if (kept != versions.end() && still_describes(kept->second, *stamp, identity) && !kept->second.version.empty()) {
      paths.clangd_version = kept->second.version;
    }
  }
  if (asks && paths.clangd_version.empty() && !paths.clangd.empty() && regular_file(paths.clangd)) {
    // The start goes ahead on the series the name gives only where nothing
    // it does first depends on the rest of the version: no runner, and no
    // installed kit that the version would choose among.
    std::string const series = engine_series(paths.clangd);
    bool const kit_given = !request.kit.empty() && regular_file(join(absolute(request.kit), "kit.json"));
    if (request.version_ahead && !request.known_version && paths.runner.empty() && !series.empty() &&
        (kit_given || installed_kits("").empty())) {
      paths.version_pending = true;
      paths.series = series;
    } else {
      if (!request.known_version && request.before_asking) request.before_asking();
      paths.clangd_version = request.known_version ? *request.known_version : ask_engine_version(paths);
    }
    if (!paths.clangd_version.empty() && stamp && !request.version_cache.empty()) {
      // The record is shared with the integrity check: a digest it holds
      // for the same file stays.
      std::string digest;
      if (auto kept = versions.find(paths.clangd);
          kept != versions.end() && still_describes(kept->second, *stamp, identity))
        digest = kept->second.sha256;
      versions[paths.clangd] = {stamp->size,      stamp->modified,     digest, identity.device, identity.inode,
                                identity.changed, paths.clangd_version};
      write_cache(request.version_cache, versions);
    }
  }

  std::string needed = request.engine == "none" || paths.clangd_version.empty()
                           ? std::string()
                           : std::string(base::llvm_base_version(paths.clangd_version));

  bool done = false;
  if (!request.kit.empty()) {
    std::string kit = absolute(request.kit);
    if (regular_file(join(kit, "kit.json"))) {
      paths.kit_roots = {kit};
      paths.kit_given = true;
      paths.kit = kit;
      done = true;
    }
  }
  if (!done) {
    if (!payload_kit.empty() && regular_file(join(payload_kit, "kit.json"))) paths.payload_kit = payload_kit;
    paths.libcxx = needed;
    paths.kit_roots = kit_roots(paths);
    KitChoice choice = kit_for_target(paths, "");
    if (choice.kit) paths.kit = choice.kit->directory;
    if (!choice.install.empty() && !needed.empty()) {
      std::vector<std::string> listed;
      std::string home = base::home_directory();
      collect_installed(join(home, ".pelgo/data/drumals"), "", listed);
      collect_installed(join(home, ".zuvo/registry/data/drumals"), "", listed);
      for (std::string const& listed_directory : listed) {
        auto kit = spec::load_kit(listed_directory);
        if (!kit || kit->stdlib_name != "libc++" || !kit->variants.empty() || kit->stdlib_version == needed) continue;
        std::string target = kit_target_name(kit->target);
        paths.kit_problem = std::format(
            "the semantic kit for {} carries libc++ {}, but clangd {} needs libc++ {}; install marnel-kit-{}@{}",
            target, kit->stdlib_version, paths.clangd_version, needed, target, needed);
        break;
      }
    }
  }

  paths.engine_program = paths.runner.empty() ? paths.clangd : paths.runner;
  paths.clangd_image = paths.runner.empty() ? std::string() : paths.clangd;
  paths.engine_version = paths.clangd_version;
  return paths;
}

PayloadPaths resolve_payload(std::string_view payload_directory, std::string_view clangd_setting) {
  PayloadRequest request;
  request.payload = std::string(payload_directory);
  request.clangd = std::string(clangd_setting);
  return resolve_payload(request);
}

std::string engine_context(PayloadPaths const& paths) {
  std::string name;
  // An engine whose name gives its series is named by it: a start that goes
  // ahead of the version and one that asked it first then share the folder.
  std::string const series = paths.runner.empty() ? engine_series(paths.clangd) : std::string();
  if (paths.identity && !paths.identity->sha256.empty())
    name = std::format("clangd-{}-{}-{}", paths.identity->engine_version, paths.identity->platform,
                       paths.identity->sha256.substr(0, 12));
  else if (!series.empty())
    name = std::format("external-{}", series);
  else if (paths.clangd_version.empty())
    return "external";
  else
    name = std::format("external-{}", paths.clangd_version);
  sanitise(name);
  return name;
}

std::string engine_database_directory(std::string_view cache_root) {
  std::string answer = join(cache_root, "contexts/default/cdb");
  std::optional<std::int64_t> latest;
  for (std::string const& context : base::children(join(cache_root, "contexts"))) {
    std::string cdb = join(context, "cdb");
    auto stamp = base::file_stamp(join(cdb, "compile_commands.json"));
    if (!stamp) continue;
    if (!latest || stamp->modified > *latest) {
      latest = stamp->modified;
      answer = cdb;
    }
  }
  return answer;
}

// ---- Integrity ----

std::vector<std::pair<std::string, std::string>> verify_payload_integrity(PayloadPaths const& paths,
                                                                          std::string_view cache_file) {
  std::vector<std::pair<std::string, std::string>> problems;
  if (!paths.problem.empty()) problems.emplace_back("payload.json", paths.problem);
  if (paths.files.empty()) return problems;
  auto cache = read_cache(cache_file);
  bool changed = false;
  for (auto const& [name, listed] : paths.files) {
    auto inside = inside_payload(paths.payload, name);
    if (!inside) {
      problems.emplace_back(name, "lies outside the payload");
      continue;
    }
    std::string const& path = *inside;
    auto stamp = base::file_stamp(path);
    if (!stamp) {
      problems.emplace_back(name, "is missing");
      continue;
    }
    if (stamp->size != listed.size) {
      problems.emplace_back(name, std::format("is {} bytes, expected {}", stamp->size, listed.size));
      continue;
    }
    Identity identity = identity_of(path);
    std::string digest;
    auto cached = cache.find(path);
    bool const described = cached != cache.end() && still_describes(cached->second, *stamp, identity);
    // A record the version cache wrote holds no digest yet.
    if (described && !cached->second.sha256.empty()) {
      digest = cached->second.sha256;
    } else {
      bool opened = false;
      digest = hash_file(path, opened);
      if (!opened) {
        problems.emplace_back(name, "could not be read");
        continue;
      }
      cache[path] = {stamp->size,
                     stamp->modified,
                     digest,
                     identity.device,
                     identity.inode,
                     identity.changed,
                     described ? cached->second.version : std::string()};
      changed = true;
    }
    if (digest != listed.sha256) problems.emplace_back(name, "does not match the payload manifest");
  }
  if (changed) write_cache(cache_file, cache);
  return problems;
}

std::string_view to_string(ClangdFrom from) {
  switch (from) {
    case ClangdFrom::payload: return "payload";
    case ClangdFrom::setting: return "setting";
    case ClangdFrom::search_path: return "search path";
    default: return "";
  }
}

bool engine_from_payload(PayloadPaths const& paths) {
  if (paths.payload.empty()) return false;
  if (paths.clangd_from != ClangdFrom::setting) return true;
  bool const fold = base::host_folds_case();
  return std::ranges::any_of(std::array{&paths.clangd, &paths.runner, &paths.kit}, [&](std::string const* path) {
    return !path->empty() && base::is_within(*path, paths.payload, fold);
  });
}

// ---- Semantic kits ----

std::string kit_target_name(std::string_view triple) {
  std::vector<std::string_view> parts = base::split(triple, '-');
  if (parts.empty() || parts.front().empty()) return std::string(triple);
  std::string arch(parts.front());
  if (arch == "x64" || arch == "amd64") arch = "x86_64";
  if (arch == "arm64") arch = "aarch64";
  auto any = [&](auto test, bool later_only) {
    for (std::size_t i = later_only ? 1 : 0; i < parts.size(); ++i)
      if (test(parts[i])) return true;
    return false;
  };
  auto is = [](std::initializer_list<std::string_view> words) {
    return [words](std::string_view part) { return std::ranges::find(words, part) != words.end(); };
  };
  auto begins = [](std::string_view prefix) {
    return [prefix](std::string_view part) { return part.starts_with(prefix); };
  };
  if (any(is({"quarvel"}), false)) return arch + "-quarvel";
  if (any(is({"windows", "mingw32", "w64", "win32"}), false)) return arch + "-w64-mingw32";
  if (any(is({"apple"}), false) || any(begins("darwin"), true) || any(begins("macos"), true))
    return (arch == "aarch64" ? std::string("arm64") : arch) + "-apple-darwin";
  if (any(is({"linux"}), false)) {
    if (any(begins("musl"), true)) return arch + "-linux-musl";
    if (any(begins("android"), true)) return arch + "-linux-android";
    return arch + "-linux-gnu";
  }
  std::string name = arch;
  for (std::size_t i = 1; i < parts.size(); ++i) name += "-" + std::string(parts[i]);
  return name;
}

std::string host_kit_target() {
  switch (os::host()) {
    case os::platform::windows: return "x86_64-w64-mingw32";
    case os::platform::macos: return "x86_64-apple-darwin";
    default: return "x86_64-linux-gnu";
  }
}

std::string published_for(std::string_view name) {
  for (std::string_view published :
       {"x86_64-linux-gnu", "aarch64-linux-gnu", "x86_64-w64-mingw32", "arm64-apple-darwin"})
    if (name == published) return std::string(name);
  return {};
}

std::vector<std::string> kit_roots(PayloadPaths const& paths) {
  if (paths.kit_given)
    return paths.kit_roots.empty() ? std::vector<std::string>{} : std::vector{paths.kit_roots.front()};
  std::vector<std::string> roots;
  if (!paths.payload_kit.empty()) roots.push_back(paths.payload_kit);
  for (std::string& kit : installed_kits(paths.libcxx)) roots.push_back(std::move(kit));
  return roots;
}

std::vector<std::string> installed_kits(std::string_view libcxx) {
  std::vector<std::string> list;
  std::string home = base::home_directory();
  collect_installed(join(home, ".pelgo/data/drumals"), libcxx, list);
  collect_installed(join(home, ".zuvo/registry/data/drumals"), libcxx, list);
  return list;
}

void collect_installed(std::string_view store, std::string_view libcxx, std::vector<std::string>& list) {
  for (std::string const& package : base::children(store)) {
    std::string_view name = base::file_name(package);
    if (name != KIT_PACKAGE && !name.starts_with(std::string(KIT_PACKAGE) + "-")) continue;
    bool any_version = libcxx.empty() || name == RUNTIME_KIT_PACKAGE;
    std::vector<std::string> versions = base::children(package);
    std::ranges::sort(versions, std::greater<>());
    for (std::string const& version : versions) {
      if (!any_version && base::file_name(version) != libcxx) continue;
      std::string found;
      if (regular_file(join(version, "kit.json"))) {
        found = version;
      } else {
        for (std::string const& inner : base::children(version)) {
          if (regular_file(join(inner, "kit.json"))) {
            found = inner;
            break;
          }
        }
      }
      if (!found.empty()) {
        list.push_back(std::move(found));
        break;
      }
    }
  }
}

std::vector<spec::Kit> load_kits(PayloadPaths const& paths) {
  std::vector<spec::Kit> kits;
  for (std::string const& root : paths.kit_roots) {
    auto kit = spec::load_kit(root);
    if (kit)
      kits.push_back(std::move(*kit));
    else
      base::log::warning("semantic kit unusable ({}): {}", root, kit.error().message);
  }
  return kits;
}

KitChoice choose_kit(std::vector<spec::Kit> const& kits, bool kit_given, std::string_view target_triple,
                     std::string_view host_triple) {
  KitChoice choice;
  std::string host = kit_target_name(host_triple);
  std::string wanted = target_triple.empty() ? host : kit_target_name(target_triple);
  choice.target = wanted;
  if (kit_given && !kits.empty()) {
    choice.kit = spec::kit_variant(kits.front(), wanted).value_or(kits.front());
    return choice;
  }
  if ((choice.kit = serving(kits, wanted))) return choice;
  choice.install = published_for(wanted);
  if (wanted != host) {
    if ((choice.kit = serving(kits, host))) return choice;
    if (choice.install.empty()) choice.install = published_for(host);
  }
  std::string arch = host.starts_with("x86_64") ? "x86_64" : "aarch64";
  choice.kit = serving(kits, arch + "-quarvel");
  return choice;
}

KitChoice kit_for_target(PayloadPaths const& paths, std::string_view target_triple) {
  return choose_kit(load_kits(paths), paths.kit_given, target_triple, host_kit_target());
}

std::string macos_sdk_path() {
  if (os::host() != os::platform::macos) return {};
  if (auto root = os::env::get("SDKROOT"); root && directory_exists(*root)) return base::normalize_path(*root, style());
  if (toolchain::macos_developer_tools_present() && regular_file("/usr/bin/xcrun")) {
    toolrun::Request request;
    request.program = "/usr/bin/xcrun";
    request.arguments = {"--show-sdk-path"};
    request.purpose = "sdk";
    request.network_use = toolrun::NetworkUse::offline;
    request.bounds.time_limit = std::chrono::milliseconds(20000);
    if (auto ran = toolrun::run(request); ran && ran->status.success()) {
      std::string_view path = base::trim(ran->output);
      if (directory_exists(path)) return std::string(path);
    }
  }
  for (std::string_view fixed :
       {"/Library/Developer/CommandLineTools/SDKs/MacOSX.sdk",
        "/Applications/Xcode.app/Contents/Developer/Platforms/MacOSX.platform/Developer/SDKs/MacOSX.sdk"})
    if (directory_exists(fixed)) return std::string(fixed);
  return {};
}

}  // namespace engine
