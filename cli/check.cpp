// The `check` and `model` commands over the shared loading step.
#include "cli/check.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <format>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "cli/commands.h"
#include "cli/load.h"
#include "cli/options.h"
#include "engine/clangd/confinement.h"
#include "engine/clangd/grants.h"
#include "engine/native/index.h"
#include "engine/payload.h"
#include "orchestrator/payloadcheck.h"
#include "project/boundary.h"
#include "project/scan.h"
#include "project/sources.h"
#include "spec/database.h"
#include "tools/toolrun.h"
#include "zuvolibs/os/dirs.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/process.h"
#include "zuvolibs/os/stdio.h"

namespace cli {

namespace {

using cmdline::App;
using cmdline::detail::ParsedArgs;

constexpr std::chrono::milliseconds CHECK_TIME_LIMIT{300000};

void print(std::string_view text) { (void)os::stdio::write_output(text); }

template <class Json>
void print_json(Json const& value) {
  print(value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

// A source as the scanner reads it: none past its bound, like one that
// cannot be read.
std::optional<std::string> read_text(std::string_view path) {
  auto text = os::fs::read(os::fs::from_utf8(path), project::SCAN_READ_LIMIT);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The directory --root names, made absolute, or the empty text without
// --root. When it names no directory: an error line and no value.
std::optional<std::string> root_option(std::string_view command, ParsedArgs const& args) {
  auto const given = args.value("root");
  if (!given) return std::string();
  std::string root = absolute(*given);
  if (root.empty() || !base::is_directory(root)) {
    (void)os::stdio::write_error(std::format("{}: no such directory: {}\n", command, root));
    return std::nullopt;
  }
  return root;
}

void print_account(std::string_view root, Loaded const& loaded) {
  project::ProjectModel const& model = loaded.model;
  std::string text = std::format("root      {}\n", root);
  text += std::format("source    {} (tier {}, level {})\n", project::to_string(model.source), model.tier, model.level);
  if (!model.producer.empty()) {
    text += std::format("producer  {}{}\n", model.producer,
                        model.producer_version.empty() ? std::string() : " " + model.producer_version);
  }
  text += std::format("profile   {} {} {} {}\n", model.kind, model.compiler, model.stdlib, model.target);
  text += std::format("engine    clangd {} {}{}\n", loaded.payload.clangd_version, loaded.payload.clangd,
                      loaded.payload.clangd_from == engine::ClangdFrom::search_path ? " (from the search path)" : "");
  text += std::format("database  {} entries, {} standard library units, {} left out\n", loaded.plan.entries.size(),
                      loaded.plan.std_units, loaded.plan.left_out.size());
  for (std::string const& unit : loaded.plan.left_out) text += std::format("left out  {}\n", unit);
  for (auto const& issue : model.issues) text += std::format("issue     [{}] {}\n", issue.code, issue.message);
  for (auto const& notice : model.notices) text += std::format("notice    [{}] {}\n", notice.code, notice.message);
  for (auto const& issue : loaded.plan.issues) {
    text += std::format("issue     [{}] {} ({})\n", issue.code, issue.message,
                        issue.file.empty() ? issue.module : issue.file);
  }
  print(text);
}

// What the server's own module index says of the file's imports, against
// every source of the build database and the standard library's modules.
void print_module_diagnostics(std::string const& file, Loaded const& loaded) {
  engine::native::index::ModuleIndex index;
  for (spec::Set const& set : loaded.model.database.sets) {
    for (spec::TranslationUnit const& unit : set.translation_units) {
      std::string source = spec::absolute_source(unit);
      if (auto text = read_text(source)) index.update(source, *text);
    }
  }
  if (auto text = read_text(file)) index.update(file, *text);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto const& manifest : project::module_manifests(loaded.model, loaded.kit ? &*loaded.kit : nullptr)) {
    pairs.emplace_back(manifest.path, manifest.origin);
  }
  index.set_external(engine::native::index::external_modules(pairs, spec::caching_metadata_reader()));

  auto const diagnostics = index.diagnostics(file);
  if (!diagnostics.is_array()) return;
  std::string text;
  std::string_view const name = base::file_name(file);
  for (auto const& diagnostic : diagnostics) {
    auto const line = diagnostic.value("/range/start/line"_json_pointer, std::int64_t{0});
    text += std::format("module    {}:{}: {}\n", name, line + 1, diagnostic.value("message", std::string()));
  }
  print(text);
}

// The engine database's folder lies in a temporary directory that others may
// write to, under a name they can foresee: it is made private, and one that
// is a link or another user's is refused, since its database would choose
// the engine's arguments.
std::expected<void, base::Error> claim_private_directory(std::string const& directory) {
  std::filesystem::path const path = os::fs::from_utf8(directory);
  if (auto made = os::fs::make_private_directories(path); !made) {
    return base::fail("create-directory", std::format("cannot create {}: {}", directory, made.error().message()));
  }
  std::error_code error;
  bool const link = std::filesystem::is_symlink(std::filesystem::symlink_status(path, error));
  if (link || os::fs::owned_by_another_user(path).value_or(false)) {
    return base::fail("check-directory-foreign",
                      std::format("{} is a link or belongs to another user; remove it", directory));
  }
  return {};
}

// The payload is checked as the server checks it, with the digests it
// keeps, before anything of it runs; false when its engine may not run. A
// clangd of the user's outside the payload reads nothing of it: the check
// is not made for it, and the account says so.
bool payload_allows_engine(engine::PayloadPaths const& payload) {
  if (payload.payload.empty()) return true;
  if (!engine::engine_from_payload(payload)) {
    print("payload   not checked: the engine lies outside it\n");
    return true;
  }
  auto const problems = engine::verify_payload_integrity(payload, orchestrator::payload_integrity_file());
  if (problems.empty()) {
    print("payload   sound\n");
    return true;
  }
  std::string text;
  // A problem of payload.json as a whole says so itself.
  for (auto const& [file, problem] : problems)
    text += file == "payload.json" ? std::format("payload   {}\n", problem)
                                   : std::format("payload   {} {}\n", file, problem);
  text += "clangd    not run: the payload is corrupt or was modified; reinstall it\n";
  print(text);
  return false;
}

// What the check's native clangd is held to, as the server's confined one
// is: the workspace, the check's own folder (its database and temporary
// files), the engine's installation, the package stores, the system's trees,
// the folders the plan names inside what project input may open, and the
// user's grants.
std::vector<os::process::grant> check_grants(std::string const& root, std::string const& directory,
                                             std::string const& temp, Loaded const& loaded,
                                             std::vector<engine::clangd::Grant> const& setting) {
  engine::clangd::StartGrantPlaces places;
  places.root = root;
  places.temp_directory = directory;
  places.clangd = loaded.payload.clangd;
  places.payload = loaded.payload.payload;
  places.plan = engine::clangd::plan_directories(
      loaded.plan, [](std::string_view name) { return toolrun::find_program(name); },
      engine::clangd::open_trees(loaded.plan.project_folders, {root, loaded.payload.payload, setting}));
  places.setting = setting;
  engine::clangd::GrantInputs inputs = engine::clangd::start_grant_inputs(places);
  inputs.writable.push_back(temp);
  return engine::clangd::process_grants(engine::clangd::engine_grants(inputs));
}

// What the account says of a native clangd nothing holds, or nothing.
std::optional<std::string> unconfined_line(engine::clangd::Confinement const& held, std::string_view setting) {
  if (held.confine) return std::nullopt;
  std::string const why = held.runs_free ? std::string(engine::clangd::NO_SYSTEM_CONFINEMENT)
                                         : std::format("marnel.engine.confine is {}", setting);
  return std::format("engine    not confined: the native clangd reads whatever the project's commands name ({})\n",
                     why);
}

// The engine's own check of the file against the plan's compile database.
int run_engine_check(std::string const& root, std::string const& file, Loaded const& loaded,
                     config::settings::Settings const& settings) {
  base::PathStyle const style = base::host_path_style();
  std::string const directory = base::join_path(base::spelled(os::dirs::temp()),
                                                std::format("marnel-check-{}", project::workspace_key(root)), style);
  if (auto claimed = claim_private_directory(directory); !claimed) {
    (void)os::stdio::write_error(std::format("check: {}\n", claimed.error().message));
    return EXIT_UNABLE;
  }
  if (auto written = normalize::write_engine_database(directory, loaded.plan); !written) {
    (void)os::stdio::write_error(std::format("check: {}\n", written.error().message));
    return EXIT_UNABLE;
  }
  engine::EngineCommand const command = engine::engine_command(loaded.payload.clangd, loaded.payload.runner);
  toolrun::Request request;
  request.program = command.program;
  request.arguments = command.arguments;
  request.arguments.insert(request.arguments.end(), {"--check=" + file, "--experimental-modules-support",
                                                     "--compile-commands-dir=" + directory, "--log=error"});
  request.workDirectory = root;
  request.root = root;
  request.purpose = "check";
  request.network_use = toolrun::NetworkUse::offline;
  request.bounds.time_limit = CHECK_TIME_LIMIT;
  request.bounds.grace = std::chrono::milliseconds(2000);
  request.bounds.drain = std::chrono::milliseconds(1000);
  request.bounds.output_limit = 268435456;
  request.bounds.error_limit = 1048576;
  // A native clangd is held to the project's folders as the server's is;
  // where nothing holds it, the account says so before it reads what the
  // project names.
  if (loaded.payload.runner.empty()) {
    std::string const setting = settings.string_value("engine.confine");
    engine::clangd::Confinement const held = engine::clangd::confinement(setting, true, os::process::can_confine());
    if (auto line = unconfined_line(held, setting)) print(*line);
    if (held.confine) {
      std::string const temp = base::join_path(directory, "tmp", style);
      if (auto made = os::fs::make_private_directories(os::fs::from_utf8(temp)); !made) {
        (void)os::stdio::write_error(std::format("check: cannot create {}: {}\n", temp, made.error().message()));
        return EXIT_UNABLE;
      }
      request.grants = check_grants(root, directory, temp, loaded,
                                    engine::clangd::parse_grant_setting(settings.list_value("grants")).grants);
      request.confine = true;
      for (char const* name : {"TMPDIR", "TMP", "TEMP"})
        request.environment_over.push_back(std::format("{}={}", name, temp));
    }
  }
  auto ran = toolrun::run(request);
  if (!ran) {
    (void)os::stdio::write_error(std::format("check: {}\n", ran.error().message));
    return EXIT_UNABLE;
  }
  bool const by_itself = !ran->timed_out && !ran->status.abnormal;
  print(ran->error);
  print(std::format("clangd    exit {}{}\n", by_itself ? ran->status.code : -1, ran->timed_out ? " (timed out)" : ""));
  return ran->status.success() && !ran->timed_out ? EXIT_OK : EXIT_NEGATIVE;
}

int check(ParsedArgs const& args) {
  // An empty argument names no file, not the current directory.
  std::string const given = args.value("file").value_or("");
  std::string const file = given.empty() ? given : absolute(given);
  if (file.empty() || !base::is_file(file)) {
    (void)os::stdio::write_error(std::format("check: no such file: {}\n", file));
    return EXIT_UNABLE;
  }
  base::PathStyle const style = base::host_path_style();
  auto const given_root = root_option("check", args);
  if (!given_root) return EXIT_UNABLE;
  std::string const root =
      !given_root->empty() ? *given_root : project::enclosing_project_root(base::parent_path(file, style));
  Loaded const loaded = load(root, args, !args.is_flag_set("untrusted"));
  print_account(root, loaded);
  print_module_diagnostics(file, loaded);
  if (!payload_allows_engine(loaded.payload)) return EXIT_NEGATIVE;
  if (loaded.payload.clangd.empty() || !base::is_file(loaded.payload.clangd)) {
    print("clangd    not found; skipped the semantic check\n");
    // A clangd the user named and that is not there is a failed check, not
    // a check without an engine.
    if (!args.value("clangd").value_or("").empty()) {
      (void)os::stdio::write_error(std::format("check: no clangd at {}\n", loaded.payload.clangd));
      return EXIT_NEGATIVE;
    }
    return loaded.plan.issues.empty() ? EXIT_OK : EXIT_NEGATIVE;
  }
  // clangd would read a unit kept from the engine with flags of its own.
  if (std::ranges::any_of(loaded.plan.left_out, [&](std::string const& unit) {
        return base::same_path(unit, file, base::host_folds_case());
      })) {
    print(std::format("clangd    not run: {} is left out of the engine database\n", base::file_name(file)));
    return EXIT_NEGATIVE;
  }
  return run_engine_check(root, file, loaded, session_options(args).settings);
}

int model(ParsedArgs const& args) {
  auto const given_root = root_option("model", args);
  if (!given_root) return EXIT_UNABLE;
  std::string const root = !given_root->empty() ? *given_root : absolute(base::current_directory());
  std::string const format = args.value("export").value_or("s1");
  // A format that cannot be printed is refused before anything is loaded or
  // probed.
  if (format != "compile-commands" && format != "engine" && format != "s1") {
    (void)os::stdio::write_error(std::format("unknown export format {}; use s1, compile-commands or engine\n", format));
    return EXIT_UNABLE;
  }
  Loaded const loaded = load(root, args, !args.is_flag_set("untrusted"));
  if (format == "compile-commands") {
    (void)os::stdio::write_error(
        "note: compile_commands.json has no module graph, toolchain or role information, and one set per file\n");
    print_json(spec::to_compile_commands(loaded.model.database, ""));
  } else if (format == "engine") {
    print_json(normalize::to_compile_commands(loaded.plan, true));
  } else {
    print_json(spec::to_json(loaded.model.database));
  }
  return EXIT_OK;
}

}  // namespace

App check_command(bool& handled, int& code) {
  App app("check");
  app.description("Load the project of a file, print the model, plan and diagnostics, and run clangd --check");
  app.option("root").takes_value(true).help("Project root (default: nearest build description)");
  app.arg("file").required(true);
  app.action([&handled, &code](ParsedArgs const& args) {
    handled = true;
    apply_log_level(args);
    code = check(args);
  });
  return app;
}

App model_command(bool& handled, int& code) {
  App app("model");
  app.description("Print the project model as S1, as compile_commands.json, or the engine database");
  app.option("root").takes_value(true).help("Project root (default: the current directory)");
  app.option("export").takes_value(true).help("s1 | compile-commands | engine");
  app.action([&handled, &code](ParsedArgs const& args) {
    handled = true;
    apply_log_level(args);
    code = model(args);
  });
  return app;
}

}  // namespace cli
