#include "engine/clangd/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <format>

#include "engine/clangd/crashreport.h"
#include "engine/clangd/engine.h"
#include "engine/clangd/exits.h"

namespace engine::clangd {
namespace {

bool has(std::vector<std::string> const& all, std::string_view prefix) {
  return std::ranges::any_of(all, [&](std::string const& a) { return a.starts_with(prefix); });
}

TEST(CommandLine, always_passed_options_first) {
  ProcessConfig config;
  config.database_directory = "/c/cdb";
  std::vector<std::string> expected{"--experimental-modules-support",
                                    "--use-dirty-headers",
                                    "--compile-commands-dir=/c/cdb",
                                    "--background-index",
                                    "--header-insertion=never",
                                    "--pretty=false",
                                    "--log=info"};
  EXPECT_EQ(clangd_arguments(config), expected);
}

TEST(CommandLine, user_arguments_override_conditional_options) {
  struct Case {
    std::vector<std::string> user;
    std::string_view option;
    bool passed;
  };
  ProcessConfig config;
  config.workers = 8;
  config.fallback_style = "llvm";
  config.limit_results = 1000;
  for (Case const& c :
       {Case{{"-j4"}, "-j=", false}, Case{{"--jobs=2"}, "-j=8", true},
        Case{{"-fallback-style=google"}, "--fallback-style=", false},
        Case{{"--fallback-styles"}, "--fallback-style=llvm", true},
        Case{{"-limit-results=5"}, "--limit-results=", false}, Case{{"--limit-results"}, "--limit-results=", false},
        Case{{"--limit-results5"}, "--limit-results=1000", true}}) {
    config.extra_arguments = c.user;
    std::vector<std::string> arguments = clangd_arguments(config);
    EXPECT_EQ(has(arguments, c.option), c.passed) << c.user[0];
    EXPECT_EQ(arguments.back(), c.user.back());
  }
}

TEST(CommandLine, added_options_only_for_the_engine_that_has_them) {
  ProcessConfig config;
  config.sandboxed = true;
  config.cache_payload_mib = 512;
  config.managed_input_roots = {"/z", "/p"};
  config.memo_directory = "/memos";
  config.retained_asts = 6;
  config.input_recheck = 10;
  config.interactive_actions = 2;
  config.toolchain_module_root = "/c/toolchain-modules";
  config.toolchain_sources = {"/usr", "/z"};
  config.toolchain_cache_mib = 2048;
  config.version = "22.1.8";
  std::vector<std::string> plain = clangd_arguments(config);
  for (std::string_view added : {"--modules-builder", "--managed-input-root", "--module-memo-dir",
                                 "--max-retained-asts", "--module-input-recheck", "--interactive-actions"})
    EXPECT_FALSE(has(plain, added)) << added;

  // A changed build on the 22.1.8 base knows the module builder's options
  // and none of the others.
  config.version = "22.1.8-marnel.1";
  std::vector<std::string> changed = clangd_arguments(config);
  EXPECT_TRUE(has(changed, "--modules-builder-worker-policy=in-process"));
  EXPECT_TRUE(has(changed, "--modules-builder-owned-cache-payload-mib=0"));
  for (std::string_view toolchain :
       {"--modules-builder-toolchain-root=/c/toolchain-modules", "--modules-builder-toolchain-source=/usr",
        "--modules-builder-toolchain-source=/z", "--modules-builder-toolchain-cache-payload-mib=2048"})
    EXPECT_TRUE(has(changed, toolchain)) << toolchain;
  for (std::string_view added : {"--managed-input-root", "--module-memo-dir", "--max-retained-asts",
                                 "--module-input-recheck", "--interactive-actions"})
    EXPECT_FALSE(has(changed, added)) << added;

  // From its second mark on it also keeps module memos.
  config.version = "22.1.8-marnel.2";
  std::vector<std::string> memos = clangd_arguments(config);
  EXPECT_TRUE(has(memos, "--module-memo-dir=/memos"));
  for (std::string_view added :
       {"--managed-input-root", "--max-retained-asts", "--module-input-recheck", "--interactive-actions"})
    EXPECT_FALSE(has(memos, added)) << added;
  for (std::string_view version : {"22.1.8-marnel.1", "22.1.8-marnel.2x", "22.1.8-marnel.", "22.1.8"})
    EXPECT_FALSE(has_memo_option(version)) << version;

  // From its fourth mark on it knows the module input and scheduler options.
  config.version = "22.1.8-marnel.4";
  std::vector<std::string> fourth = clangd_arguments(config);
  for (std::string_view added : {"--managed-input-root=/p", "--module-memo-dir=/memos", "--max-retained-asts=6",
                                 "--module-input-recheck=10", "--interactive-actions=2"})
    EXPECT_TRUE(has(fourth, added)) << added;
  for (std::string_view version : {"22.1.8-marnel.3", "22.1.8-marnel.4x", "22.1.8"})
    EXPECT_FALSE(has_added_options(version)) << version;
  EXPECT_TRUE(has_added_options("22.1.8-marnel.12"));

  config.version = "23.1.0-marnel.13";
  std::vector<std::string> maintained = clangd_arguments(config);
  EXPECT_TRUE(has(maintained, "--modules-builder-worker-policy=in-process"));
  EXPECT_TRUE(has(maintained, "--modules-builder-owned-cache-payload-mib=0"));
  EXPECT_FALSE(has(maintained, "--modules-builder-owned-cache-payload-mib=512"));
  EXPECT_TRUE(has(maintained, "--managed-input-root=/p"));
  EXPECT_TRUE(has(maintained, "--interactive-actions=2"));

  config.extra_arguments = {"--modules-builder-worker-policy=threads", "--managed-input-root=/mine"};
  maintained = clangd_arguments(config);
  EXPECT_TRUE(has(maintained, "--modules-builder-owned-cache-payload-mib=512"));
  EXPECT_FALSE(has(maintained, "--modules-builder-worker-policy=in-process"));
  EXPECT_FALSE(has(maintained, "--managed-input-root=/z"));
}

// An engine that builds modules in workers gets the policy that turns them
// on, and only with it the owned cache's payload: the payload alone makes it
// refuse every module build.
TEST(CommandLine, module_build_workers_and_the_owned_cache) {
  ProcessConfig config;
  config.version = "22.1.8-marnel.4";
  config.cache_payload_mib = 1024;
  config.module_build_workers = true;
  std::vector<std::string> on = clangd_arguments(config);
  EXPECT_TRUE(has(on, "--modules-builder-worker-policy=when-supported"));
  EXPECT_TRUE(has(on, "--modules-builder-owned-cache-payload-mib=1024"));
  EXPECT_EQ(module_builds_in_use(on), (ModuleBuildsInUse{true, true}));

  config.cache_payload_mib = 0;  // an unlimited cache budget: no owned cache
  EXPECT_EQ(module_builds_in_use(clangd_arguments(config)), (ModuleBuildsInUse{true, false}));

  config.cache_payload_mib = 1024;
  config.extra_arguments = {"--modules-builder-worker-policy=in-process"};
  std::vector<std::string> user = clangd_arguments(config);
  EXPECT_FALSE(has(user, "--modules-builder-worker-policy=when-supported"));
  EXPECT_TRUE(has(user, "--modules-builder-owned-cache-payload-mib=0"));
  EXPECT_FALSE(has(user, "--modules-builder-owned-cache-payload-mib=1024"));
  EXPECT_EQ(module_builds_in_use(user), (ModuleBuildsInUse{false, false}));
  // A user's workers keep the cache the configuration sizes.
  config.extra_arguments = {"--modules-builder-worker-policy=required"};
  EXPECT_TRUE(has(clangd_arguments(config), "--modules-builder-owned-cache-payload-mib=1024"));

  config.extra_arguments = {};
  config.sandboxed = true;
  std::vector<std::string> sandboxed = clangd_arguments(config);
  EXPECT_FALSE(has(sandboxed, "--modules-builder-worker-policy=when-supported"));
  EXPECT_EQ(module_builds_in_use(sandboxed), (ModuleBuildsInUse{false, false}));

  // Neither is left to the engine's defaults, which turn both on from its
  // sixth mark: an engine without workers is told to build in clangd, and
  // one with workers but no cache size gets no owned cache.
  config.sandboxed = false;
  config.module_build_workers = false;
  for (std::string_view version : {"22.1.8-marnel.2", "22.1.8-marnel.6"}) {
    config.version = version;
    std::vector<std::string> without = clangd_arguments(config);
    EXPECT_TRUE(has(without, "--modules-builder-worker-policy=in-process")) << version;
    EXPECT_TRUE(has(without, "--modules-builder-owned-cache-payload-mib=0")) << version;
    EXPECT_FALSE(has(without, "--modules-builder-owned-cache-payload-mib=1024")) << version;
    EXPECT_EQ(module_builds_in_use(without), (ModuleBuildsInUse{false, false})) << version;
  }
  config.module_build_workers = true;
  config.cache_payload_mib.reset();
  std::vector<std::string> no_size = clangd_arguments(config);
  EXPECT_TRUE(has(no_size, "--modules-builder-worker-policy=when-supported"));
  EXPECT_TRUE(has(no_size, "--modules-builder-owned-cache-payload-mib=0"));
  EXPECT_EQ(module_builds_in_use(no_size), (ModuleBuildsInUse{true, false}));
  // A clangd that is not a changed build knows neither option.
  config.version = "22.1.8";
  EXPECT_FALSE(has(clangd_arguments(config), "--modules-builder"));
  EXPECT_EQ(
      module_builds_in_use({"--modules-builder-worker-policy=required", "--modules-builder-owned-cache-payload-mib=x"}),
      (ModuleBuildsInUse{true, false}));
}

TEST(CommandLine, engine_arguments_split_like_a_shell) {
  struct Case {
    char const* text;
    std::vector<std::string> words;
  };
  for (Case const& c :
       {Case{"  --log=verbose   -j=1 ", {"--log=verbose", "-j=1"}}, Case{"", {}}, Case{"   ", {}},
        Case{"--query-driver='/opt/my tools/*'", {"--query-driver=/opt/my tools/*"}},
        Case{"\"a b\" c\\ d", {"a b", "c d"}}, Case{"\"say \\\"hi\\\" \\n\"", {"say \"hi\" \\n"}}, Case{"''", {""}}})
    EXPECT_EQ(split_arguments(c.text), c.words) << c.text;
}

TEST(CommandLine, clangd_texts) {
  EXPECT_EQ(parse_clangd_version("Debian clangd version 22.1.8 (1~deb12u1)\nFeatures: linux+grpc\n"), "22.1.8");
  EXPECT_EQ(parse_clangd_version("short\nclangd version 23.1.0\r\n"), "23.1.0");
  EXPECT_EQ(parse_clangd_version("no version here at all\n"), "");

  EXPECT_EQ(format_fallback_style("AUTO", true, true), "zuvo");
  EXPECT_EQ(format_fallback_style("auto", true, false), "");
  EXPECT_EQ(format_fallback_style("zuvo", false, true), "");
  EXPECT_EQ(format_fallback_style("LLVM", false, false), "LLVM");

  using base::log::Level;
  EXPECT_EQ(clangd_log_level("E[12:00] bad"), Level::warning);
  for (char const* line : {"D[x", "I[x", "V[x"}) EXPECT_EQ(clangd_log_level(line), Level::debug) << line;
  for (char const* line : {"X[x", "E", "", "Error"}) EXPECT_EQ(clangd_log_level(line), Level::info) << line;

  EXPECT_EQ(rejected_option("clangd-22: Unknown command line argument '--bogus'.  Try: 'clangd-22 --help'"), "--bogus");
  EXPECT_EQ(rejected_option("clangd-22: for the --log option: may only occur zero or one times!"), "--log");
  EXPECT_FALSE(rejected_option("I[10:00:00.000] clangd version 22.1.8"));
}

TEST(ModuleLog, failures_and_lock_waits) {
  struct Case {
    char const* line;
    ModuleFailure failure;
    FailureKind kind;
  };
  for (Case const& c : {
           Case{"E[10:00:00.000] Failed to build module m; due to Failed to compile /p/m.cppm. Use '--log=verbose' to "
                "see",
                {"m", "Failed to compile /p/m.cppm", "/p/m.cppm", ""},
                FailureKind::compile},
           Case{"Failed to build module prerequisites for /p/a.cpp; Don't get the module unit for module x: none",
                {"x", "Don't get the module unit for module x: none", "", "/p/a.cpp"},
                FailureKind::unresolved},
           Case{"Failed to build module prerequisites for /p/a.cpp; module worker failed: In file included from "
                "/p/m.cppm:3: /p/h.h:4:2: error: bad thing   more",
                {"", "Failed to compile /p/m.cppm: bad thing", "/p/m.cppm", "/p/a.cpp"},
                FailureKind::compile},
           Case{"Failed to build module prerequisites for /p/a.cpp; module worker failed: /p/n.cppm:7:1: error: x",
                {"", "Failed to compile /p/n.cppm: x", "/p/n.cppm", "/p/a.cpp"},
                FailureKind::compile},
           Case{"Keeping import of third-party module std.compat because; it is outside",
                {"std.compat", "it is outside", "", ""},
                FailureKind::other},
       }) {
    auto failure = parse_module_failure(c.line);
    ASSERT_TRUE(failure) << c.line;
    EXPECT_EQ(*failure, c.failure) << c.line;
    EXPECT_EQ(failure_kind(*failure), c.kind) << c.line;
  }
  EXPECT_FALSE(parse_module_failure("Failed to build module m without a semicolon"));
  EXPECT_FALSE(parse_module_failure("Keeping import of third-party module"));
  EXPECT_TRUE(transient_module_failure({"m", "Failed to open lock file anchor /x", "", ""}));

  EXPECT_EQ(failure_action(FailureKind::unresolved, {false, true, false, false}), FailureAction::wait_for_read);
  EXPECT_EQ(failure_action(FailureKind::unresolved, {true, true, true, false}), FailureAction::record);
  EXPECT_EQ(failure_action(FailureKind::unresolved, {true, false, false, false}), FailureAction::fall_back_to_kit);
  EXPECT_EQ(failure_action(FailureKind::compile, {true, true, true, true}), FailureAction::record);

  EXPECT_EQ(parse_module_lock_wait("V[x] Still waiting for module lock /c/.locks/m after 3 after 5s"),
            "/c/.locks/m after 3");
  EXPECT_FALSE(parse_module_lock_wait("Still waiting for module lock    after 5s"));
  EXPECT_TRUE(loader_failure("clangd: error while loading shared libraries: libz.so.1"));
  EXPECT_FALSE(loader_failure("E[10:00] error while loading shared libraries"));
  EXPECT_EQ(pcm_original_source("\x01/tmp/x/m.cppm\x00 a/b.cpp /p/q.cpp"), "/tmp/x/m.cppm");
  EXPECT_EQ(pcm_original_source("nothing/here.cpp"), "");
}

TEST(ClangdLog, ast_builds_name_the_file_and_version) {
  struct Case {
    std::string_view line;
    std::optional<AstBuild> build;
  };
  for (Case const& c : std::initializer_list<Case>{
           {"I[10:00:00.000] ASTWorker building file /w/a.cpp version 7 with command ", AstBuild{"/w/a.cpp", 7}},
           {"V[10:00] ASTWorker building file /w/my version file.cpp version -2",
            AstBuild{"/w/my version file.cpp", -2}},
           {"I[10:00:00.000] ASTWorker building file /w/a.cpp version x7 with command ", std::nullopt},
           {"ASTWorker building file /w/a.cpp version 7 with command ", std::nullopt},  // no severity
           {"I[10:00] ASTWorker building file version 7", std::nullopt},
           {"I[10:00] ASTWorker building file /w/a.cpp", std::nullopt},
       })
    EXPECT_EQ(parse_ast_build(c.line), c.build) << c.line;
}

// A crash report as clangd, LLVM and the runner print it: what each line
// adds, and that only the report's lines pass whole into the log.
TEST(ClangdLog, crash_reports_keep_action_file_exception_and_stack) {
  CrashReport report;
  std::vector<std::string_view> const lines = {
      "I[10:00] ASTWorker building file /w/a.cpp version 1 with command ",
      "Signalled during AST worker action: Build AST",
      "  Filename: /w/a.cpp ",
      "  Directory: /w",
      "PLEASE submit a bug report to the maintainers",
      "Stack dump:",
      "0.\tProgram arguments: clangd",
      " #0 0x0000 llvm::sys::PrintStackTrace",
      "#1 0x0001 clang::Sema::Check",
      "Exception Code: 0xC0000005",
      "quarvel: fault: access violation at 0x10",
      "quarvel:   #0 clangd.qve+0x12",
      "I[10:01] a later line",
      "#2 0x0002 not a frame any more",
  };
  std::vector<bool> important;
  std::optional<CrashContext> last;
  for (std::string_view line : lines) {
    CrashReport::Read read = report.read(line);
    important.push_back(read.important);
    if (read.crash) last = read.crash;
  }
  EXPECT_EQ(important,
            (std::vector<bool>{false, true, true, true, true, true, true, true, true, true, true, true, false, false}));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->action, "Build AST");
  EXPECT_EQ(last->file, "/w/a.cpp");
  EXPECT_EQ(last->exception, "access violation at 0x10");
  EXPECT_EQ(last->stack,
            (std::vector<std::string>{"0.\tProgram arguments: clangd", "#0 0x0000 llvm::sys::PrintStackTrace",
                                      "#1 0x0001 clang::Sema::Check", "#0 clangd.qve+0x12"}));

  // A preamble crash names its action; frames stop at 64.
  CrashReport preamble;
  EXPECT_FALSE(preamble.read("Signalled while building preamble").crash);
  EXPECT_EQ(preamble.read("  Filename: /w/b.cpp").crash->action, "building preamble");
  EXPECT_TRUE(preamble.read("Stack dump:").important);
  std::optional<CrashContext> full;
  for (int i = 0; i < 70; ++i)
    if (auto read = preamble.read(std::format("#{} 0x0 f", i)); read.crash) full = read.crash;
  EXPECT_EQ(full->stack.size(), CrashReport::STACK_LIMIT);
  EXPECT_EQ(full->stack.back(), "#63 0x0 f");

  // From a worker thread on Linux, LLVM prints its frames first, without a
  // "Stack dump:" line, and clangd names the action after them.
  CrashReport linux_order;
  for (std::string_view line :
       {"PLEASE submit a bug report to the maintainers", " #0 0x0000 llvm::sys::PrintStackTrace",
        "#1 0x0001 clang::Sema::Check", "Signalled during AST worker action: Build AST"})
    EXPECT_TRUE(linux_order.read(line).important) << line;
  std::optional<CrashContext> const named = linux_order.read("  Filename: /w/a.cpp").crash;
  ASSERT_TRUE(named);
  EXPECT_EQ(
      *named,
      (CrashContext{
          "Build AST", "/w/a.cpp", "", {"#0 0x0000 llvm::sys::PrintStackTrace", "#1 0x0001 clang::Sema::Check"}}));
  // A frame-shaped line after the report is no frame of it.
  EXPECT_FALSE(linux_order.read("#2 0x0002 later").important);

  // A file named beside its command's folder is read in that folder; an
  // absolute one stays as it is.
  CrashReport relative;
  relative.read("Signalled during AST worker action: Update");
  EXPECT_EQ(relative.read("  Filename: src/a.cpp").crash->file, "src/a.cpp");
  EXPECT_EQ(relative.read("  Directory: /w").crash->file, "/w/src/a.cpp");
  EXPECT_FALSE(relative.read("  Directory: /elsewhere").crash);
  EXPECT_FALSE(report.read("  Directory: /elsewhere").crash);

  // The runner's report by itself: the reason, then its frames.
  RunnerFault fault;
  EXPECT_EQ(fault.read("quarvel:   #0 clangd.qve+0x12"), CrashContext{});  // a frame before any fault
  EXPECT_EQ(fault.read("quarvel: fault: SIGSEGV at 0x10")->exception, "SIGSEGV");
  EXPECT_EQ(fault.read("quarvel:   #0 /p/clangd.qve+0x12")->stack, std::vector<std::string>{"clangd.qve+0x12"});
  EXPECT_FALSE(fault.read("I[10:00] nothing of the runner's"));
}

TEST(BuildTimes, read_from_clangds_log) {
  BuildTimesLog log;
  log.add("I[10:00:00.000] Built preamble of size 123 for file /p/a.cpp version 3 in 0.25 seconds");
  log.add("I[10:00:01.000] Built preamble of size 123 for file /p/a.cpp version 4 in 0.75 seconds");
  log.add("Built preamble of size 1 for file /p/a.cpp version 5 in 0.5s seconds");
  log.add("Built preamble of size 1 for file /p/a.cpp version 5 in fast seconds");
  log.add("V[10:00:02.000] Built prerequisite modules for file /p/a.cpp in 1.5 seconds");
  log.add("I[10:00:02.000] ASTWorker building file /p/a.cpp version 4 with command x");
  log.add("ASTWorker building file /p/b.cpp without one");
  auto times = log.times();
  ASSERT_EQ(times.size(), 1u);
  FileBuildTimes const& a = times.at("/p/a.cpp");
  EXPECT_EQ(a.preambles, 2u);
  EXPECT_DOUBLE_EQ(a.preamble_seconds, 1.0);
  EXPECT_DOUBLE_EQ(a.preamble_max_seconds, 0.75);
  EXPECT_EQ(a.module_builds, 1u);
  EXPECT_DOUBLE_EQ(a.module_seconds, 1.5);
  EXPECT_EQ(a.asts, 1u);

  BuildTimesLog full;
  for (int i = 0; i < 2000; ++i) full.add(std::format("ASTWorker building file /f{} version 1", i));
  full.add("ASTWorker building file /new version 1");
  full.add("ASTWorker building file /f7 version 2");
  auto held = full.times();
  EXPECT_EQ(held.size(), 2000u);
  EXPECT_FALSE(held.contains("/new"));
  EXPECT_EQ(held.at("/f7").asts, 2u);
}

TEST(Engine, typing_pause_follows_the_last_build) {
  using namespace std::chrono_literals;
  EXPECT_EQ(typing_pause(std::nullopt), 400ms);
  EXPECT_EQ(typing_pause(100ms), 300ms);
  EXPECT_EQ(typing_pause(500ms), 600ms);
  EXPECT_EQ(typing_pause(2s), 1000ms);
  EXPECT_TRUE(builds_main_file("textDocument/codeLens"));
  EXPECT_TRUE(builds_main_file("textDocument/semanticTokens/full/delta"));
  EXPECT_FALSE(builds_main_file("textDocument/hover"));
  EXPECT_EQ(side_document_path("/w/notes/a.cpp"), "/w/notes/a.marnel-format.cpp");
  EXPECT_EQ(side_document_path("/w/README"), "/w/README.marnel-format");
  EXPECT_TRUE(is_side_document("file:///w/README.marnel-format"));
  EXPECT_TRUE(is_side_document("file:///w/a.marnel-format.cpp"));
  EXPECT_FALSE(is_side_document("file:///w/a.marnel-formats/b.cpp"));
}

TEST(Engine, line_limiter_tells_what_it_left_out) {
  LineLimiter limiter(2, 1000);
  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(limiter.admit(t), std::make_pair(true, std::uint64_t{0}));
  EXPECT_EQ(limiter.admit(t), std::make_pair(true, std::uint64_t{0}));
  EXPECT_EQ(limiter.admit(t), std::make_pair(false, std::uint64_t{0}));
  EXPECT_EQ(limiter.admit(t), std::make_pair(false, std::uint64_t{0}));
  EXPECT_EQ(limiter.admit(t + std::chrono::seconds(1)), std::make_pair(true, std::uint64_t{2}));
}

TEST(Exits, conditions_in_words) {
  struct Case {
    std::int32_t code;
    bool signalled;
    ExitHost host;
    std::int32_t kind;
    char const* text;
  };
  for (Case c :
       {Case{9, true, ExitHost::posix, 2, "SIGKILL (signal 9)"},
        Case{128 + 11, true, ExitHost::posix, 1, "SIGSEGV (signal 11)"},
        Case{12, true, ExitHost::posix, 1, "signal 12"}, Case{3, false, ExitHost::posix, 0, "status 3"},
        Case{static_cast<std::int32_t>(0xC0000005), false, ExitHost::windows, 1, "an access violation (0xC0000005)"},
        Case{-1, false, ExitHost::windows, 0, "status -1"},
        Case{-1, true, ExitHost::windows, 2, "a terminated (0xFFFFFFFF)"},
        Case{static_cast<std::int32_t>(0xC0000001), false, ExitHost::windows, 1, "status 0xC0000001"}}) {
    ExitCondition condition = exit_condition(c.code, c.signalled, c.host);
    EXPECT_EQ(condition.kind, c.kind) << c.text;
    EXPECT_EQ(condition.text(), c.text);
  }

  EXPECT_EQ(runner_fault_line("quarvel: fault: bad read at 0x10 at 0x20\r\n"), (FaultLine{"bad read at 0x10", ""}));
  EXPECT_EQ(runner_fault_line("quarvel: fault: bad read"), (FaultLine{"bad read", ""}));
  EXPECT_FALSE(runner_fault_line("quarvel: fault: "));
  EXPECT_EQ(runner_fault_line("quarvel:   #3 C:\\m\\clangd.img+0x1f"), (FaultLine{"", "clangd.img+0x1f"}));
  EXPECT_FALSE(runner_fault_line("quarvel:   #3 clangd.img"));

  ExitCondition fault = exit_condition(11, true, ExitHost::posix);
  ExitCondition kill = exit_condition(9, true, ExitHost::posix);
  EXPECT_EQ(exit_suspects(kill, "/p/a.cpp", {}, {}).rule, ExitSuspects::Rule::named);
  EXPECT_EQ(exit_suspects(kill, std::nullopt, {"/p/a.cpp"}, {}).rule, ExitSuspects::Rule::nobody);
  auto two = exit_suspects(fault, std::nullopt, {"/a", "/b"}, {});
  EXPECT_EQ(two.rule, ExitSuspects::Rule::in_flight);
  EXPECT_FALSE(two.conclusive);
  EXPECT_TRUE(exit_suspects(fault, std::nullopt, {"/a"}, {}).conclusive);
  EXPECT_FALSE(exit_suspects(exit_condition(1, false, ExitHost::posix), std::nullopt, {"/a"}, {}).conclusive);
  EXPECT_EQ(to_string(exit_suspects(fault, std::nullopt, {}, {"/g"}).rule), "guessed");

  StartBudget budget(64);
  budget.started(56);
  EXPECT_EQ(budget.left(2), 4u);
  EXPECT_TRUE(budget.automatic(2));
  budget.started(2);
  EXPECT_EQ(budget.left(2), 3u);
  EXPECT_FALSE(budget.automatic(2));
  budget.started(6);
  EXPECT_EQ(budget.left(2), 0u);
  EXPECT_FALSE(StartBudget(0).left(2));

  BuildsInFlight builds;
  builds.began("a", "/A");
  builds.began("b", "/B");
  builds.began("a", "/A2");
  builds.ended("b");
  EXPECT_EQ(builds.files(), std::vector<std::string>{"/A2"});
}

}  // namespace
}  // namespace engine::clangd
