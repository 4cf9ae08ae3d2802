// Driver classification, probing of GNU-style drivers, the probe cache and
// the JSON form of probed facts. MSVC and clang-cl drivers are probed in
// msvc.cpp.
#include "toolchain/probe.h"

#include <algorithm>
#include <array>
#include <format>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "spec/jsonread.h"
#include "toolchain/msvc.h"
#include "toolchain/probe_ahead.h"
#include "toolchain/side_by_side.h"
#include "tools/toolrun.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"

namespace toolchain {

namespace {

std::string normal(std::string_view path) { return base::normalize_path(path, base::host_path_style()); }

std::vector<std::string> command_of(std::string_view driver, std::span<std::string const> arguments,
                                    std::string_view extra) {
  std::vector<std::string> command{std::string(driver)};
  command.insert(command.end(), arguments.begin(), arguments.end());
  if (!extra.empty()) command.emplace_back(extra);
  return command;
}

std::string first_line(std::string_view text) {
  auto lines = base::split_lines(text);
  return lines.empty() ? std::string() : std::string(base::trim(lines.front()));
}

using Output = std::expected<os::process::bounded_output, base::Error>;

// What one query's run answered: the answer on success. A query that timed
// out marks the facts partial, so they are not kept for later loads.
std::expected<std::string, base::Error> answer_of(Output const& out, std::string_view driver, ToolchainFacts& facts) {
  if (!out) {
    facts.partial = true;
    return std::unexpected(out.error());
  }
  if (out->timed_out) {
    facts.partial = true;
    return base::fail("probe-timeout", std::format("{} did not answer", driver));
  }
  if (out->status.success()) return std::string(base::trim(out->output));
  return base::fail("probe-failed", std::format("{} exited with {}: {}", driver,
                                                out->status.abnormal ? -1 : out->status.code, first_line(out->error)));
}

// Queries that need no answer of another's, run at once: each is a driver
// start of tens of milliseconds. Their outputs in the queries' order.
template <std::size_t N>
std::array<Output, N> run_at_once(ProcessRunner const& runner, std::string_view driver,
                                  std::span<std::string const> arguments,
                                  std::array<std::string_view, N> const& extras) {
  std::array<Output, N> outputs;
  side_by_side(N, [&](std::size_t i) { outputs[i] = runner(command_of(driver, arguments, extras[i])); }, N);
  return outputs;
}

// One query, run and read.
std::expected<std::string, base::Error> query(ProcessRunner const& runner, std::string_view driver,
                                              std::span<std::string const> arguments, std::string_view extra,
                                              ToolchainFacts& facts) {
  return answer_of(runner(command_of(driver, arguments, extra)), driver, facts);
}

// An answer naming a module manifest the driver actually has.
std::optional<std::string> manifest_answer(std::expected<std::string, base::Error> const& answer,
                                           std::string_view echo) {
  if (!answer || answer->empty() || *answer == echo || *answer == "<NOT PRESENT>") return std::nullopt;
  if (!base::is_absolute_path(*answer, base::host_path_style())) return std::nullopt;
  return normal(*answer);
}

bool regular_file(std::string_view path) {
  std::error_code error;
  return std::filesystem::is_regular_file(os::fs::from_utf8(path), error);
}

std::optional<std::string> libcxx_manifest(std::span<std::string const> arguments, std::string_view target) {
  auto style = base::host_path_style();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view a = arguments[i];
    std::string directory;
    if (a == "-I" || a == "-isystem") {
      if (i + 1 >= arguments.size()) break;
      directory = arguments[++i];
    } else if (a.starts_with("-isystem")) {
      directory = a.substr(8);
    } else if (a.starts_with("-I")) {
      directory = a.substr(2);
    } else {
      continue;
    }
    directory = normal(directory);
    if (directory.size() < 15 || !directory.ends_with("/include/c++/v1")) continue;
    std::string prefix = base::parent_path(base::parent_path(base::parent_path(directory, style), style), style);
    std::vector<std::string> candidates;
    if (!target.empty()) {
      candidates.push_back(base::join_path(prefix, std::format("lib/{}/libc++.modules.json", target), style));
    }
    candidates.push_back(base::join_path(prefix, "lib/libc++.modules.json", style));
    for (std::string const& entry : base::children(base::join_path(prefix, "lib", style))) {
      candidates.push_back(base::join_path(entry, "libc++.modules.json", style));
    }
    for (std::string const& candidate : candidates) {
      if (regular_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// A distribution may keep the manifest in a shared library folder and link it
// into the compiler's own lib folder, while the driver names the shared copy;
// the manifest's relative source paths are written for the compiler's folder,
// so the manifest is read through it when that folder holds the same file.
std::string through_installation(std::string_view driver, std::string const& manifest) {
  auto style = base::host_path_style();
  std::string program(driver);
  if (!base::is_absolute_path(program, style)) {
    auto found = os::env::find_executable(program);
    if (!found) return manifest;
    program = os::fs::generic_utf8(*found);
  }
  std::string resolved = base::canonical_path(program);
  if (resolved.empty()) return manifest;
  std::string prefix = base::parent_path(base::parent_path(resolved, style), style);
  std::string candidate = base::join_path(base::join_path(prefix, "lib", style), base::file_name(manifest), style);
  if (candidate == manifest || !regular_file(candidate)) return manifest;
  std::error_code error;
  bool same = std::filesystem::equivalent(os::fs::from_utf8(candidate), os::fs::from_utf8(manifest), error);
  return same && !error ? candidate : manifest;
}

void probe_gnu(std::string_view driver, std::span<std::string const> arguments, ProcessRunner const& runner,
               ToolchainFacts& facts) {
  auto style = base::host_path_style();
  // The three that every GNU driver is asked, as a clang's are.
  static constexpr std::array<std::string_view, 3> QUERIES = {"-dumpmachine", "-dumpfullversion",
                                                              "-print-file-name=libstdc++.modules.json"};
  auto const outputs = run_at_once(runner, driver, arguments, QUERIES);
  if (auto machine = answer_of(outputs[0], driver, facts)) {
    facts.target = *machine;
  } else {
    facts.failures.push_back(machine.error().message);
  }
  auto full = answer_of(outputs[1], driver, facts);
  if (full && !full->empty()) {
    facts.version = *full;
  } else if (auto short_version = query(runner, driver, arguments, "-dumpversion", facts)) {
    facts.version = *short_version;
  }
  auto manifest = manifest_answer(answer_of(outputs[2], driver, facts), "libstdc++.modules.json");
  facts.stdlib = spec::Stdlib{"libstdc++", facts.version, manifest.value_or("")};
  if (facts.target.find("mingw") != std::string::npos) {
    facts.mingw_root = base::parent_path(base::parent_path(facts.driver, style), style);
    return;
  }
  auto libgcc = query(runner, driver, arguments, "-print-libgcc-file-name", facts);
  if (libgcc && base::is_absolute_path(*libgcc, style)) {
    facts.gcc_install_directory = base::parent_path(normal(*libgcc), style);
  }
}

// The target a clang's version text names.
std::string clang_target(std::string_view output) {
  for (std::string_view raw : base::split_lines(output)) {
    std::string_view line = base::trim(raw);
    if (line.starts_with("Target:")) return std::string(base::trim(line.substr(7)));
  }
  return {};
}

void probe_clang(std::string_view driver, std::span<std::string const> arguments, ProcessRunner const& runner,
                 ToolchainFacts& facts) {
  // Three driver starts at once, each of tens of milliseconds on a first
  // model load a new user waits for. `-v` prints the version and the
  // target (as --version does, for these arguments) beside the resource
  // folder, so neither takes a start of its own. libstdc++'s manifest is
  // asked beside libc++'s, though read only when neither of libc++'s is found.
  static constexpr std::array<std::string_view, 3> QUERIES = {
      "-print-resource-dir", "-print-library-module-manifest-path", "-print-file-name=libstdc++.modules.json"};
  std::array<Output, 3> outputs;
  side_by_side(
      QUERIES.size(),
      [&](std::size_t i) {
        std::vector<std::string> command = command_of(driver, arguments, i == 0 ? "-v" : "");
        command.emplace_back(QUERIES[i]);
        outputs[i] = runner(command);
      },
      QUERIES.size());
  Output const& shown = outputs[0];
  if (!shown) {
    facts.partial = true;
    facts.failures.push_back(shown.error().message);
  } else if (shown->timed_out) {
    facts.partial = true;
    facts.failures.emplace_back("the driver did not answer -v");
  } else {
    parse_clang_version(shown->error, facts);
    facts.target = clang_target(shown->error);
    // A wrapper that keeps the driver's standard error to itself is asked
    // as before.
    if (facts.version.empty()) {
      if (auto text = query(runner, driver, arguments, "--version", facts)) {
        parse_clang_version(*text, facts);
        if (facts.target.empty()) facts.target = clang_target(*text);
      } else {
        facts.failures.push_back(text.error().message);
      }
    }
    if (facts.target.empty())
      if (auto triple = query(runner, driver, arguments, "-print-target-triple", facts)) facts.target = *triple;
    if (shown->status.success()) facts.resource_directory = normal(base::trim(shown->output));
  }
  auto manifest = manifest_answer(answer_of(outputs[1], driver, facts), "");
  if (manifest) {
    std::string name = base::to_lower_ascii(base::file_name(*manifest));
    std::string library = name.starts_with("libc++")      ? "libc++"
                          : name.starts_with("libstdc++") ? "libstdc++"
                          : name == "modules.json"        ? "msvc-stl"
                                                          : "other";
    facts.stdlib = spec::Stdlib{library, "", through_installation(driver, *manifest)};
  } else if (auto found = libcxx_manifest(arguments, facts.target)) {
    facts.stdlib = spec::Stdlib{"libc++", "", *found};
  } else if (auto gnu = manifest_answer(answer_of(outputs[2], driver, facts), "libstdc++.modules.json")) {
    facts.stdlib = spec::Stdlib{"libstdc++", "", *gnu};
  }
  if (facts.stdlib && facts.stdlib->name == "libc++") facts.stdlib->version = facts.version;
  if (facts.target.find("windows-msvc") != std::string::npos && !(facts.stdlib && facts.stdlib->name == "libc++")) {
    apply_visual_studio(facts.driver, runner, facts);
  }
}

}  // namespace

void parse_clang_version(std::string_view output, ToolchainFacts& facts) {
  for (std::string_view raw : base::split_lines(output)) {
    std::string_view line = base::trim(raw);
    if (line.size() >= 19 && line.starts_with("Configuration file:")) {
      facts.config_files.push_back(normal(base::trim(line.substr(19))));
      continue;
    }
    auto at = line.find("clang version ");
    if (at == std::string_view::npos || !facts.version.empty()) continue;
    facts.apple_clang = line.find("Apple") != std::string_view::npos;
    std::string_view rest = line.substr(at + 14);
    auto space = rest.find(' ');
    facts.version = std::string(rest.substr(0, space));
    if (space == std::string_view::npos) continue;
    auto open = line.find('(', at + 14 + space);
    auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    auto pieces = base::split(line.substr(open + 1, close - open - 1), ' ');
    if (pieces.size() >= 2) facts.build_id = std::string(base::trim(pieces.back()));
  }
}

ProcessRunner process_runner(std::int64_t limit_ms) {
  return [limit_ms](std::span<std::string const> command) -> std::expected<os::process::bounded_output, base::Error> {
    if (command.empty()) return base::fail("probe-command", "empty command");
    toolrun::Request request;
    request.program = command.front();
    request.arguments.assign(command.begin() + 1, command.end());
    request.purpose = "toolchain";
    request.bounds.time_limit = std::chrono::milliseconds(limit_ms);
    request.bounds.grace = std::chrono::milliseconds(2000);
    request.bounds.drain = std::chrono::milliseconds(1000);
    request.bounds.output_limit = 268435456;
    request.bounds.error_limit = 1048576;
    return toolrun::run(request);
  };
}

spec::Family classify_driver(std::string_view driver) {
  std::string name = base::to_lower_ascii(base::file_name(driver));
  if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  if (name == "cl") return spec::Family::msvc;
  if (name.find("clang-cl") != std::string::npos) return spec::Family::clang_cl;
  if (name.find("clang") != std::string::npos) return spec::Family::clang;
  for (std::string_view gnu : {"g++", "gcc", "c++", "cc"}) {
    auto at = name.rfind(gnu);
    if (at == std::string::npos) continue;
    if (at != 0 && name[at - 1] != '-') continue;
    std::string_view rest = std::string_view(name).substr(at + gnu.size());
    if (rest.empty()) return spec::Family::gcc;
    if (rest.front() == '-' &&
        std::ranges::all_of(rest.substr(1), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
      return spec::Family::gcc;
    }
  }
  return spec::Family::other;
}

std::vector<std::string> probe_relevant_arguments(std::span<std::string const> arguments) {
  // A configuration file (--config) is the project's input, which the
  // compiler would read before it answers: the probe never passes one on.
  static constexpr std::array<std::string_view, 5> VALUED = {"-target", "--target", "-isysroot", "--sysroot",
                                                             "--gcc-toolchain"};
  static constexpr std::array<std::string_view, 5> JOINED = {
      "--target=", "-stdlib=", "--sysroot=", "--gcc-toolchain=", "--gcc-install-dir="};
  static constexpr std::array<std::string_view, 4> EXACT = {"-m32", "-m64", "-nostdinc++", "--no-default-config"};
  auto libcxx = [](std::string_view directory) {
    std::string n = normal(directory);
    return n.size() >= 7 && n.ends_with("/c++/v1");
  };
  std::vector<std::string> relevant;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view a = arguments[i];
    bool has_next = i + 1 < arguments.size();
    if (has_next && std::ranges::contains(VALUED, a)) {
      relevant.emplace_back(a);
      relevant.push_back(arguments[++i]);
      continue;
    }
    if ((a == "-I" || a == "-isystem") && has_next && libcxx(arguments[i + 1])) {
      relevant.emplace_back(a);
      relevant.push_back(arguments[++i]);
      continue;
    }
    if (a.starts_with("-isystem") && a.size() > 8 && libcxx(a.substr(8))) {
      relevant.emplace_back(a);
    } else if (a.starts_with("-I") && !a.starts_with("-isystem") && a.size() > 2 && libcxx(a.substr(2))) {
      relevant.emplace_back(a);
    } else if (std::ranges::any_of(JOINED, [&](std::string_view p) { return a.starts_with(p); }) ||
               std::ranges::contains(EXACT, a)) {
      relevant.emplace_back(a);
    }
  }
  return relevant;
}

std::expected<ToolchainFacts, base::Error> probe_toolchain(std::string_view driver,
                                                           std::span<std::string const> arguments,
                                                           ProcessRunner const& runner) {
  ToolchainFacts facts;
  facts.driver = normal(driver);
  facts.family = classify_driver(facts.driver);
  switch (facts.family) {
    case spec::Family::other:
      return base::fail("toolchain-unknown", std::format("{} is not a recognized compiler driver", driver));
    case spec::Family::msvc:
    case spec::Family::clang_cl:
      probe_msvc(driver, arguments, runner, facts, facts.family == spec::Family::clang_cl);
      break;
    case spec::Family::gcc: probe_gnu(driver, arguments, runner, facts); break;
    case spec::Family::clang: probe_clang(driver, arguments, runner, facts); break;
  }
  if (!facts.version.empty() || !facts.target.empty()) return facts;
  return base::fail("toolchain-not-found",
                    std::format("{} did not answer any query: {}", driver,
                                facts.failures.empty() ? std::string("no output") : facts.failures.front()));
}

std::string toolchain_id(spec::Toolchain const& toolchain) {
  return std::format("{}-{}-{}", spec::to_string(toolchain.family),
                     toolchain.version.empty() ? "unknown" : toolchain.version,
                     toolchain.target.empty() ? "unknown" : toolchain.target);
}

nlohmann::json facts_to_json(ToolchainFacts const& facts) {
  nlohmann::json j = nlohmann::json::object();
  j["family"] = spec::to_string(facts.family);
  j["version"] = facts.version;
  j["build-id"] = facts.build_id;
  j["driver"] = facts.driver;
  j["target"] = facts.target;
  j["config-files"] = facts.config_files;
  if (facts.stdlib) {
    j["stdlib"] = {{"name", facts.stdlib->name},
                   {"version", facts.stdlib->version},
                   {"module-metadata", facts.stdlib->module_metadata}};
  }
  j["gcc-install-directory"] = facts.gcc_install_directory;
  j["mingw-root"] = facts.mingw_root;
  j["resource-directory"] = facts.resource_directory;
  j["apple-clang"] = facts.apple_clang;
  if (facts.msvc) {
    j["msvc"] = {{"tools-directory", facts.msvc->tools_directory},
                 {"tools-version", facts.msvc->tools_version},
                 {"sdk-root", facts.msvc->sdk_root},
                 {"sdk-version", facts.msvc->sdk_version}};
  }
  if (!facts.ms_compatibility_version.empty()) j["ms-compatibility-version"] = facts.ms_compatibility_version;
  return j;
}

std::optional<ToolchainFacts> facts_from_json(nlohmann::json const& value) {
  if (!value.is_object()) return std::nullopt;
  auto family = spec::parse_family(spec::string_or(value, "family"));
  if (!family) return std::nullopt;
  // A member of another type than written is a hand-edited entry: a miss.
  for (char const* key : {"version", "build-id", "driver", "target", "gcc-install-directory", "mingw-root",
                          "resource-directory", "ms-compatibility-version"}) {
    auto it = value.find(key);
    if (it != value.end() && !it->is_string()) return std::nullopt;
  }
  if (auto it = value.find("apple-clang"); it != value.end() && !it->is_boolean()) return std::nullopt;
  ToolchainFacts facts;
  facts.family = *family;
  facts.version = spec::string_or(value, "version");
  facts.build_id = spec::string_or(value, "build-id");
  facts.driver = spec::string_or(value, "driver");
  facts.target = spec::string_or(value, "target");
  facts.config_files = spec::strings(value, "config-files");
  if (auto it = value.find("stdlib"); it != value.end() && it->is_object()) {
    facts.stdlib = spec::Stdlib{spec::string_or(*it, "name"), spec::string_or(*it, "version"),
                                spec::string_or(*it, "module-metadata")};
  }
  facts.gcc_install_directory = spec::string_or(value, "gcc-install-directory");
  facts.mingw_root = spec::string_or(value, "mingw-root");
  facts.resource_directory = spec::string_or(value, "resource-directory");
  facts.apple_clang = value.value("apple-clang", false);
  if (auto it = value.find("msvc"); it != value.end() && it->is_object()) {
    facts.msvc = MsvcEnvironment{spec::string_or(*it, "tools-directory"), spec::string_or(*it, "tools-version"),
                                 spec::string_or(*it, "sdk-root"), spec::string_or(*it, "sdk-version")};
  }
  facts.ms_compatibility_version = spec::string_or(value, "ms-compatibility-version");
  return facts;
}

ProbeCache::ProbeCache(std::string path) : path_(std::move(path)) {
  // A probe cache is a few kilobytes; anything far larger is not ours.
  auto text = os::fs::read(os::fs::from_utf8(path_), 16u << 20);
  if (!text) return;
  auto json = spec::parse_strict(*text);
  if (json && json->is_object()) entries_ = std::move(*json);
}

// A bare driver name is keyed by the program it resolves to, so an upgrade
// of the compiler on PATH is probed again.
std::string probe_key(std::string_view driver, std::span<std::string const> arguments) {
  std::string stamped(driver);
  auto style = base::host_path_style();
  if (!base::is_absolute_path(driver, style) && driver.find('/') == std::string_view::npos &&
      driver.find('\\') == std::string_view::npos) {
    if (auto found = toolrun::find_program(driver)) stamped = *found;
  }
  auto stamp = base::file_stamp(stamped);
  std::string key = std::format("{}|{}|{}", driver, stamp ? stamp->size : 0, stamp ? stamp->modified : 0);
  if (stamped != driver && stamp) key = std::format("{}|{}|{}|{}", driver, stamped, stamp->size, stamp->modified);
  for (std::string const& a : arguments) {
    key += '|';
    key += a;
  }
  return key;
}

std::optional<ToolchainFacts> ProbeCache::find(std::string_view driver, std::span<std::string const> arguments) const {
  std::string key = probe_key(driver, arguments);
  std::lock_guard guard(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return facts_from_json(*it);
}

void ProbeCache::store(std::string_view driver, std::span<std::string const> arguments, ToolchainFacts const& facts) {
  std::string key = probe_key(driver, arguments);
  std::lock_guard guard(lock_);
  entries_[key] = facts_to_json(facts);
}

void ProbeCache::save() const {
  std::lock_guard guard(lock_);
  if (path_.empty()) return;
  auto path = os::fs::from_utf8(path_);
  (void)os::fs::create_directories(path.parent_path());
  (void)os::fs::write_atomic(path, entries_.dump(1, ' ', false, nlohmann::json::error_handler_t::replace),
                             os::fs::durability::unflushed);
}

std::expected<ToolchainFacts, base::Error> probe_cached(std::string_view driver, std::span<std::string const> arguments,
                                                        ProcessRunner const& runner, ProbeCache* cache, bool shared) {
  if (cache) {
    if (auto hit = cache->find(driver, arguments)) return *hit;
  }
  auto facts = shared ? probe_shared(driver, arguments, runner) : probe_toolchain(driver, arguments, runner);
  // Facts from a probe that timed out or could not run a query are used for
  // this load only: a later load asks again.
  if (cache && facts && !facts->partial) cache->store(driver, arguments, *facts);
  return facts;
}

}  // namespace toolchain
