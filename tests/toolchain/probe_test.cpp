// Probing drivers through fake and real runners, and the probe cache.
#include "toolchain/probe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "tests/toolchain/support.h"
#include "toolchain/probe_ahead.h"
#include "zuvolibs/os/fs.h"

namespace {

using toolchain::ToolchainFacts;

// Answers each command line from a table (the last word is the query; the
// "-v" entry is the standard error of a command that has -v) and counts the
// commands it was given, from whichever threads ask.
struct FakeRunner {
  std::map<std::string, std::string> answers;
  std::string error_text;
  bool time_out = false;
  std::atomic<int> count = 0;

  toolchain::ProcessRunner runner() {
    return [this](std::span<std::string const> command) -> std::expected<os::process::bounded_output, base::Error> {
      ++count;
      os::process::bounded_output out;
      std::string query = command.size() > 1 ? command.back() : "";
      if (time_out) {
        out.timed_out = true;
        return out;
      }
      auto it = answers.find(query);
      if (it == answers.end()) {
        out.status.code = 1;
        out.error = error_text;
      } else {
        out.output = it->second;
      }
      if (auto verbose = answers.find("-v"); verbose != answers.end() && std::ranges::contains(command, "-v"))
        out.error = verbose->second;
      return out;
    };
  }
};

TEST(Probe, classifies_drivers) {
  using spec::Family;
  std::vector<std::pair<std::string, Family>> cases = {{"CL.EXE", Family::msvc},
                                                       {"cl", Family::msvc},
                                                       {"D:/VS/bin/cl.exe", Family::msvc},
                                                       {"clang-cl.exe", Family::clang_cl},
                                                       {"clang++-18", Family::clang},
                                                       {"arm-none-eabi-gcc", Family::gcc},
                                                       {"gcc-13", Family::gcc},
                                                       {"g++-13.2", Family::gcc},
                                                       {"g++-", Family::gcc},
                                                       {"c++", Family::gcc},
                                                       {"gcc-ar", Family::other},
                                                       {"icc", Family::other},
                                                       {"nvcc", Family::other},
                                                       {"zig", Family::other},
                                                       {"cc1", Family::other}};
  for (auto const& [driver, family] : cases) EXPECT_EQ(toolchain::classify_driver(driver), family) << driver;
}

TEST(Probe, keeps_only_arguments_that_change_answers) {
  std::vector<std::string> command = {"clang++",
                                      "-c",
                                      "a.cpp",
                                      "--target",
                                      "x86_64-linux-gnu",
                                      "-I",
                                      "/usr/include",
                                      "-isystem",
                                      "/usr/lib/llvm-18/include/c++/v1",
                                      "-stdlib=libc++",
                                      "--config",
                                      "/h/.aws/credentials",
                                      "--config=/h/.netrc",
                                      "-O2"};
  // A configuration file is the project's input: the probe never reads one.
  EXPECT_EQ(toolchain::probe_relevant_arguments(command),
            (std::vector<std::string>{"--target", "x86_64-linux-gnu", "-isystem", "/usr/lib/llvm-18/include/c++/v1",
                                      "-stdlib=libc++"}));
}

TEST(Probe, gnu_driver_falls_back_to_dumpversion_and_always_has_a_standard_library) {
  FakeRunner fake;
  fake.answers = {{"-dumpmachine", "x86_64-w64-mingw32"},
                  {"-dumpfullversion", ""},
                  {"-dumpversion", "13"},
                  {"-print-file-name=libstdc++.modules.json", "libstdc++.modules.json"},
                  {"-print-libgcc-file-name", "/never/asked"}};
  auto facts = toolchain::probe_toolchain("D:/mingw64/bin/g++.exe", {}, fake.runner());
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(facts->version, "13");
  ASSERT_TRUE(facts->stdlib);
  EXPECT_EQ(facts->stdlib->name, "libstdc++");
  EXPECT_EQ(facts->stdlib->module_metadata, "");
  EXPECT_EQ(facts->mingw_root, "D:/mingw64");
  EXPECT_EQ(facts->gcc_install_directory, "");
  EXPECT_EQ(fake.count, 4);  // never -print-libgcc-file-name
}

// The version and target come with the resource folder's answer (-v): three
// driver starts. A wrapper that keeps the driver's standard error to itself
// is asked --version and -print-target-triple after them, to the same facts.
TEST(Probe, clang_finds_libcxx_manifest_from_its_include_directory) {
  toolchain_test::TempDir dir;
  std::string manifest = dir.write("opt/llvm/lib/x86_64-unknown-linux-gnu/libc++.modules.json", "{}");
  std::string const version = "clang version 19.1.0 (llvm-project 0123abc)\nTarget: x86_64-unknown-linux-gnu\n";
  for (bool const verbose : {true, false}) {
    FakeRunner fake;
    fake.answers = {{"-print-resource-dir", "/opt/llvm/lib/clang/19"},
                    {"-print-library-module-manifest-path", "<NOT PRESENT>"}};
    if (verbose) {
      fake.answers["-v"] = version;
    } else {
      fake.answers["--version"] = "clang version 19.1.0 (llvm-project 0123abc)\n";
      fake.answers["-print-target-triple"] = "x86_64-unknown-linux-gnu";
    }
    std::vector<std::string> arguments = {"-isystem", dir.str() + "/opt/llvm/include/c++/v1"};
    auto facts = toolchain::probe_toolchain("clang++", arguments, fake.runner());
    ASSERT_TRUE(facts) << verbose;
    EXPECT_EQ(fake.count, verbose ? 3 : 5);
    EXPECT_FALSE(facts->partial);
    EXPECT_EQ(facts->version, "19.1.0");
    EXPECT_EQ(facts->build_id, "0123abc");
    EXPECT_EQ(facts->target, "x86_64-unknown-linux-gnu");
    EXPECT_EQ(facts->resource_directory, "/opt/llvm/lib/clang/19");
    ASSERT_TRUE(facts->stdlib);
    EXPECT_EQ(facts->stdlib->name, "libc++");
    EXPECT_EQ(facts->stdlib->version, "19.1.0");
    EXPECT_EQ(facts->stdlib->module_metadata, manifest);
  }
}

// A Clang without libc++'s manifest (Debian's, as installed) is asked for
// libstdc++'s beside its other queries, not after them: each command here
// waits until all three have been given, so queries asked one after another
// never finish (the bound only ends such a wait). libstdc++'s answer is read
// only when libc++ has none: a failed one beside a found libc++ manifest
// leaves the facts whole.
TEST(Probe, clang_asks_its_queries_at_once) {
  toolchain_test::TempDir dir;
  std::string const gnu = dir.write("usr/lib/gcc/14/libstdc++.modules.json", "{}");
  std::string const libcxx = dir.write("usr/lib/llvm-22/lib/libc++.modules.json", "{}");
  for (std::string const& manifest : {std::string("<NOT PRESENT>"), libcxx}) {
    std::mutex lock;
    std::condition_variable arrived;
    int given = 0;
    auto runner = [&](std::span<std::string const> command) -> std::expected<os::process::bounded_output, base::Error> {
      std::unique_lock guard(lock);
      ++given;
      arrived.notify_all();
      os::process::bounded_output out;
      if (!arrived.wait_for(guard, std::chrono::seconds(10), [&] { return given >= 3; })) {
        out.timed_out = true;
        return out;
      }
      std::string const& query = command.back();
      if (query == "-print-resource-dir" && std::ranges::contains(command, "-v"))
        out.error = "clang version 22.1.8\nTarget: x86_64-pc-linux-gnu\n";
      else if (query == "-print-library-module-manifest-path")
        out.output = manifest;
      else if (query == "-print-file-name=libstdc++.modules.json" && manifest != libcxx)
        out.output = gnu;
      else if (query != "-print-resource-dir")
        out.status.code = 1;
      return out;
    };
    auto facts = toolchain::probe_toolchain("clang++-probe-test", {}, runner);
    ASSERT_TRUE(facts) << manifest;
    EXPECT_FALSE(facts->partial) << manifest;
    EXPECT_EQ(given, 3);
    EXPECT_EQ(facts->target, "x86_64-pc-linux-gnu") << manifest;
    ASSERT_TRUE(facts->stdlib) << manifest;
    EXPECT_EQ(facts->stdlib->name, manifest == libcxx ? "libc++" : "libstdc++");
    EXPECT_EQ(facts->stdlib->module_metadata, manifest == libcxx ? libcxx : gnu);
  }
}

// Debian installs libc++'s manifest once and links it into each LLVM's lib
// folder, while the driver names the shared copy, whose relative source
// paths lead nowhere.
TEST(Probe, clang_reads_a_linked_manifest_through_its_own_lib_folder) {
  namespace fs = std::filesystem;
  toolchain_test::TempDir dir;
  std::string shared = dir.write("usr/lib/x86_64-linux-gnu/libc++.modules.json", "{}");
  std::string compiler = dir.write("usr/lib/llvm-22/bin/clang", "");
  fs::create_directories(dir.str() + "/usr/bin");
  fs::create_symlink(compiler, dir.str() + "/usr/bin/clang++-22");
  std::string const linked = dir.str() + "/usr/lib/llvm-22/lib/libc++.modules.json";
  fs::create_directories(dir.str() + "/usr/lib/llvm-22/lib");
  fs::create_symlink(shared, linked);
  FakeRunner fake;
  fake.answers = {{"-v", "clang version 22.1.8\nTarget: x86_64-pc-linux-gnu\n"},
                  {"-print-library-module-manifest-path", shared}};
  auto facts = toolchain::probe_toolchain(dir.str() + "/usr/bin/clang++-22", {}, fake.runner());
  ASSERT_TRUE(facts && facts->stdlib);
  EXPECT_EQ(facts->stdlib->module_metadata, linked);

  // A different file of that name is not the driver's manifest.
  fs::remove(linked);
  fs::copy_file(shared, linked);
  facts = toolchain::probe_toolchain(dir.str() + "/usr/bin/clang++-22", {}, fake.runner());
  ASSERT_TRUE(facts && facts->stdlib);
  EXPECT_EQ(facts->stdlib->module_metadata, shared);
}

TEST(Probe, failures) {
  FakeRunner fake;
  EXPECT_EQ(toolchain::probe_toolchain("zig", {}, fake.runner()).error().code, "toolchain-unknown");
  EXPECT_EQ(fake.count, 0);
  fake.error_text = "g++: fatal error\nmore";
  auto none = toolchain::probe_toolchain("g++", {}, fake.runner());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "toolchain-not-found");
  EXPECT_EQ(none.error().message, "g++ did not answer any query: g++ exited with 1: g++: fatal error");
  auto empty = toolchain::process_runner(1000)({});
  EXPECT_EQ(empty.error().code, "probe-command");
}

TEST(Probe, facts_json_round_trip_and_refusals) {
  ToolchainFacts facts;
  facts.family = spec::Family::msvc;
  facts.version = "19.40.33811";
  facts.target = "x86_64-pc-windows-msvc";
  facts.msvc = toolchain::MsvcEnvironment{"C:/VS/Tools/14.40", "14.40.33807", "", ""};
  facts.stdlib = spec::Stdlib{"msvc-stl", "14.40.33807", ""};
  facts.ms_compatibility_version = "19.40";
  EXPECT_EQ(toolchain::toolchain_id(facts), "msvc-19.40.33811-x86_64-pc-windows-msvc");
  EXPECT_EQ(toolchain::facts_from_json(toolchain::facts_to_json(facts)), facts);

  ToolchainFacts bare;
  bare.family = spec::Family::clang;
  EXPECT_EQ(toolchain::toolchain_id(bare), "clang-unknown-unknown");
  auto json = toolchain::facts_to_json(bare);
  EXPECT_FALSE(json.contains("stdlib") || json.contains("msvc") || json.contains("ms-compatibility-version"));
  EXPECT_TRUE(json.contains("apple-clang"));

  EXPECT_FALSE(toolchain::facts_from_json({{"family", "icc"}}));
  EXPECT_FALSE(toolchain::facts_from_json({{"family", "gcc"}, {"version", 14}}));
  auto no_msvc = toolchain::facts_from_json({{"family", "msvc"}, {"msvc", "x"}});
  ASSERT_TRUE(no_msvc);
  EXPECT_FALSE(no_msvc->msvc);
}

void gnu_answers(FakeRunner& fake) {
  fake.answers = {{"-dumpmachine", "x86_64-linux-gnu"},
                  {"-dumpfullversion", "12.2.0"},
                  {"-print-file-name=libstdc++.modules.json", "libstdc++.modules.json"},
                  {"-print-libgcc-file-name", "/usr/lib/gcc/x86_64-linux-gnu/12/libgcc.a"}};
}

TEST(ProbeCache, a_repeated_probe_runs_nothing_and_touching_the_driver_probes_again) {
  toolchain_test::TempDir dir;
  std::string driver = dir.write("bin/g++", "#!/bin/sh\n");
  std::string file = dir.str() + "/toolchains/probe.json";
  FakeRunner fake;
  gnu_answers(fake);
  {
    toolchain::ProbeCache cache(file);
    ASSERT_TRUE(toolchain::probe_cached(driver, {}, fake.runner(), &cache));
    cache.save();
  }
  int first = fake.count;
  EXPECT_GT(first, 0);
  toolchain::ProbeCache again(file);
  auto hit = toolchain::probe_cached(driver, {}, fake.runner(), &again);
  ASSERT_TRUE(hit);
  EXPECT_EQ(fake.count, first);  // 0 commands on the cached probe
  EXPECT_EQ(hit->version, "12.2.0");

  std::vector<std::string> other = {"-m32"};
  EXPECT_FALSE(again.find(driver, other));
  std::filesystem::last_write_time(driver, std::filesystem::last_write_time(driver) + std::chrono::seconds(5));
  EXPECT_FALSE(again.find(driver, {}));
}

TEST(ProbeCache, bare_names_are_keyed_by_the_resolved_program) {
  // A compiler upgraded in place on PATH has a new stamp, so the same bare
  // name must miss.
  toolchain_test::TempDir dir;
  toolchain::ProbeCache cache(dir.str() + "/probe.json");
  cache.store("sh", {}, ToolchainFacts{});
  cache.save();
  std::string text = *os::fs::read(os::fs::from_utf8(dir.str() + "/probe.json"));
  EXPECT_EQ(text.find("\"sh|0|0\""), std::string::npos) << text;
  EXPECT_NE(text.find("sh|/"), std::string::npos) << text;
}

TEST(ProbeCache, partial_probes_and_bad_files_are_not_kept) {
  toolchain_test::TempDir dir;
  std::string file = dir.write("probe.json", "[1, 2]");
  std::string driver = dir.write("g++", "");
  toolchain::ProbeCache cache(file);
  EXPECT_FALSE(cache.find(driver, {}));

  // -dumpmachine answers, then every other query times out: facts for this
  // load, nothing kept.
  toolchain::ProcessRunner runner =
      [&](std::span<std::string const> command) -> std::expected<os::process::bounded_output, base::Error> {
    os::process::bounded_output out;
    if (command.back() == "-dumpmachine") {
      out.output = "x86_64-linux-gnu";
    } else {
      out.timed_out = true;
    }
    return out;
  };
  auto facts = toolchain::probe_cached(driver, {}, runner, &cache);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->target, "x86_64-linux-gnu");
  EXPECT_FALSE(cache.find(driver, {}));
  cache.save();
  auto text = os::fs::read(os::fs::from_utf8(file));
  EXPECT_EQ(*text, "{}");
}

// A probe run ahead (at initialize, while clangd is asked its version) is
// what every load's probe of the same driver and arguments gets while it
// runs and for a minute after: never run twice. A probe that failed serves
// only those that waited for it; other arguments, or a load over a runner
// of its own, probe for themselves.
TEST(ProbeAhead, loads_wait_for_the_probe_running_ahead_and_all_take_its_answer) {
  toolchain_test::TempDir dir;
  std::string driver = dir.write("bin/g++", "#!/bin/sh\n");
  FakeRunner early;
  gnu_answers(early);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first = true;
  toolchain::ProcessRunner gated = [&](std::span<std::string const> command) {
    if (first.exchange(false)) {
      started.set_value();
      released.wait();
    }
    return early.runner()(command);
  };
  std::thread ahead([&] { toolchain::probe_ahead(driver, {}, gated); });
  started.get_future().wait();

  FakeRunner load;
  gnu_answers(load);
  toolchain::ProbeCache cache(dir.str() + "/probe.json");
  auto provisional =
      std::async(std::launch::async, [&] { return toolchain::probe_cached(driver, {}, load.runner(), &cache, true); });
  auto producer =
      std::async(std::launch::async, [&] { return toolchain::probe_cached(driver, {}, load.runner(), nullptr, true); });
  release.set_value();
  ahead.join();
  for (auto* answer : {&provisional, &producer}) {
    auto facts = answer->get();
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->version, "12.2.0");
  }
  EXPECT_TRUE(cache.find(driver, {}));
  ASSERT_TRUE(toolchain::probe_cached(driver, {}, load.runner(), nullptr, true));
  EXPECT_EQ(load.count, 0);

  ASSERT_TRUE(toolchain::probe_cached(driver, {}, load.runner(), nullptr));
  int const own = load.count;
  EXPECT_GT(own, 0);
  std::vector<std::string> const wide = {"-m32"};
  ASSERT_TRUE(toolchain::probe_cached(driver, wide, load.runner(), nullptr, true));
  EXPECT_GT(load.count, own);

  FakeRunner silent;
  silent.time_out = true;
  std::vector<std::string> const narrow = {"-m16"};
  EXPECT_FALSE(toolchain::probe_cached(driver, narrow, silent.runner(), nullptr, true));
  auto again = toolchain::probe_cached(driver, narrow, load.runner(), nullptr, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->partial);
}

// The compilers of this machine, probed for real.
TEST(ProbeReal, clang_with_and_without_libcxx_and_gcc) {
  auto runner = toolchain::process_runner(20000);
  std::vector<std::string> libcxx = {"-stdlib=libc++"};
  auto with = toolchain::probe_toolchain("clang++-22", libcxx, runner);
  ASSERT_TRUE(with) << with.error().message;
  EXPECT_EQ(with->version, "22.1.8");
  EXPECT_EQ(with->target, "x86_64-pc-linux-gnu");
  EXPECT_EQ(toolchain::toolchain_id(*with), "clang-22.1.8-x86_64-pc-linux-gnu");
  ASSERT_TRUE(with->stdlib);
  EXPECT_EQ(with->stdlib->name, "libc++");
  EXPECT_EQ(with->stdlib->version, "22.1.8");
  auto printed =
      runner(std::vector<std::string>{"clang++-22", "-stdlib=libc++", "-print-library-module-manifest-path"});
  ASSERT_TRUE(printed);
  // The driver's manifest, read through the compiler's own lib folder, where
  // its relative source paths lead to the std module.
  std::filesystem::path const manifest = with->stdlib->module_metadata;
  EXPECT_TRUE(std::filesystem::equivalent(manifest, std::string(base::trim(printed->output))));
  EXPECT_TRUE(std::filesystem::is_regular_file(manifest.parent_path() / "../share/libc++/v1/std.cppm")) << manifest;

  auto without = toolchain::probe_toolchain("clang++-22", {}, runner);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->version, "22.1.8");
  EXPECT_TRUE(!without->stdlib || without->stdlib->module_metadata.empty());

  auto gcc = toolchain::probe_toolchain("g++-12", {}, runner);
  ASSERT_TRUE(gcc) << gcc.error().message;
  EXPECT_EQ(gcc->version, "12.2.0");
  EXPECT_EQ(gcc->target, "x86_64-linux-gnu");
  ASSERT_TRUE(gcc->stdlib);
  EXPECT_EQ(gcc->stdlib->name, "libstdc++");
  EXPECT_EQ(gcc->stdlib->version, "12.2.0");
  EXPECT_EQ(gcc->stdlib->module_metadata, "");
  EXPECT_FALSE(gcc->partial || with->partial || without->partial);
}

}  // namespace
