// The zuvo provider, its build-database producer, installations and the
// fallback compile database.
#include "project/zuvo.h"

#include <algorithm>
#include <chrono>
#include <format>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/home.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/version.h"
#include "project/boundary.h"
#include "project/target.h"
#include "spec/discovery.h"
#include "tools/toolenv.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace project {

namespace {

constexpr std::uint64_t RECORD_LIMIT = 4194304;
constexpr std::int64_t PROTOCOL_TIME_LIMIT_MS = 20000;
constexpr auto MEMO_LIFETIME = std::chrono::seconds(30);
constexpr std::size_t MEMO_ENTRIES = 128;

base::PathStyle style() { return base::host_path_style(); }
std::string join(std::string_view a, std::string_view b) { return base::join_path(a, b, style()); }
bool regular_file(std::string_view path) {
  return os::fs::detail::kind_of(os::fs::from_utf8(path)) == os::fs::kind::file;
}

// Negotiations remembered for a short time, so reloads go straight to the
// emit run. The mutex is never held across a tool run.
struct ProducerAnswers {
  struct Answer {
    std::string version;
    std::chrono::steady_clock::time_point stored;
  };
  std::mutex lock;
  std::map<std::string, Answer> answers;

  static bool expired(Answer const& answer, std::chrono::steady_clock::time_point now) {
    return now - answer.stored > MEMO_LIFETIME;
  }

  void remember(std::string const& key, std::string const& version) {
    std::lock_guard guard(lock);
    if (auto it = answers.find(key); it != answers.end()) {
      it->second.version = version;
      return;
    }
    auto now = std::chrono::steady_clock::now();
    std::erase_if(answers, [&](auto const& entry) { return expired(entry.second, now); });
    if (answers.size() >= MEMO_ENTRIES) {
      auto oldest = std::ranges::min_element(answers, {}, [](auto const& entry) { return entry.second.stored; });
      answers.erase(oldest);
    }
    answers.emplace(key, Answer{version, now});
  }
};

// Never destroyed: a load on a detached thread may still use it while the
// process ends.
ProducerAnswers& producer_answers() {
  static ProducerAnswers* answers = new ProducerAnswers();
  return *answers;
}

std::string memo_key(std::string_view executable, Detection const& detection, ProviderContext const& context) {
  std::string key = std::format("{}\n{}\n{}", base::canonical_path(executable), detection.root,
                                target_selection_key(context.target_selection));
  for (std::string path : {std::string(executable), join(detection.root, ".pelgo.json"),
                           join(detection.root, "zuvo.toml"), join(detection.root, "zuvo.lock")}) {
    auto stamp = base::file_stamp(path);
    if (!stamp) continue;
    key += std::format("\n{}:{}:{}", path, stamp->size, stamp->modified);
    if (auto identity = os::fs::identity_of(os::fs::from_utf8(path))) {
      key += std::format(":{}:{}", identity->volume, identity->file_id);
    }
  }
  return key;
}

std::optional<nlohmann::json> read_record(std::string const& path) {
  auto text = os::fs::read(os::fs::from_utf8(path), RECORD_LIMIT);
  if (!text) return std::nullopt;
  nlohmann::json json = nlohmann::json::parse(*text, nullptr, false, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

std::string record_path(std::string_view root, std::string const& path) {
  if (base::is_absolute_path(path, style())) return base::normalize_path(path, style());
  return join(root, path);
}

// The string at data.<member> of a record whose kind is `kind`.
std::optional<std::string> record_data(nlohmann::json const& record, std::string_view kind, char const* member) {
  auto k = record.find("kind");
  if (k == record.end() || !k->is_string() || k->get_ref<std::string const&>() != kind) return std::nullopt;
  auto data = record.find("data");
  if (data == record.end() || !data->is_object()) return std::nullopt;
  auto value = data->find(member);
  if (value == data->end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<CompileCommand> standard_unit(nlohmann::json const& record, char const* source_key,
                                            char const* commands_key, std::string const& record_directory) {
  auto source_it = record.find(source_key);
  std::string source = source_it != record.end() && source_it->is_string() ? source_it->get<std::string>() : "";
  if (source.empty()) return std::nullopt;
  auto list = record.find(commands_key);
  if (list == record.end() || !list->is_array()) return std::nullopt;
  std::vector<std::string> words;
  for (auto const& element : *list) {
    if (!element.is_string()) continue;
    auto split = split_command(element.get_ref<std::string const&>(), CommandSyntax::posix);
    if (std::ranges::find(split, "--precompile") != split.end()) {
      words = std::move(split);
      break;
    }
  }
  if (words.empty()) return std::nullopt;
  CompileCommand command;
  command.directory = record_directory;
  std::size_t at = 0;
  if (words.size() >= 4 && words[0] == "cd" && words[2] == "&&") {
    command.directory = words[1];
    at = 3;
  }
  if (at < words.size() && words[at] == "env") {
    ++at;
    while (at < words.size() && words[at].find('=') != std::string::npos && !words[at].starts_with('-')) ++at;
  }
  for (std::size_t i = at; i < words.size(); ++i) {
    std::string const& word = words[i];
    if (word == "2>&1" || word == "--precompile") continue;
    if (word == "-o") {
      ++i;
      continue;
    }
    if (word.size() > 13 && word.starts_with("-fmodule-file=")) continue;
    command.arguments.push_back(word);
  }
  if (std::ranges::find(command.arguments, source) == command.arguments.end()) command.arguments.push_back(source);
  command.file = source;
  return command;
}

std::string version_name(std::string_view version, std::string_view fallback) {
  return version.empty() ? std::string(fallback) : std::format("zuvo {}", version);
}

}  // namespace

std::string zuvo_package_name(std::string_view text) {
  bool in_package = false;
  for (std::string_view raw : base::split_lines(text)) {
    std::string_view line = base::trim(raw);
    if (line.empty()) continue;
    if (line.starts_with('[')) {
      in_package = line == "[package]";
      continue;
    }
    if (!in_package || line.size() < 4 || !line.starts_with("name")) continue;
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || base::trim(line.substr(0, equals)) != "name") continue;
    std::string_view value = base::trim(line.substr(equals + 1));
    if (value.size() < 2 || (value[0] != '"' && value[0] != '\'')) continue;
    std::size_t close = value.find(value[0], 1);
    if (close == std::string_view::npos) continue;
    return std::string(value.substr(1, close - 1));
  }
  return {};
}

bool zuvo_version_less(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  auto component = [](std::string_view text, std::size_t& at, bool& any) {
    std::uint64_t value = 0;
    std::size_t digits = 0;
    any = false;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (digits < 19) value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
      ++digits;
      ++at;
      any = true;
    }
    return value;
  };
  while (true) {
    if (i >= a.size() && j >= b.size()) return false;
    bool a_digits = false;
    bool b_digits = false;
    std::uint64_t av = component(a, i, a_digits);
    std::uint64_t bv = component(b, j, b_digits);
    if (!b_digits) {
      if (av != 0) return false;
    } else if (av != bv) {
      return av < bv;
    }
    if (!a_digits && !b_digits) return false;
    if (i < a.size()) ++i;
    if (j < b.size()) ++j;
  }
}

std::vector<std::string> other_zuvo_executables(std::string_view current, std::string_view home) {
  std::vector<std::string> kept;
  bool fold = base::host_folds_case();
  std::string executable_name = os::host() == os::platform::windows ? "bin/zuvo.exe" : "bin/zuvo";
  for (std::string_view store : {".pelgo/data/drumals", ".zuvo/registry/data/drumals"}) {
    std::vector<std::string> versions = base::children(join(join(home, store), "zelk-x-zuvo"));
    std::ranges::sort(versions, [](std::string const& x, std::string const& y) {
      return zuvo_version_less(base::file_name(y), base::file_name(x));
    });
    for (std::string const& folder : versions) {
      std::string path = join(folder, executable_name);
      if (!regular_file(path) || base::same_path(path, current, fold)) continue;
      if (std::ranges::any_of(kept, [&](std::string const& k) { return base::same_path(k, path, fold); })) continue;
      kept.push_back(std::move(path));
    }
  }
  return kept;
}

std::string zuvo_fallback_database(std::string_view root) {
  if (auto last = read_record(join(root, "target/.last-result.json"))) {
    if (auto result = record_data(*last, "zuvo.last-result", "result")) {
      if (auto record = read_record(record_path(root, *result))) {
        if (auto database = record_data(*record, "zuvo.result", "compileDatabase")) {
          std::string path = record_path(root, *database);
          if (regular_file(path)) return path;
        }
      }
    }
  }
  std::string path = join(root, "compile_commands.json");
  return regular_file(path) ? path : std::string();
}

std::vector<CompileCommand> zuvo_standard_units(std::span<CompileCommand const> commands) {
  std::string pcm;
  for (CompileCommand const& command : commands) {
    for (std::string const& argument : command.arguments) {
      if (argument.size() >= 18 && argument.starts_with("-fmodule-file=std=")) {
        pcm = argument.substr(18);
        if (!pcm.empty() && !base::is_absolute_path(pcm, style())) pcm = join(command.directory, pcm);
        break;
      }
    }
    if (!pcm.empty()) break;
  }
  if (pcm.empty()) return {};
  std::string build = base::parent_path(base::parent_path(pcm, style()), style());
  auto ninja = os::fs::read(os::fs::from_utf8(join(build, "build.ninja")));
  if (!ninja) return {};
  constexpr std::string_view RULE = "build pcm.cache/std.pcm : stage_file ";
  std::string staged;
  for (std::string_view line : base::split_lines(*ninja)) {
    if (line.size() < RULE.size() || !line.starts_with(RULE)) continue;
    std::string_view rest = line.substr(RULE.size());
    staged = std::string(base::trim(rest.substr(0, rest.find_first_of(" |"))));
    break;
  }
  if (staged.empty()) return {};
  std::string record_directory = base::parent_path(base::parent_path(staged, style()), style());
  auto text = os::fs::read(os::fs::from_utf8(join(record_directory, "std-module.json")));
  if (!text) return {};
  nlohmann::json record = nlohmann::json::parse(*text, nullptr, false, false);
  if (record.is_discarded() || !record.is_object()) return {};
  auto schema = record.find("schema");
  if (schema == record.end() || !schema->is_number_integer() || schema->get<std::int64_t>() != 1) return {};
  std::vector<CompileCommand> units;
  if (auto unit = standard_unit(record, "std_module_source", "std_build_commands", record_directory)) {
    units.push_back(std::move(*unit));
  }
  if (auto unit = standard_unit(record, "std_compat_source", "std_compat_build_commands", record_directory)) {
    units.push_back(std::move(*unit));
  }
  return units;
}

std::string explanation(os::process::bounded_output const& output) {
  std::string_view text = base::trim(output.error).empty() ? std::string_view(output.output) : output.error;
  std::vector<std::string> lines;
  for (std::string_view raw : base::split_lines(text)) {
    std::string_view line = base::trim(raw);
    if (line.empty()) continue;
    std::string squeezed;
    for (char c : line) {
      if (c == ' ' && !squeezed.empty() && squeezed.back() == ' ') continue;
      squeezed += c;
    }
    lines.push_back(std::move(squeezed));
  }
  std::string joined = base::join(lines, "; ");
  if (joined.size() <= 400) return joined;
  std::size_t cut = 400;
  // Never end inside a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) --cut;
  return joined.substr(0, cut) + "...";
}

void check_requested_target(InferredDatabase& database, Detection const& detection, ProviderContext const& context,
                            bool fallback) {
  bool unapplied = fallback && !context.run_build_tools;
  std::string unverified = unapplied ? "zuvo-target-unapplied" : "zuvo-target-unverified";
  std::string mismatch = unapplied ? "zuvo-target-unapplied" : "zuvo-target-mismatch";
  std::string const& requested = context.target_selection.requested_target;
  if (requested.empty()) return;
  ProjectBoundaries boundaries(detection.root);
  bool found = false;
  for (spec::Set const& set : database.database.sets) {
    if (spec::is_build_program_set(set)) continue;
    bool owned = std::ranges::any_of(set.translation_units, [&](spec::TranslationUnit const& unit) {
      return boundaries.owns(spec::absolute_source(unit));
    });
    if (!owned) continue;
    found = true;
    std::string const& toolchain_id = set.toolchain;
    spec::Toolchain const* toolchain = spec::find_toolchain(database.database, toolchain_id);
    std::string target = toolchain ? toolchain->target : std::string();
    if (!target.empty() && !zuvo_target_matches(requested, target)) {
      database.issues.emplace_back(
          mismatch, std::format("requested target {} but project set {} uses {}", requested, set.name, target));
    } else if (target.empty()) {
      database.issues.emplace_back(unverified, "the producer did not identify the effective target of a project set");
    }
    if (auto facts = database.facts.find(toolchain_id); facts != database.facts.end() &&
                                                        !facts->second.target.empty() &&
                                                        !zuvo_target_matches(requested, facts->second.target)) {
      database.issues.emplace_back(
          mismatch, std::format("requested target {} but compiler commands for project set {} resolve to {}", requested,
                                set.name, facts->second.target));
    }
  }
  if (!found) {
    database.issues.emplace_back(unverified,
                                 "the producer described no identifiable project sets for the requested target");
  }
}

std::optional<std::expected<InferredDatabase, base::Error>> emit_build_database(std::string_view executable,
                                                                                Detection const& detection,
                                                                                ProviderContext const& context,
                                                                                std::string& version, bool* supports) {
  ProducerAnswers& memo = producer_answers();
  std::string key = memo_key(executable, detection, context);
  bool remembered = false;
  {
    std::lock_guard guard(memo.lock);
    if (auto it = memo.answers.find(key); it != memo.answers.end()) {
      if (!ProducerAnswers::expired(it->second, std::chrono::steady_clock::now())) {
        version = it->second.version;
        if (supports) *supports = true;
        remembered = true;
      } else {
        memo.answers.erase(it);
      }
    }
  }
  if (!remembered) {
    toolrun::Request request = tool_request(context, std::string(executable), {"--protocol-version"}, detection.root,
                                            "protocol", !context.offline, PROTOCOL_TIME_LIMIT_MS);
    request.still_running_interval_ms = 0;
    request.progress = nullptr;
    auto run = toolrun::run(request);
    if (!run || run->timed_out) return std::nullopt;
    if (!run->status.success()) {
      base::log::info("zuvo --protocol-version failed ({}): {}", exit_code(run->status), explanation(*run));
      base::log::info(
          "  a build database needs zuvo >= {}; without one the project is read from "
          "compile_commands.json if there is one",
          base::MINIMUM_ZUVO_VERSION);
      return std::nullopt;
    }
    if (supports) *supports = true;
    nlohmann::json json = nlohmann::json::parse(run->output, nullptr, false, false);
    if (!json.is_discarded() && json.is_object()) {
      if (auto zuvo = json.find("zuvo"); zuvo != json.end() && zuvo->is_object()) {
        auto v = zuvo->find("version");
        version = v != zuvo->end() && v->is_string() ? v->get<std::string>() : std::string();
      }
    }
    auto protocol = spec::parse_producer_protocol(run->output);
    if (!protocol || !protocol->kinds.contains("zuvo.build-database")) {
      base::log::info(
          "zuvo{}{} does not produce build databases (no zuvo.build-database kind); using its compile "
          "database",
          version.empty() ? "" : " ", version);
      base::log::info("  the kind arrived in zuvo {}; upgrading gives exact module information",
                      base::MINIMUM_ZUVO_VERSION);
      return std::nullopt;
    }
    if (auto command = protocol->commands.find("emit build-database");
        command != protocol->commands.end() && !spec::effects_acceptable(command->second)) {
      base::log::warning("zuvo emit build-database declares that it writes into the project; not running it");
      return std::nullopt;
    }
    memo.remember(key, version);
  }
  std::vector<std::string> command{std::string(executable), "emit", "build-database", "--format", "json"};
  if (!context.target_selection.requested_target.empty()) {
    command.emplace_back("--target");
    command.push_back(context.target_selection.requested_target);
  }
  spec::RunContext run_context;
  run_context.purpose = "producer";
  run_context.root = context.owner;
  run_context.offline = context.offline;
  run_context.time_limit_ms = context.producer_time_limit_ms;
  run_context.slow_after_ms = context.progress_interval_ms;
  run_context.environment_wait_ms = context.environment_wait_ms;
  run_context.on_slow = context.progress;
  auto document = spec::run_database_command(command, detection.root, run_context);
  if (!document) {
    {
      std::lock_guard guard(memo.lock);
      memo.answers.erase(key);
    }
    base::Error const& error = document.error();
    if (error.code == "producer-needs-download") {
      base::log::info("zuvo emit build-database needs a download: {}", error.message);
      return base::fail(error.code, error.message);
    }
    base::log::warning("zuvo emit build-database failed: {}", error.message);
    return base::fail(error.code, std::format("zuvo emit build-database failed: {}", error.message));
  }
  if (!document->producerVersion.empty()) {
    version = document->producerVersion;
    memo.remember(key, version);
  }
  if (document->network && context.offline) {
    base::log::warning("zuvo reached the network on a run this server asked to be offline");
  }
  if (!spec::effects_acceptable(document->effects)) {
    base::log::warning("zuvo emit build-database reports that it wrote into the project");
  }
  auto database = spec::from_json(document->database, detection.root);
  if (!database) {
    base::log::warning("zuvo's build database cannot be read: {}", database.error().message);
    return base::fail(database.error().code,
                      std::format("zuvo's build database cannot be read: {}", database.error().message));
  }
  InferredDatabase described = enrich_database(std::move(*database), context.scanner, allowed_prober(context));
  check_requested_target(described, detection, context, false);
  described.watch = document->watch;
  for (spec::EnvelopeDiagnostic const& diagnostic : document->diagnostics) {
    if (diagnostic.severity != "error") continue;
    std::string where = diagnostic.path.empty() ? std::string() : std::format("{}: ", diagnostic.path);
    base::log::warning("zuvo described the project in part: {}{}: {}", where, diagnostic.code, diagnostic.message);
    described.issues.emplace_back(
        "producer-partial",
        std::format("zuvo could not describe {}{}: {}; the rest of the project is used",
                    where.empty() ? "part of the project: " : where, diagnostic.code, diagnostic.message));
    if (diagnostic.code == "ZUVO_OFFLINE_DOWNLOAD_REQUIRED") {
      described.issues.emplace_back("producer-needs-download", diagnostic.message);
    }
    if (diagnostic.code == "ZUVO_BUILD_DATABASE_PROGRAM_FAILED") {
      described.issues.emplace_back("build-program-failed", std::format("{}\n{}", diagnostic.path, diagnostic.message));
    }
  }
  return described;
}

std::expected<InferredDatabase, base::Error> load_zuvo(Detection const& detection, ProviderContext const& context) {
  TargetSelection const& selection = context.target_selection;
  if (selection.mode == "explicit" && selection.requested_target.empty()) {
    return base::fail("zuvo-target-invalid", "invalid marnel.buildDiscovery.zuvoTarget setting");
  }
  std::vector<std::pair<std::string, std::string>> notices;
  std::string describe_error;
  if (context.trusted && context.run_build_tools) {
    std::string program = context.zuvo_executable.empty() ? std::string("zuvo") : context.zuvo_executable;
    std::string search_path;
    for (std::string const& variable : toolenv::get(context.environment_wait_ms)) {
      std::size_t equals = variable.find('=');
      if (equals == std::string::npos) continue;
      if (base::to_lower_ascii(variable.substr(0, equals)) == "path") {
        search_path = variable.substr(equals + 1);
        break;
      }
    }
    std::optional<std::string> executable;
    if (base::is_absolute_path(program, style()) || program.find_first_of("/\\") != std::string::npos) {
      std::string joined = join(detection.root, program);
      executable = toolrun::find_program(joined, search_path).value_or(joined);
    } else {
      executable = toolrun::find_program(program, search_path);
      if (!executable && context.zuvo_executable.empty()) {
        std::string home = base::home_directory();
        for (std::string_view candidate : {".zuvo/bin/zuvo", ".pelgo/sublay/current/bin/zuvo"}) {
          executable = toolrun::find_program(join(home, candidate), search_path);
          if (executable) break;
        }
      }
    }
    if (!executable) {
      base::log::info("zuvo was not found; using the compile database its last build left, if there is one");
      base::log::info("  zuvo >= {} gives exact module information (zuvo emit build-database)",
                      base::MINIMUM_ZUVO_VERSION);
    } else {
      context.producer = *executable;
      std::string version;
      bool supports = false;
      auto result = emit_build_database(*executable, detection, context, version, &supports);
      context.producer_version = version;
      if (result) return std::move(*result);
      if (supports) {
        for (std::string const& other : other_zuvo_executables(*executable, base::home_directory())) {
          std::string other_version;
          auto other_result = emit_build_database(other, detection, context, other_version, nullptr);
          if (!other_result || !*other_result) continue;
          context.producer = other;
          context.producer_version = other_version;
          InferredDatabase database = std::move(**other_result);
          database.notices.emplace_back(
              "producer-negotiated",
              std::format("described by {} (the project pins {})", version_name(other_version, other),
                          version_name(version, std::format("{}, which has no emit build-database", *executable))));
          return database;
        }
      }
      std::vector<std::string> arguments{"build", "--configure-only"};
      if (!selection.requested_target.empty()) {
        arguments.emplace_back("--target");
        arguments.push_back(selection.requested_target);
      }
      auto run = toolrun::run(tool_request(context, *executable, std::move(arguments), detection.root, "configure",
                                           !context.offline, context.tool_time_limit_ms));
      if (!run) {
        base::log::warning("zuvo configure could not start: {}", run.error().message);
        describe_error = run.error().message;
      } else if (run->timed_out || !run->status.success()) {
        base::log::warning("zuvo build --configure-only failed ({}): {}", exit_code(run->status),
                           base::trim(run->error));
        describe_error = run->timed_out ? std::string("zuvo build --configure-only timed out") : explanation(*run);
      } else {
        notices.emplace_back("producer-writes-project",
                             std::format("{} has no emit build-database, which zuvo 2026.9.15.1 added; zuvo build "
                                         "--configure-only wrote compile_commands.json and target/ into the project",
                                         version_name(version, "this zuvo")));
      }
    }
  }
  std::string path = zuvo_fallback_database(detection.root);
  if (path.empty()) {
    std::string message = !context.trusted           ? "the workspace is not trusted, so zuvo was not run"
                          : !context.run_build_tools ? "marnel.buildTool is off, so zuvo was not run"
                          : !describe_error.empty()
                              ? std::format("zuvo could not describe the project: {}", describe_error)
                              : "zuvo did not produce compile_commands.json";
    return base::fail("zuvo-no-database", std::move(message));
  }
  auto commands = read_compile_commands(path);
  if (!commands) return std::unexpected(commands.error());
  bool fold = base::host_folds_case();
  for (CompileCommand& unit : zuvo_standard_units(*commands)) {
    bool present = std::ranges::any_of(
        *commands, [&](CompileCommand const& c) { return base::same_path(c.file, unit.file, fold); });
    if (present) continue;
    base::log::info("the standard library module {} comes from zuvo's std build record", unit.file);
    commands->push_back(std::move(unit));
  }
  std::string name(base::file_name(detection.root));
  if (auto manifest = os::fs::read(os::fs::from_utf8(detection.manifest))) {
    if (std::string package = zuvo_package_name(*manifest); !package.empty()) name = std::move(package);
  }
  InferredDatabase database = database_from_commands(*commands, name, context.scanner, allowed_prober(context));
  database.database.generator = spec::Generator{"marnel", "zuvo compile_commands.json"};
  database.notices = std::move(notices);
  check_requested_target(database, detection, context, true);
  return database;
}

std::optional<Claim> ZuvoProvider::detect(std::string_view root) const {
  std::string manifest = join(root, "zuvo.toml");
  if (!regular_file(manifest)) return std::nullopt;
  Claim claim;
  claim.provider = "zuvo";
  claim.confidence = 100;
  claim.root = std::string(root);
  claim.manifest = std::move(manifest);
  claim.compile_commands = zuvo_fallback_database(root);
  return claim;
}

Answer ZuvoProvider::describe(Claim const& claim, ProviderContext const& context) const {
  Detection detection;
  detection.kind = SourceKind::zuvo;
  detection.root = claim.root;
  detection.manifest = claim.manifest;
  detection.build_directory = claim.build_directory;
  detection.compile_commands = claim.compile_commands;
  detection.build_database = claim.build_database;
  return from_result(load_zuvo(detection, context));
}

std::vector<std::string> ZuvoProvider::watch_inputs(Claim const&) const {
  return {"zuvo.toml", "zuvo.lock", ".pelgo.json", "compile_commands.json", "target/.last-result.json"};
}

}  // namespace project
