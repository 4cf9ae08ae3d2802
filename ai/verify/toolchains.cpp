#include "ai/verify/toolchains.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <format>
#include <memory>
#include <optional>
#include <set>

#include "base/path.h"
#include "base/text.h"
#include "base/workers.h"
#include "orchestrator/kernel/kernel.h"
#include "project/model.h"
#include "tools/toolrun.h"
#include "zuvolibs/os/fs.h"

namespace ai::verify {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Deep enough for any real tree; a chain of links inside the workspace that
// nests further is not followed.
constexpr int MOST_DEPTH = 64;
constexpr std::size_t MOST_OUTPUT = 2000;

bool skipped(std::string_view name) { return std::ranges::find(SKIPPED, name) != SKIPPED.end(); }

struct SyncContext {
  std::string root;                 // canonical source root
  std::string excluded;             // canonical; empty for none
  std::vector<std::string> active;  // canonical directories being synced, against link cycles
  bool fold = false;
};

// Replaces whatever stands at the target when it is not of the wanted kind,
// so nothing is ever written through a link or over a folder.
void clear_unless(fs::path const& target, bool directory) {
  std::error_code ec;
  auto status = fs::symlink_status(target, ec);
  if (ec || !fs::exists(status)) return;
  bool fits = directory ? fs::is_directory(status) : fs::is_regular_file(status);
  if (!fits) fs::remove_all(target, ec);
}

void sync_directory(std::string const& source, std::string const& destination, SyncContext& context, int depth) {
  auto style = base::host_path_style();
  std::error_code ec;
  fs::path destination_path = os::fs::from_utf8(destination);
  clear_unless(destination_path, true);
  fs::create_directories(destination_path, ec);
  std::set<std::string, std::less<>> seen;
  for (std::string const& entry : base::children(source)) {
    std::string name(base::file_name(entry));
    if (skipped(name)) continue;
    std::string real = base::canonical_path(entry);
    if (real.empty() || !base::is_within(real, context.root, context.fold)) continue;
    if (!context.excluded.empty() && (base::is_within(real, context.excluded, context.fold) ||
                                      base::is_within(context.excluded, real, context.fold)))
      continue;
    std::string target = base::join_path(destination, name, style);
    if (base::is_directory(real)) {
      if (depth >= MOST_DEPTH || std::ranges::find(context.active, real) != context.active.end()) continue;
      seen.insert(name);
      context.active.push_back(real);
      sync_directory(entry, target, context, depth + 1);
      context.active.pop_back();
      continue;
    }
    seen.insert(name);
    auto content = os::fs::read(os::fs::from_utf8(entry));
    if (!content) continue;
    fs::path target_path = os::fs::from_utf8(target);
    clear_unless(target_path, false);
    bool present = fs::exists(fs::symlink_status(target_path, ec));
    std::string old;
    if (present)
      if (auto read = os::fs::read(target_path)) old = std::move(*read);
    if (!present || old != *content) (void)os::fs::write(target_path, *content);
  }
  for (std::string const& entry : base::children(destination)) {
    std::string_view name = base::file_name(entry);
    if (skipped(name) || seen.contains(name)) continue;
    fs::remove_all(os::fs::from_utf8(entry), ec);
  }
}

query::Failure failure(std::string code, std::string message) { return {std::move(code), std::move(message), nullptr}; }

std::string last_bytes(std::string text) {
  if (text.size() > MOST_OUTPUT) text.erase(0, text.size() - MOST_OUTPUT);
  return text;
}

ToolchainBuild build_one(query::View& view, std::string const& program, std::string const& toolchain,
                         std::string const& copy, query::Deadline deadline) {
  ToolchainBuild build;
  build.toolchain = toolchain;
  sync_tree(view.root(), copy, view.kernel().workspace().cache_directory());
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - query::Clock::now()).count();
  toolrun::Request request;
  request.program = program;
  request.arguments = {"build", "--toolchain", toolchain};
  request.workDirectory = copy;
  request.purpose = "review-build";
  request.root = view.root();
  request.network_use = toolrun::NetworkUse::offline;
  request.bounds.time_limit = std::chrono::milliseconds(std::max<std::int64_t>(left, 1000));
  request.bounds.grace = 2000ms;
  request.bounds.drain = 1000ms;
  request.bounds.output_limit = 268435456;
  request.bounds.error_limit = 1048576;
  request.environment_wait_ms = 0;
  auto start = query::Clock::now();
  // The build runs on a worker while this call waits as for the engines:
  // the other calls go on meanwhile. A call that is cancelled still waits
  // here for the build's own time limit.
  using Output = std::expected<os::process::bounded_output, base::Error>;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto result = std::make_shared<std::optional<Output>>();
  {
    base::Workers worker;
    if (auto failure = worker.start([request, finished, result](std::stop_token) {
          *result = toolrun::run(request);
          finished->store(true);
        })) {
      build.output = *failure;
      return build;
    }
    (void)view.kernel().wait_until([&finished] { return finished->load(); },
                                   request.bounds.time_limit.count() + request.bounds.grace.count());
  }
  auto output = std::move(**result);
  build.seconds =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(query::Clock::now() - start).count()) /
      1e9;
  if (!output) {
    build.output = output.error().message;
    return build;
  }
  if (output->timed_out) {
    build.output = "the build did not finish in time";
    return build;
  }
  build.ran = true;
  build.exit_code = output->status.abnormal ? -1 : output->status.code;
  build.built = output->status.success();
  std::string combined = output->output + "\n" + output->error;
  build.diagnostics =
      parse_compiler_output(combined, copy, view.root(), [&view](std::string_view path) { return view.text_of(path); });
  bool parsed_error = std::ranges::any_of(build.diagnostics, [](auto const& d) { return d.severity == "error"; });
  if (!build.built && !parsed_error) build.output = last_bytes(std::move(combined));
  return build;
}

}  // namespace

std::string toolchain_folder(std::string_view toolchain) {
  std::string out(toolchain);
  for (char& c : out)
    if (!base::is_identifier_char(c) && c != '-' && c != '.') c = '_';
  return out;
}

std::string refused_toolchain(std::string_view toolchain) {
  if (toolchain.empty()) return "a toolchain name is empty";
  if (toolchain == "." || toolchain == "..") return std::format("\"{}\" is not a toolchain name", toolchain);
  if (toolchain.size() > MOST_TOOLCHAIN_NAME)
    return std::format("a toolchain name is longer than {} bytes", MOST_TOOLCHAIN_NAME);
  if (toolchain.front() == '-')
    return std::format("\"{}\" is not a toolchain name: it would be read as an option", toolchain);
  if (std::ranges::any_of(toolchain, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return "a toolchain name holds a control character";
  return {};
}

void sync_tree(std::string_view source, std::string_view destination, std::string_view excluded) {
  SyncContext context;
  context.root = base::canonical_path(source);
  if (context.root.empty()) return;
  context.fold = base::host_folds_case();
  if (!excluded.empty()) {
    context.excluded = base::canonical_path(excluded);
    if (context.excluded.empty()) context.excluded = base::normalize_path(excluded, base::host_path_style());
  }
  // The copy itself is never copied into itself when it lies in the source.
  std::string copy = base::normalize_path(destination, base::host_path_style());
  if (context.excluded.empty() && base::is_within(copy, context.root, context.fold)) context.excluded = copy;
  context.active.push_back(context.root);
  sync_directory(std::string(source), copy, context, 0);
}

query::Result<ToolchainComparison> compare_toolchains(query::View& view, std::span<std::string const> toolchains,
                                                      query::Deadline deadline) {
  auto& workspace = view.kernel().workspace();
  if (!workspace.trusted())
    return std::unexpected(failure("untrusted", "the workspace is not trusted, so no toolchain is run"));
  std::vector<std::string> names;
  for (std::string const& name : toolchains)
    if (std::ranges::find(names, name) == names.end()) names.push_back(name);
  if (names.size() < 2) return std::unexpected(query::invalid_arguments("name at least two toolchains to compare"));
  for (std::string const& name : names)
    if (std::string refused = refused_toolchain(name); !refused.empty())
      return std::unexpected(query::invalid_arguments(std::move(refused)));
  if (names.size() > MOST_TOOLCHAINS)
    return std::unexpected(query::invalid_arguments(std::format("name at most {} toolchains", MOST_TOOLCHAINS)));

  view.settle(deadline);
  auto model = workspace.project_model();
  if (!model || model->detected != project::SourceKind::zuvo)
    return std::unexpected(
        failure("unavailable", "cross-toolchain verification builds zuvo projects, and this workspace is not one"));
  std::string program = workspace.zuvo_executable();
  if (program.empty()) program = toolrun::find_program("zuvo").value_or("");
  if (program.empty()) return std::unexpected(failure("unavailable", "zuvo is not on PATH"));

  auto style = base::host_path_style();
  bool fold = base::host_folds_case();
  std::string copies = base::join_path(workspace.cache_directory(), "toolchains", style);
  ToolchainComparison comparison;
  for (std::string const& name : names) {
    std::string copy = base::join_path(copies, toolchain_folder(name), style);
    // The name checks keep every copy strictly inside "toolchains"; this is
    // the last word before anything is synced or removed there.
    if (!base::is_within(copy, copies, fold) || base::same_path(copy, copies, fold))
      return std::unexpected(query::invalid_arguments(std::format("\"{}\" is not a toolchain name", name)));
    comparison.builds.push_back(build_one(view, program, name, copy, deadline));
  }
  for (auto const& build : comparison.builds) {
    if (!build.ran || build.built) continue;
    std::vector<std::string> others;
    for (auto const& other : comparison.builds)
      if (other.built) others.push_back(other.toolchain);
    if (others.empty()) continue;
    for (auto const& diagnostic : build.diagnostics)
      if (diagnostic.severity == "error") comparison.divergences.push_back({build.toolchain, others, diagnostic});
  }
  return comparison;
}

lsp::json to_json(ToolchainComparison const& comparison) {
  lsp::json builds = lsp::json::array();
  for (auto const& build : comparison.builds) {
    lsp::json diagnostics = lsp::json::array();
    for (auto const& diagnostic : build.diagnostics) diagnostics.push_back(to_json(diagnostic));
    lsp::json item{{"built", build.built},        {"diagnostics", std::move(diagnostics)},
                   {"exitCode", build.exit_code}, {"ran", build.ran},
                   {"seconds", build.seconds},    {"toolchain", build.toolchain}};
    if (!build.output.empty()) item["output"] = build.output;
    builds.push_back(std::move(item));
  }
  lsp::json divergences = lsp::json::array();
  for (auto const& divergence : comparison.divergences)
    divergences.push_back({{"diagnostic", to_json(divergence.diagnostic)},
                           {"others", divergence.others},
                           {"toolchain", divergence.toolchain}});
  return {{"builds", std::move(builds)}, {"divergences", std::move(divergences)}};
}

}  // namespace ai::verify
