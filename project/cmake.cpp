// The CMake provider and its preset reader.
#include "project/cmake.h"

#include <algorithm>
#include <cctype>
#include <format>
#include <map>
#include <set>
#include <span>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "tools/toolrun.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"

namespace project {

namespace {

constexpr std::string_view GATE_UUID = "70ef007e-b743-492d-9407-e35eeac03a40";
constexpr std::int64_t VERSION_TIME_LIMIT_MS = 20000;
// Written into the build folder when a preset value came from the
// environment, so that the value reaches CMake without standing on its
// command line (and so in run records and logs).
constexpr std::string_view PRESET_CACHE_FILE = "marnel-preset-cache.cmake";

struct RawPreset {
  std::string name;
  bool hidden = false;
  std::vector<std::string> inherits;
  std::optional<std::string> binary_directory;
  std::optional<std::string> generator;
  std::optional<std::string> toolchain_file;
  std::vector<std::pair<std::string, std::string>> cache_variables;
  // Names of the preset's "environment": the only ones $env{} may expand.
  std::vector<std::string> environment;
};

std::optional<std::string> string_value(nlohmann::json const& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::string(value.get<bool>() ? "ON" : "OFF");
  return std::nullopt;
}

void load_presets_file(std::string const& path, std::vector<std::string>& order,
                       std::map<std::string, RawPreset>& presets) {
  auto text = os::fs::read(os::fs::from_utf8(path));
  if (!text) return;
  nlohmann::json json = nlohmann::json::parse(*text, nullptr, false, false);
  if (json.is_discarded() || !json.is_object()) return;
  auto list = json.find("configurePresets");
  if (list == json.end() || !list->is_array()) return;
  for (nlohmann::json const& element : *list) {
    if (!element.is_object()) continue;
    auto name = element.find("name");
    if (name == element.end() || !name->is_string()) continue;
    RawPreset preset;
    preset.name = name->get<std::string>();
    // A "hidden" that is not a boolean counts as not hidden.
    if (auto hidden = element.find("hidden"); hidden != element.end() && hidden->is_boolean()) {
      preset.hidden = hidden->get<bool>();
    }
    if (auto inherits = element.find("inherits"); inherits != element.end()) {
      if (inherits->is_string()) {
        preset.inherits.push_back(inherits->get<std::string>());
      } else if (inherits->is_array()) {
        for (auto const& parent : *inherits) {
          if (parent.is_string()) preset.inherits.push_back(parent.get<std::string>());
        }
      }
    }
    auto text_member = [&](char const* key, std::optional<std::string>& into) {
      auto it = element.find(key);
      if (it != element.end() && it->is_string()) into = it->get<std::string>();
    };
    text_member("binaryDir", preset.binary_directory);
    text_member("generator", preset.generator);
    text_member("toolchainFile", preset.toolchain_file);
    if (auto cache = element.find("cacheVariables"); cache != element.end() && cache->is_object()) {
      for (auto const& [key, value] : cache->items()) {
        std::optional<std::string> text_value =
            value.is_object() ? (value.contains("value") ? string_value(value["value"]) : std::nullopt)
                              : string_value(value);
        if (text_value) preset.cache_variables.emplace_back(key, std::move(*text_value));
      }
    }
    if (auto environment = element.find("environment"); environment != element.end() && environment->is_object()) {
      for (auto const& [key, value] : environment->items()) preset.environment.push_back(key);
    }
    if (!presets.contains(preset.name)) order.push_back(preset.name);
    std::string key = preset.name;
    presets[key] = std::move(preset);
  }
}

void merge(RawPreset& into, RawPreset const& from) {
  if (from.binary_directory) into.binary_directory = from.binary_directory;
  if (from.generator) into.generator = from.generator;
  if (from.toolchain_file) into.toolchain_file = from.toolchain_file;
  for (auto const& [name, value] : from.cache_variables) {
    auto it = std::ranges::find(into.cache_variables, name, &std::pair<std::string, std::string>::first);
    if (it != into.cache_variables.end()) {
      it->second = value;
    } else {
      into.cache_variables.emplace_back(name, value);
    }
  }
  for (std::string const& name : from.environment) {
    if (std::ranges::find(into.environment, name) == into.environment.end()) into.environment.push_back(name);
  }
}

RawPreset resolve_chain(std::string const& name, std::map<std::string, RawPreset> const& presets,
                        std::set<std::string>& visited) {
  auto it = presets.find(name);
  if (it == presets.end() || visited.size() > 32 || visited.contains(name)) {
    RawPreset bare;
    bare.name = name;
    return bare;
  }
  visited.insert(name);
  RawPreset result;
  RawPreset const& preset = it->second;
  for (auto parent = preset.inherits.rbegin(); parent != preset.inherits.rend(); ++parent) {
    merge(result, resolve_chain(*parent, presets, visited));
  }
  merge(result, preset);
  result.name = preset.name;
  result.hidden = preset.hidden;
  return result;
}

// `environment_used` is set when an $env{} macro inserted a value.
std::string expand_preset_macros(std::string_view text, std::string_view source_directory, std::string_view preset_name,
                                 std::vector<std::string> const& environment, bool& environment_used) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && text.size() - i >= 2 && text[i + 1] == '{') {
      std::size_t close = text.find('}', i);
      if (close != std::string_view::npos) {
        std::string_view name = text.substr(i + 2, close - i - 2);
        if (name == "sourceDir") {
          out += source_directory;
        } else if (name == "presetName") {
          out += preset_name;
        } else if (name == "sourceDirName") {
          out += base::file_name(source_directory);
        } else if (name == "sourceParentDir") {
          out += base::parent_path(source_directory, base::host_path_style());
        } else {
          out += text.substr(i, close - i + 1);
        }
        i = close + 1;
        continue;
      }
    } else if (text.substr(i).starts_with("$env{")) {
      std::size_t close = text.find('}', i);
      if (close != std::string_view::npos) {
        std::string name(text.substr(i + 5, close - i - 5));
        // A project file may not pull arbitrary variables of the server's
        // environment (tokens, keys) into a command line: only the names its
        // preset declares are expanded.
        if (std::ranges::find(environment, name) != environment.end()) {
          if (auto value = os::env::get(name)) {
            out += *value;
            environment_used = true;
          }
        }
        i = close + 1;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

bool regular_file(std::string const& path) {
  return os::fs::detail::kind_of(os::fs::from_utf8(path)) == os::fs::kind::file;
}
bool directory(std::string const& path) {
  return os::fs::detail::kind_of(os::fs::from_utf8(path)) == os::fs::kind::directory;
}

std::string join(std::string_view a, std::string_view b) { return base::join_path(a, b, base::host_path_style()); }

// CMake wraps and indents its messages: every run of white space as one space.
std::string folded_whitespace(std::string_view text) {
  std::string folded;
  bool in_space = false;
  for (char c : text) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (space) {
      if (!in_space) folded += ' ';
    } else {
      folded += c;
    }
    in_space = space;
  }
  return folded;
}

}  // namespace

std::optional<ResolvedCMakePreset> resolve_cmake_preset(std::string_view root) {
  std::vector<std::string> order;
  std::map<std::string, RawPreset> presets;
  load_presets_file(join(root, "CMakePresets.json"), order, presets);
  load_presets_file(join(root, "CMakeUserPresets.json"), order, presets);
  for (std::string const& name : order) {
    std::set<std::string> visited;
    RawPreset raw = resolve_chain(name, presets, visited);
    if (raw.hidden) continue;
    ResolvedCMakePreset preset;
    preset.name = name;
    if (raw.binary_directory) {
      std::string expanded =
          expand_preset_macros(*raw.binary_directory, root, name, raw.environment, preset.environment_derived);
      preset.binary_directory = base::normalize_path(join(root, expanded), base::host_path_style());
    }
    if (raw.generator) preset.generator = *raw.generator;
    if (raw.toolchain_file) {
      preset.toolchain_file =
          expand_preset_macros(*raw.toolchain_file, root, name, raw.environment, preset.environment_derived);
    }
    for (auto& [key, value] : raw.cache_variables) {
      preset.cache_variables.emplace_back(
          key, expand_preset_macros(value, root, name, raw.environment, preset.environment_derived));
    }
    return preset;
  }
  return std::nullopt;
}

std::string cmake_preset_cache_script(ResolvedCMakePreset const& preset) {
  auto quoted = [](std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
      if (c == '\\' || c == '"' || c == '$') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::string script;
  if (!preset.toolchain_file.empty()) {
    script += std::format("set(CMAKE_TOOLCHAIN_FILE {} CACHE FILEPATH \"\")\n", quoted(preset.toolchain_file));
  }
  for (auto const& [name, value] : preset.cache_variables) {
    script += std::format("set({} {} CACHE STRING \"\")\n", quoted(name), quoted(value));
  }
  return script;
}

std::optional<std::string> build_database_gate_uuid(std::string_view version_text) {
  auto lines = base::split_lines(version_text);
  if (lines.empty()) return std::nullopt;
  std::string_view line = base::trim(lines.front());
  constexpr std::string_view PREFIX = "cmake version ";
  if (!line.starts_with(PREFIX)) return std::nullopt;
  auto parts = base::split(line.substr(PREFIX.size()), '.');
  if (parts.size() < 2) return std::nullopt;
  auto whole_number = [](std::string_view part) -> std::optional<unsigned> {
    if (part.empty() || part.size() > 9 || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    unsigned value = 0;
    for (char c : part) value = value * 10 + static_cast<unsigned>(c - '0');
    return value;
  };
  auto major = whole_number(parts[0]);
  auto minor = whole_number(parts[1]);
  if (!major || !minor || *major != 4 || *minor != 4) return std::nullopt;
  return std::string(GATE_UUID);
}

std::vector<std::string> cmake_configure_arguments(std::string_view source, std::string_view build, bool use_ninja,
                                                   std::optional<std::string> const& gate, bool offline,
                                                   ResolvedCMakePreset const* preset) {
  std::vector<std::string> arguments{"-S", std::string(source), "-B", std::string(build),
                                     "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"};
  if (offline) arguments.emplace_back("-DFETCHCONTENT_FULLY_DISCONNECTED=ON");
  if (preset) {
    if (preset->environment_derived) {
      arguments.emplace_back("-C");
      arguments.push_back(join(build, PRESET_CACHE_FILE));
    } else {
      if (!preset->toolchain_file.empty()) arguments.push_back("-DCMAKE_TOOLCHAIN_FILE=" + preset->toolchain_file);
      for (auto const& [name, value] : preset->cache_variables)
        arguments.push_back(std::format("-D{}={}", name, value));
    }
  }
  std::string_view generator = preset ? std::string_view(preset->generator) : std::string_view();
  bool export_database = use_ninja && gate && (generator.empty() || generator == "Ninja");
  if (export_database) {
    arguments.push_back(std::format("-DCMAKE_EXPERIMENTAL_EXPORT_BUILD_DATABASE={}", *gate));
    arguments.emplace_back("-DCMAKE_EXPORT_BUILD_DATABASE=ON");
    arguments.emplace_back("-G");
    arguments.emplace_back("Ninja");
  } else if (!generator.empty()) {
    arguments.emplace_back("-G");
    arguments.emplace_back(generator);
  } else if (use_ninja) {
    arguments.emplace_back("-G");
    arguments.emplace_back("Ninja");
  }
  return arguments;
}

std::vector<std::string> fetchcontent_missing_dependencies(std::string_view text) {
  std::vector<std::string> names;
  if (text.find("FETCHCONTENT_FULLY_DISCONNECTED") == std::string_view::npos) return names;
  std::string folded = folded_whitespace(text);
  constexpr std::string_view PHRASE = "requires the source directory for dependency ";
  std::size_t at = 0;
  while ((at = folded.find(PHRASE, at)) != std::string::npos) {
    at += PHRASE.size();
    std::size_t end = folded.find(' ', at);
    std::string name = folded.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!name.empty() && std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::string> cmake_version_refusal(std::string_view text) {
  std::string folded = folded_whitespace(text);
  constexpr std::string_view PHRASE = " or higher is required. You are running version ";
  std::size_t at = folded.find(PHRASE);
  if (at == std::string::npos) return std::nullopt;
  std::size_t named = folded.rfind("CMake ", at);
  if (named == std::string::npos) return std::nullopt;
  std::string required = folded.substr(named + 6, at - named - 6);
  std::size_t start = at + PHRASE.size();
  std::string running = folded.substr(start, folded.find(' ', start) - start);
  while (running.ends_with('.')) running.pop_back();
  if (required.empty() || required.find(' ') != std::string::npos || running.empty()) return std::nullopt;
  return std::format("CMake {} or higher is required; found {}", required, running);
}

std::vector<std::string> cmake_build_directories(std::string_view root) {
  std::vector<std::string> kept;
  auto configured = [](std::string const& candidate) { return regular_file(join(candidate, "CMakeCache.txt")); };
  for (std::string_view name : {"build", "out/build", "cmake-build-debug", "cmake-build-release", "builddir"}) {
    std::string candidate = join(root, name);
    if (configured(candidate)) kept.push_back(candidate);
    if (directory(candidate)) {
      for (std::string const& child : base::children(candidate)) {
        if (directory(child) && configured(child)) kept.push_back(child);
      }
    }
  }
  for (std::string const& child : base::children(root)) {
    std::string_view name = base::file_name(child);
    bool named =
        (name.size() >= 6 && name.starts_with("build-")) || (name.size() >= 12 && name.starts_with("cmake-build-"));
    if (named && directory(child) && configured(child)) kept.push_back(child);
  }
  std::ranges::sort(kept);
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

std::optional<Claim> CmakeProvider::detect(std::string_view root) const {
  std::string manifest = join(root, "CMakeLists.txt");
  if (!regular_file(manifest)) return std::nullopt;
  Claim claim;
  claim.provider = "cmake";
  claim.confidence = 100;
  claim.root = std::string(root);
  claim.manifest = manifest;
  if (auto preset = resolve_cmake_preset(root); preset && !preset->binary_directory.empty()) {
    claim.notes.push_back(std::format("configure preset {}", preset->name));
    std::string database = join(preset->binary_directory, "build_database.json");
    std::string commands = join(preset->binary_directory, "compile_commands.json");
    if (regular_file(database)) {
      claim.build_directory = preset->binary_directory;
      claim.build_database = database;
    } else if (regular_file(commands)) {
      claim.build_directory = preset->binary_directory;
      claim.compile_commands = commands;
    }
  }
  if (claim.build_database.empty() && claim.compile_commands.empty()) {
    std::vector<std::string> directories = cmake_build_directories(root);
    for (std::string const& candidate : directories) {
      std::string database = join(candidate, "build_database.json");
      std::string commands = join(candidate, "compile_commands.json");
      if (claim.build_database.empty() && regular_file(database)) {
        claim.build_database = database;
        claim.build_directory = candidate;
      }
      if (claim.compile_commands.empty() && regular_file(commands)) {
        claim.compile_commands = commands;
        if (claim.build_directory.empty()) claim.build_directory = candidate;
      }
    }
    if (claim.build_directory.empty() && !directories.empty()) claim.build_directory = directories.front();
  }
  return claim;
}

std::optional<Answer> CmakeProvider::existing(Claim const& claim, ProviderContext const& context) const {
  Prober probe = allowed_prober(context);
  if (!claim.build_database.empty()) {
    auto database = spec::load_database(claim.build_database);
    if (database) {
      Answer answer;
      answer.status = AnswerStatus::described;
      answer.database = enrich_database(std::move(*database), context.scanner, probe);
      return answer;
    }
    base::log::warning("ignoring {}: {}", claim.build_database, database.error().message);
  }
  if (!claim.compile_commands.empty()) {
    return from_result(
        database_from_compile_commands_file(claim.compile_commands, claim.root, "cmake", context.scanner, probe));
  }
  return std::nullopt;
}

Answer CmakeProvider::describe(Claim const& claim, ProviderContext const& context) const {
  if (!context.trusted) {
    return failed_answer("untrusted-workspace", "the workspace is not trusted, so CMake was not configured");
  }
  if (!context.run_build_tools) {
    return failed_answer("cmake-no-database", "marnel.buildTool is off, so CMake was not configured");
  }
  auto cmake = find_tool("cmake", {});
  if (!cmake) return failed_answer("cmake-not-found", "CMakeLists.txt has no build directory and cmake is not on PATH");
  context.producer = *cmake;
  std::string const& build = context.state_directory;
  StateLock hold(build);
  (void)os::fs::create_directories(os::fs::from_utf8(build));
  bool use_ninja = find_tool("ninja", {}).has_value();

  toolrun::Request version =
      tool_request(context, *cmake, {"--version"}, claim.root, "protocol", false, VERSION_TIME_LIMIT_MS);
  version.still_running_interval_ms = 0;
  version.progress = nullptr;
  std::optional<std::string> gate;
  if (auto run = toolrun::run(version); run && !run->timed_out && run->status.success()) {
    gate = build_database_gate_uuid(run->output);
    auto lines = base::split_lines(run->output);
    context.producer_version = lines.empty() ? std::string() : std::string(base::trim(lines.front()));
  }

  std::optional<ResolvedCMakePreset> preset = resolve_cmake_preset(claim.root);
  bool first = !regular_file(join(build, "CMakeCache.txt"));
  if (first) {
    base::log::info("configuring {} for the first time{}", build,
                    context.offline ? " (offline: FETCHCONTENT_FULLY_DISCONNECTED)" : "; it may reach the network");
  }
  if (preset && preset->environment_derived) {
    // The file is private to the build folder and rewritten on every run.
    (void)os::fs::write_atomic_private(os::fs::from_utf8(join(build, PRESET_CACHE_FILE)),
                                       cmake_preset_cache_script(*preset));
  }
  toolrun::Request configure = tool_request(
      context, *cmake,
      cmake_configure_arguments(claim.root, build, use_ninja, gate, context.offline, preset ? &*preset : nullptr),
      claim.root, first ? "configure-first" : "configure", !context.offline, context.tool_time_limit_ms);
  auto run = toolrun::run(configure);
  if (!run) return failed_answer(run.error().code, run.error().message);
  if (run->timed_out) {
    return failed_answer("cmake-configure-failed",
                         std::format("cmake configure did not finish in {} ms", context.tool_time_limit_ms),
                         AnswerStatus::timed_out);
  }
  if (!run->status.success()) {
    if (context.offline) {
      auto names = fetchcontent_missing_dependencies(run->output + "\n" + run->error);
      if (!names.empty()) {
        Answer answer = failed_answer(
            "producer-needs-download",
            std::format("cmake needs {} downloaded: they are what FetchContent would fetch for this project, and "
                        "this run stayed offline (FETCHCONTENT_FULLY_DISCONNECTED)",
                        base::join(names, ", ")),
            AnswerStatus::needs_download);
        answer.packages = std::move(names);
        return answer;
      }
    }
    // A project that needs a newer CMake says so in a sentence of CMake's
    // error text; that sentence alone tells the user what to change.
    if (auto refusal = cmake_version_refusal(run->error)) return failed_answer("cmake-configure-failed", *refusal);
    return failed_answer("cmake-configure-failed",
                         std::format("cmake configure failed ({}): {}", exit_code(run->status), failure_text(*run)));
  }
  Prober probe = allowed_prober(context);
  if (gate && use_ninja) {
    toolrun::Request export_run = tool_request(context, *cmake, {"--build", build, "--target", "build_database.json"},
                                               "", "build-database", false, context.tool_time_limit_ms);
    if (auto exported = toolrun::run(export_run)) {
      if (!exported->timed_out && exported->status.success()) {
        auto database = spec::load_database(join(build, "build_database.json"));
        bool has_units = database && std::ranges::any_of(database->sets, [](spec::Set const& set) {
                           return !set.translation_units.empty();
                         });
        if (has_units) {
          Answer answer;
          answer.status = AnswerStatus::described;
          answer.database = enrich_database(std::move(*database), context.scanner, probe);
          return answer;
        }
        base::log::warning("cmake's build_database.json came out empty; using its compile database instead");
      } else {
        base::log::warning("cmake --build --target build_database.json failed ({}): {}", exit_code(exported->status),
                           failure_text(*exported));
      }
    }
  }
  std::string commands = join(build, "compile_commands.json");
  if (!regular_file(commands)) return failed_answer("cmake-no-database", "cmake did not write compile_commands.json");
  return from_result(database_from_compile_commands_file(commands, claim.root, "cmake", context.scanner, probe));
}

std::vector<std::string> CmakeProvider::watch_inputs(Claim const& claim) const {
  std::vector<std::string> watch{"**/CMakeLists.txt", "CMakePresets.json", "CMakeUserPresets.json", "**/*.cmake"};
  if (!claim.compile_commands.empty()) watch.push_back(claim.compile_commands);
  return watch;
}

}  // namespace project
