// The engine planner over small databases whose sources are scanned from
// texts held in memory.
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/text.h"
#include "normalize/plan.h"
#include "project/scan.h"
#include "tests/base/test_support.h"
#include "zuvolibs/os/env.h"

namespace {

using Args = std::vector<std::string>;

// A project in /p compiled by clang++-22 for C++23, with its sources' texts.
class Project {
 public:
  Project() {
    toolchain::ToolchainFacts facts;
    facts.family = spec::Family::clang;
    facts.driver = "/usr/bin/clang++-22";
    facts.version = "22.1.8";
    facts.target = "x86_64-pc-linux-gnu";
    facts.stdlib = spec::Stdlib{"libc++", "22", "/lib/libc++.modules.json"};
    facts_["clang"] = facts;
    database_.toolchains.emplace_back("clang", facts);
    database_.sets.push_back(spec::Set{.name = "app", .toolchain = "clang"});
  }

  void add(std::string source, std::string text, spec::Set* set = nullptr) {
    texts_["/p/" + source] = std::move(text);
    (set != nullptr ? *set : database_.sets[0])
        .translation_units.push_back(spec::TranslationUnit{
            .source = source,
            .work_directory = "/p",
            .arguments = {"/usr/bin/clang++-22", "-std=c++23", "-stdlib=libc++", "-c", source, "-o", source + ".o"}});
  }

  void generated_by(std::string name, std::string version = "") {
    database_.generator = spec::Generator{std::move(name), std::move(version)};
  }

  normalize::PlanInput input() {
    normalize::PlanInput in;
    in.database = &database_;
    in.toolchains = &facts_;
    in.engine_directory = "/e";
    in.scan = [this](std::string_view path) {
      auto found = texts_.find(std::string(path));
      return found == texts_.end() ? project::ScanResult{} : project::scan_source(found->second, false);
    };
    in.read_manifest = [](std::string_view path) {
      std::vector<spec::ModuleEntry> entries;
      if (path == "/lib/libc++.modules.json") {
        entries.push_back({"std", "/lib/v1/std.cppm", true, {"/lib/v1"}, {}});
        entries.push_back({"std.compat", "/lib/v1/std.compat.cppm", true, {"/lib/v1"}, {}});
      }
      return entries;
    };
    in.stand_ins = in.stand_ins_everywhere = in.no_aligned_allocation = true;
    return in;
  }

  spec::Database database_;
  std::map<std::string, toolchain::ToolchainFacts> facts_;
  std::map<std::string, std::string> texts_;
};

normalize::EngineEntry const& entry_for(normalize::EnginePlan const& plan, std::string_view file) {
  for (auto const& entry : plan.entries) {
    if (entry.file == file) return entry;
  }
  ADD_FAILURE() << "no entry for " << file;
  static normalize::EngineEntry none;
  return none;
}

std::vector<std::string> module_names(normalize::EnginePlan const& plan) {
  std::vector<std::string> names;
  for (auto const& module : plan.modules) names.push_back(module.name);
  return names;
}

TEST(PlanEngine, without_a_database_the_plan_holds_only_the_context) {
  normalize::PlanInput input;
  input.context = "ctx";
  normalize::EnginePlan expected;
  expected.context = "ctx";
  EXPECT_EQ(normalize::plan_engine(input), expected);
}

TEST(PlanEngine, module_files_of_the_import_closure_go_before_the_source) {
  Project project;
  project.add("a.cppm", "export module a;\n");
  project.add("b.cppm", "export module b;\nimport a;\n");
  project.add("main.cpp", "import b;\nint main() {}\n");
  auto input = project.input();
  input.hints_directory = "/h";
  auto plan = normalize::plan_engine(input);

  EXPECT_TRUE(plan.issues.empty());
  EXPECT_EQ(module_names(plan), (Args{"a", "b"}));
  auto const& b = entry_for(plan, "/p/b.cppm");
  EXPECT_EQ(b.arguments,
            (Args{"/usr/bin/clang++-22", "-std=c++23", "-stdlib=libc++", "-c", "-x", "c++-module", "/p/b.cppm"}));
  EXPECT_EQ(b.module_arguments, (Args{"-fmodule-file=a=/h/a.pcm", "-fmodule-output=/h/b.pcm"}));
  auto written = normalize::to_compile_commands(plan, true);
  Args main_arguments;
  for (auto const& object : written) {
    if (object["file"] == "/p/main.cpp") main_arguments = object["arguments"].get<Args>();
  }
  ASSERT_GE(main_arguments.size(), 3u);
  EXPECT_EQ(Args(main_arguments.end() - 3, main_arguments.end()),
            (Args{"-fmodule-file=a=/h/a.pcm", "-fmodule-file=b=/h/b.pcm", "/p/main.cpp"}));
  EXPECT_EQ(plan.language_standard, "c++23");
  EXPECT_EQ(plan, normalize::plan_engine(input));  // the same input plans the same
}

// A unit of a set the sources' scan made is read with inferred flags, not
// with a command of the project's own description.
TEST(PlanEngine, units_the_scan_described_are_marked_as_read_with_inferred_commands) {
  for (std::string const set : {"app", "inferred", "scanned"}) {
    SCOPED_TRACE(set);
    Project project;
    project.database_.sets[0].name = set;
    project.add("a.cppm", "export module a;\n");
    project.add("main.cpp", "import a;\nint main() {}\n");
    auto const plan = normalize::plan_engine(project.input());
    EXPECT_EQ(plan.inferred_commands, set == "app" ? Args{} : (Args{"/p/a.cppm", "/p/main.cpp"}));
  }
}

TEST(PlanEngine, implementation_units_and_partition_imports_name_their_own_module) {
  Project project;
  project.add("a.cppm", "export module a;\nexport import :p;\n");
  project.add("p.cppm", "export module a:p;\n");
  project.add("a.cpp", "module a;\nimport :p;\n");
  auto input = project.input();
  input.hints_directory = "/h";
  input.stubs_directory = "/s";
  auto plan = normalize::plan_engine(input);
  EXPECT_TRUE(plan.issues.empty());
  EXPECT_TRUE(plan.stand_ins.empty());
  auto const& implementation = entry_for(plan, "/p/a.cpp");
  EXPECT_EQ(implementation.module, "a");
  EXPECT_EQ(implementation.required_modules, (Args{"a", "a:p"}));
  EXPECT_EQ(implementation.module_arguments, (Args{"-fmodule-file=a=/h/a.pcm", "-fmodule-file=a:p=/h/a-p.pcm"}));
  EXPECT_EQ(entry_for(plan, "/p/a.cppm").module_arguments,
            (Args{"-fmodule-file=a:p=/h/a-p.pcm", "-fmodule-output=/h/a.pcm"}));
}

TEST(PlanEngine, an_unresolved_import_gets_one_issue_and_one_stand_in) {
  Project project;
  project.add("main.cpp", "import c;\nimport c;\n");
  auto input = project.input();
  input.stubs_directory = "/s";
  auto plan = normalize::plan_engine(input);
  ASSERT_EQ(plan.issues.size(), 1u);
  EXPECT_EQ(plan.issues[0].file, "/p/main.cpp");

  project.add("a.cppm", "export module a;\nimport c;\n");
  plan = normalize::plan_engine(input);
  ASSERT_EQ(plan.issues.size(), 2u);  // one per importing source
  for (auto const& issue : plan.issues) {
    EXPECT_EQ(issue.code, "unresolved-module");
    // The importer's text may be right and the project as read lack the
    // module: that is no fault of the user's code alone.
    EXPECT_EQ(issue.scope, "project");
    EXPECT_EQ(issue.module, "c");
    EXPECT_NE(issue.message.find("an empty stand-in is used"), std::string::npos);
    // What would help: a build option or a build, and zuvo only for a zuvo project.
    EXPECT_NE(issue.message.find("configure the project with that option"), std::string::npos) << issue.message;
    EXPECT_EQ(issue.message.find("zuvo"), std::string::npos) << issue.message;
  }
  // A model inferred from the sources has no build option to turn on.
  project.generated_by("marnel", "inferred");
  plan = normalize::plan_engine(input);
  ASSERT_FALSE(plan.issues.empty());
  EXPECT_NE(plan.issues[0].message.find("no source under the workspace declares it"), std::string::npos)
      << plan.issues[0].message;
  EXPECT_EQ(plan.issues[0].message.find("build option"), std::string::npos) << plan.issues[0].message;
  project.generated_by("zuvo");
  plan = normalize::plan_engine(input);
  ASSERT_FALSE(plan.issues.empty());
  EXPECT_NE(plan.issues[0].message.find("upgrade zuvo to 2026.9.15.1"), std::string::npos) << plan.issues[0].message;
  EXPECT_EQ(plan.stand_ins, Args{"c"});
  ASSERT_EQ(plan.stand_in_files.size(), 1u);
  EXPECT_EQ(plan.stand_in_files[0], (std::pair<std::string, std::string>{"/s/0000-c.cppm", "export module c;\n"}));
  auto const& stand_in = entry_for(plan, "/s/0000-c.cppm");
  EXPECT_EQ(stand_in.provides, "c");
  EXPECT_EQ(Args(stand_in.arguments.end() - 3, stand_in.arguments.end()), (Args{"-x", "c++-module", "/s/0000-c.cppm"}));

  // Without stubs the module unit is left out, the plain unit keeps its entry.
  input.stubs_directory.clear();
  plan = normalize::plan_engine(input);
  EXPECT_EQ(plan.left_out, Args{"/p/a.cppm"});
  EXPECT_NE(plan.issues[0].message.find("nothing the project builds provides it"), std::string::npos);
  EXPECT_EQ(plan.entries.size(), 1u);
}

TEST(PlanEngine, left_out_units_close_over_their_importers) {
  Project project;
  project.add("a.cppm", "export module a;\nimport b;\n");
  project.add("b.cppm", "export module b;\nimport c;\n");
  project.add("c.cppm", "export module c;\nimport missing;\n");
  project.add("main.cpp", "import a;\n");
  auto plan = normalize::plan_engine(project.input());
  EXPECT_EQ(plan.left_out, (Args{"/p/a.cppm", "/p/b.cppm", "/p/c.cppm"}));
  ASSERT_EQ(plan.entries.size(), 1u);
  EXPECT_EQ(plan.entries[0].file, "/p/main.cpp");
}

TEST(PlanEngine, rival_providers_are_reported_and_the_first_is_used) {
  Project project;
  project.add("one.cppm", "export module m;\n");
  project.add("two.cppm", "export module m;\n");
  project.add("three.cppm", "export module m;\n");
  auto plan = normalize::plan_engine(project.input());
  ASSERT_EQ(plan.issues.size(), 1u);
  EXPECT_EQ(plan.issues[0], (normalize::PlanIssue{"ambiguous-module", "module m has 3 providers; using one.cppm",
                                                  "/p/two.cppm", "m", "project"}));
  EXPECT_EQ(plan.left_out, (Args{"/p/two.cppm", "/p/three.cppm"}));
}

TEST(PlanEngine, standard_library_units_follow_the_std_host) {
  Project project;
  project.database_.sets[0].translation_units.push_back(
      spec::TranslationUnit{.source = "main.cpp",
                            .work_directory = "/p",
                            .arguments = {"/usr/bin/clang++-22", "-std=c++23", "-DNDEBUG", "-D_LIBCPP_HARDENING_MODE=1",
                                          "-include-pch", "pch.pch", "-c", "main.cpp"}});
  project.texts_["/p/main.cpp"] = "import std;\n";
  auto input = project.input();
  input.prime_directory = "/pr";
  auto plan = normalize::plan_engine(input);
  EXPECT_TRUE(plan.issues.empty());
  EXPECT_EQ(plan.std_units, 2u);
  EXPECT_EQ(plan.std_follows, "/p/main.cpp");
  auto const& std_entry = entry_for(plan, "/lib/v1/std.cppm");
  EXPECT_EQ(std_entry.arguments,
            (Args{"/usr/bin/clang++-22", "-std=c++23", "-D_LIBCPP_HARDENING_MODE=1", "-c", "-isystem", "/lib/v1",
                  "-Wno-reserved-module-identifier", "-x", "c++-module", "/lib/v1/std.cppm"}));
  EXPECT_EQ(std_entry.directory, "/lib/v1");
  EXPECT_EQ(entry_for(plan, "/lib/v1/std.compat.cppm").required_modules, Args{"std"});
  EXPECT_EQ(module_names(plan), (Args{"std", "std.compat"}));
  EXPECT_EQ(plan.importer_files[0], (std::pair<std::string, std::string>{"/pr/0000-std.cpp", "import std;\n"}));

  // Without a manifest the import is unresolved like any other, and the plan
  // says once why.
  input.read_manifest = nullptr;
  plan = normalize::plan_engine(input);
  ASSERT_EQ(plan.issues.size(), 2u);
  EXPECT_EQ(plan.issues[0].code, "unresolved-module");
  EXPECT_EQ(plan.issues[1],
            (normalize::PlanIssue{"unresolved-module", "the standard library module manifest was not found",
                                  "/p/main.cpp", "std", "project"}));
}

// Projects in other folders, with their own include folders, warnings and
// debug flags, build the toolchain's units with one command; one whose
// language mode differs gets its own.
TEST(PlanEngine, standard_library_units_of_one_toolchain_meet_on_one_command) {
  auto std_entry_of = [](std::string directory, Args flags) {
    Project project;
    Args arguments{"/usr/bin/clang++-22", "-std=c++23"};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    arguments.insert(arguments.end(), {"-c", "main.cpp"});
    project.database_.sets[0].translation_units.push_back(
        spec::TranslationUnit{.source = "main.cpp", .work_directory = directory, .arguments = arguments});
    project.texts_[directory + "/main.cpp"] = "import std;\n";
    auto plan = normalize::plan_engine(project.input());
    return entry_for(plan, "/lib/v1/std.cppm");
  };
  auto const first = std_entry_of("/p", {"-I/p/include", "-Wall", "-g"});
  auto const second = std_entry_of("/q/build", {"-iquote", "src", "-Werror", "-fcolor-diagnostics", "-MD"});
  EXPECT_EQ(first.directory, "/lib/v1");
  EXPECT_EQ(first.arguments, second.arguments);
  EXPECT_EQ(first.directory, second.directory);
  EXPECT_NE(std_entry_of("/p", {"-fno-exceptions"}).arguments, first.arguments);
}

// A package's module unit in a toolchain source builds with one command in
// every project whose flags agree on its module file: the project's own
// include folders, warnings and outputs go, the package's include folders
// stay. The project's own units, a package's implementation unit and a
// project inside a toolchain tree keep the project's command.
TEST(PlanEngine, package_module_units_of_a_toolchain_source_meet_on_one_command) {
  struct Planned {
    normalize::EngineEntry unit, implementation, own;
  };
  auto plan_of = [](std::string root, Args flags, std::vector<std::string> sources = {"/store"}) {
    Project project;
    auto unit = [&](std::string source, std::string text) {
      Args arguments{"/usr/bin/clang++-22", "-std=c++23"};
      arguments.insert(arguments.end(), flags.begin(), flags.end());
      arguments.insert(arguments.end(), {"-c", source, "-o", root + "/out.o"});
      project.database_.sets[0].translation_units.push_back(
          spec::TranslationUnit{.source = source, .work_directory = root, .arguments = arguments});
      project.texts_[source] = std::move(text);
    };
    unit("/store/pkg/pkg.cppm", "export module pkg;\n");
    unit("/store/pkg/pkg.cpp", "module pkg;\n");
    unit(root + "/own.cppm", "export module own;\nimport pkg;\n");
    unit(root + "/main.cpp", "import own;\n");
    auto input = project.input();
    input.project_folders = {root};
    input.toolchain_sources = std::move(sources);
    auto plan = normalize::plan_engine(input);
    return Planned{entry_for(plan, "/store/pkg/pkg.cppm"), entry_for(plan, "/store/pkg/pkg.cpp"),
                   entry_for(plan, root + "/own.cppm")};
  };
  auto const first = plan_of("/p", {"-I/p/include", "-I/store/pkg/include", "-Wall", "-g", "-DPKG_FAST=1"});
  auto const second =
      plan_of("/q", {"-iquote", "/q/src", "-I", "/store/pkg/include", "-Werror", "-MD", "-DPKG_FAST=1"});
  EXPECT_EQ(first.unit.directory, "/store/pkg");
  EXPECT_EQ(first.unit.directory, second.unit.directory);
  EXPECT_EQ(first.unit.arguments, second.unit.arguments);
  EXPECT_EQ(first.unit.arguments, (Args{"/usr/bin/clang++-22", "-std=c++23", "-I/store/pkg/include", "-DPKG_FAST=1",
                                        "-c", "-x", "c++-module", "/store/pkg/pkg.cppm"}));
  // A macro may change what the module holds: another one, another command.
  EXPECT_NE(plan_of("/p", {"-DPKG_FAST=0"}).unit.arguments, first.unit.arguments);
  EXPECT_EQ(first.implementation.directory, "/p");
  EXPECT_EQ(first.own.directory, "/p");
  EXPECT_NE(std::ranges::find(first.own.arguments, "-I/p/include"), first.own.arguments.end());
  // A folder neither the project's nor a toolchain source's, or a
  // toolchain path option into the project, keeps the project's command:
  // only the toolchain's own trees go into the shared one.
  for (Args const& flags : {Args{"-I/elsewhere/include"}, Args{"-iquote", "../elsewhere"},
                            Args{"-isystem", "/p/third_party"}, Args{"--sysroot=/opt/root"}})
    EXPECT_EQ(plan_of("/p", flags).unit.directory, "/p") << flags[0];
  EXPECT_EQ(plan_of("/p", {"-isystem", "/store/sys"}).unit.directory, "/store/pkg");
  // Without the store among the sources the package's unit is the
  // project's; the project's own units stay its own inside a source too.
  EXPECT_EQ(plan_of("/p", {"-I/p/include"}, {}).unit.directory, "/p");
  auto const inside = plan_of("/store/p", {"-I/store/p/include"});
  EXPECT_EQ(inside.own.directory, "/store/p");
  EXPECT_NE(std::ranges::find(inside.own.arguments, "-I/store/p/include"), inside.own.arguments.end());
}

TEST(PlanEngine, module_units_share_the_newest_standard) {
  Project project;
  project.add("a.cppm", "export module a;\n");
  project.add("b.cppm", "export module b;\n");
  project.add("c.cpp", "int c;\n");
  project.database_.sets[0].translation_units[1].arguments[1] = "-std=gnu++26";
  project.database_.sets[0].translation_units[2].arguments[1] = "-std=c++17";
  auto plan = normalize::plan_engine(project.input());
  EXPECT_EQ(plan.language_standard, "gnu++26");
  EXPECT_EQ(plan.standards_seen, (Args{"c++23", "gnu++26"}));
  EXPECT_EQ(plan.standards_raised, 1u);
  EXPECT_EQ(entry_for(plan, "/p/a.cppm").arguments[1], "-std=gnu++26");
  EXPECT_EQ(entry_for(plan, "/p/c.cpp").arguments[1], "-std=c++17");  // not a module unit

  project.database_.sets[0].translation_units[0].arguments[1] = "-std=c++17";
  project.database_.sets[0].translation_units[1].arguments[1] = "-std=c++17";
  plan = normalize::plan_engine(project.input());
  ASSERT_EQ(plan.issues.size(), 1u);
  EXPECT_EQ(plan.issues[0].code, "module-standard-too-old");
}

// A hostile repository names the user's credentials as a response file or
// a configuration file: left as written clangd would read it, inlined it
// would reach the engine's database and every bundle made of it. A response
// file that is not read for any other reason goes the same way.
TEST(PlanEngine, a_unit_naming_a_file_that_is_not_read_is_left_out) {
  base_test::TempDir dir;
  std::filesystem::path const base = std::filesystem::canonical(dir.path());
  std::filesystem::path const home = base / "home";
  std::filesystem::path const root = base / "proj";
  std::filesystem::create_directories(home / ".aws");
  std::filesystem::create_directories(root);
  std::ofstream(home / ".aws" / "credentials") << "[default]\naws_secret_access_key = awsSecret71\n";
  std::ofstream(root / "flags.rsp") << "-DFROM_PROJECT=1";
  os::env::detail::ScopedVariables env{{"HOME", home.generic_string()}};

  std::ofstream(root / "self.rsp") << "@self.rsp";

  Project project;
  std::string const credentials = (home / ".aws" / "credentials").generic_string();
  std::string const r = root.generic_string();
  struct Unit {
    std::string source;
    std::vector<std::string> naming;
    std::string issue;  // empty: planned
  };
  std::vector<Unit> const units = {
      {"a.cpp",
       {"@" + credentials},
       "the response file " + credentials + ", which was not read, as it lies outside the project and its build trees"},
      {"b.cpp", {"@flags.rsp"}, ""},
      {"c.cpp",
       {"@self.rsp"},
       "the response file " + r + "/self.rsp, which was not read, as it is nested more than eight response files deep"},
      {"d.cpp",
       {"@gone.rsp"},
       "the response file " + r + "/gone.rsp, which was not read, as it cannot be read (reading " + r +
           "/gone.rsp: not found)"},
      {"e.cpp",
       {"--config", credentials},
       "the configuration file " + credentials +
           ", which was not read, as it lies outside the project and its build trees"},
  };
  for (Unit const& unit : units) {
    std::vector<std::string> arguments{"/usr/bin/clang++-22", "-std=c++23"};
    arguments.insert(arguments.end(), unit.naming.begin(), unit.naming.end());
    arguments.insert(arguments.end(), {"-c", unit.source});
    project.database_.sets[0].translation_units.push_back(
        spec::TranslationUnit{.source = unit.source, .work_directory = root.generic_string(), .arguments = arguments});
  }
  normalize::PlanInput input = project.input();
  input.project_folders = {root.generic_string()};
  auto plan = normalize::plan_engine(input);

  std::vector<normalize::PlanIssue> expected;
  std::vector<std::string> left_out;
  for (Unit const& unit : units)
    if (!unit.issue.empty()) {
      expected.push_back({"response-file-refused", unit.source + " is left out: its command names " + unit.issue,
                          r + "/" + unit.source, "", "project"});
      left_out.push_back(r + "/" + unit.source);
    }
  EXPECT_EQ(plan.issues, expected);
  ASSERT_EQ(plan.entries.size(), 1u);
  EXPECT_EQ(plan.entries[0].file, (root / "b.cpp").generic_string());
  EXPECT_EQ(plan.left_out, left_out);  // clangd does not read them with flags of its own
  EXPECT_NE(std::ranges::find(plan.entries[0].arguments, "-DFROM_PROJECT=1"), plan.entries[0].arguments.end());
  std::string const database = normalize::to_compile_commands(plan, true).dump();
  EXPECT_EQ(database.find("awsSecret71"), std::string::npos);
  EXPECT_EQ(database.find(credentials), std::string::npos);
  // The engine may be granted what the project's commands name inside its root.
  EXPECT_TRUE(std::ranges::contains(plan.project_folders, r));
}

TEST(PlanEngine, units_without_a_usable_toolchain_or_kit_are_reported) {
  Project project;
  project.add("a.cpp", "int a;\n");
  project.database_.sets[0].toolchain = "unknown";
  auto plan = normalize::plan_engine(project.input());
  ASSERT_EQ(plan.issues.size(), 1u);
  EXPECT_EQ(plan.issues[0], (normalize::PlanIssue{"toolchain-not-found", "no usable compiler or semantic kit for a.cpp",
                                                  "/p/a.cpp", "", "environment"}));
  EXPECT_TRUE(plan.entries.empty());

  spec::Kit kit;
  kit.target = "x86_64-linux-gnu";
  kit.module_metadata = "/kit/m.json";
  auto input = project.input();
  input.kit = &kit;
  plan = normalize::plan_engine(input);
  EXPECT_TRUE(plan.issues.empty());
  ASSERT_EQ(plan.entries.size(), 1u);
  EXPECT_EQ(plan.entries[0].arguments,
            (Args{"/e/clang++", "--no-default-config", "--target=x86_64-linux-gnu", "-std=c++23", "-c", "/p/a.cpp"}));
}

// Through a kit, a command that names its own system folders keeps its target
// and -nostdinc, and std is built with them; one that leaves the folders to
// the compiler gets the kit's target.
TEST(PlanEngine, a_command_with_its_own_system_folders_keeps_its_target_through_a_kit) {
  spec::Kit kit;
  kit.target = "x86_64-w64-mingw32";
  kit.module_metadata = "/lib/libc++.modules.json";
  struct Case {
    Args own;
    std::string target;
  };
  Case const cases[] = {
      {{"--target=x86_64-linux-gnu", "-nostdinc", "-isystem", "/c/v1"}, "x86_64-linux-gnu"},
      {{"-target", "aarch64-linux-gnu", "-nostdlibinc", "-isystem", "/c/v1"}, "aarch64-linux-gnu"},
      {{"--target=x86_64-linux-gnu", "-isystem", "/c/v1"}, "x86_64-w64-mingw32"},
      {{"-nostdinc", "-isystem", "/c/v1"}, "x86_64-w64-mingw32"},
  };
  for (Case const& c : cases) {
    Project project;
    project.add("a.cpp", "import std;\n");
    project.database_.sets[0].toolchain = "unknown";
    Args& arguments = project.database_.sets[0].translation_units[0].arguments;
    arguments.insert(arguments.begin() + 1, c.own.begin(), c.own.end());
    auto input = project.input();
    input.kit = &kit;
    auto plan = normalize::plan_engine(input);
    EXPECT_TRUE(plan.issues.empty()) << c.target;
    for (std::string_view file : {"/p/a.cpp", "/lib/v1/std.cppm"}) {
      Args const& got = entry_for(plan, file).arguments;
      EXPECT_EQ(std::ranges::count(got, "--target=" + c.target), 1) << file << " " << base::join(got, " ");
      EXPECT_EQ(std::ranges::count_if(got, [](std::string const& a) { return a.starts_with("--target"); }), 1);
      EXPECT_NE(std::ranges::find(got, "/c/v1"), got.end()) << file;
      for (std::string const& own : c.own) {
        if (own.starts_with("-nostd")) EXPECT_NE(std::ranges::find(got, own), got.end()) << file << " " << own;
      }
    }
  }
}

TEST(PlanEngine, open_sources_borrow_the_nearest_units_arguments_unless_nested_or_shadowed) {
  base_test::TempDir dir;
  std::string root = dir.str();
  std::ofstream(dir.path() / "CMakeLists.txt") << "project(p)\n";
  std::filesystem::create_directories(dir.path() / "nested" / "lib");
  std::ofstream(dir.path() / "nested" / "lib" / "meson.build") << "project('lib', 'cpp')\n";

  Project project;
  spec::TranslationUnit unit{.source = "src/a.cppm",
                             .work_directory = root,
                             .arguments = {"/usr/bin/clang++-22", "-std=c++23", "-DX", "-c", "src/a.cppm"}};
  project.database_.sets[0].translation_units.push_back(unit);
  project.texts_[root + "/src/a.cppm"] = "export module a;\n";
  project.texts_[root + "/src/extra/b.cppm"] = "export module b;\nimport a;\n";
  project.texts_[root + "/src/copy/a.cppm"] = "export module a;\n";
  project.texts_[root + "/nested/lib/x.cpp"] = "int x;\n";
  auto input = project.input();
  input.open_sources = {root + "/src/./extra/b.cppm", root + "/nested/lib/x.cpp", root + "/src/copy/a.cppm"};
  auto plan = normalize::plan_engine(input);

  EXPECT_TRUE(plan.issues.empty());
  EXPECT_EQ(plan.open_sources, (Args{root + "/src/extra/b.cppm", root + "/src/copy/a.cppm"}));
  auto const& borrowed = entry_for(plan, root + "/src/extra/b.cppm");
  EXPECT_EQ(borrowed.arguments,
            (Args{"/usr/bin/clang++-22", "-std=c++23", "-DX", "-c", "-x", "c++-module", root + "/src/extra/b.cppm"}));
  EXPECT_EQ(borrowed.provides, "b");
  ASSERT_EQ(plan.shadowed.size(), 1u);
  EXPECT_EQ(plan.shadowed[0], (normalize::ShadowedSource{root + "/src/copy/a.cppm", "a", root + "/src/a.cppm",
                                                         "outside-build", "", false}));
  EXPECT_EQ(plan.entries.size(), 2u);  // the nested project's file and the shadowed copy get none
}

}  // namespace
