// Visual Studio discovery over a fixture tree, and MSVC probing of fake
// cl and clang-cl drivers.
#include "toolchain/visualstudio.h"

#include <format>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/toolchain/support.h"
#include "toolchain/probe.h"
#include "zuvolibs/os/platform.h"

namespace {

namespace vs = toolchain::visualstudio;

// root/VC/Tools/MSVC/<version> with include/ and, when asked, modules/std.ixx.
std::string tools(toolchain_test::TempDir const& dir, std::string const& version, bool std_module) {
  std::string base = "vs/VC/Tools/MSVC/" + version;
  dir.mkdir(base + "/include");
  if (std_module) dir.write(base + "/modules/std.ixx", "export module std;");
  return dir.str() + "/" + base;
}

TEST(VisualStudio, prefers_tools_with_the_std_module_then_the_newer_version) {
  toolchain_test::TempDir dir;
  tools(dir, "14.36.32532", true);
  tools(dir, "14.38.33130", false);
  auto best = vs::installation_at(dir.str() + "/vs");
  ASSERT_TRUE(best);
  EXPECT_EQ(best->tools_version, "14.36.32532");
  EXPECT_TRUE(best->has_std_module);
  EXPECT_EQ(best->root, dir.str() + "/vs");

  tools(dir, "14.40.33807", true);
  tools(dir, "14.41.1-preview", true);  // no numeric parts: older than any
  EXPECT_EQ(vs::installation_at(dir.str() + "/vs")->tools_version, "14.40.33807");
}

TEST(VisualStudio, compiler_paths) {
  EXPECT_EQ(vs::tools_directory_of_cl("T/bin/Hostx86/arm64/cl.exe"), "T");
  EXPECT_EQ(vs::tools_directory_of_cl("T/Bin/HostX64/x64/CL.EXE"), "T");
  EXPECT_EQ(vs::tools_directory_of_cl("T/bin/x64/cl.exe"), "");
  EXPECT_EQ(vs::vs_root_of_bundled_clang("R/VC/Tools/Llvm/bin/clang-cl.exe"), "R");
  EXPECT_EQ(vs::vs_root_of_bundled_clang("R/VC/Tools/Llvm/x64/bin/clang-cl.exe"), "R");
  EXPECT_EQ(vs::vs_root_of_bundled_clang("R/VC/Llvm/bin/clang-cl.exe"), "");
  EXPECT_EQ(vs::compatibility_version("14.38.33130"), "19.38");
  EXPECT_EQ(vs::compatibility_version("14.5"), "19.5");
  EXPECT_EQ(vs::compatibility_version("15.1"), "");
  EXPECT_EQ(vs::compatibility_version("14"), "");
  EXPECT_TRUE(vs::parse_vswhere("").empty());
  EXPECT_TRUE(vs::parse_vswhere("{}").empty());
  EXPECT_EQ(vs::parse_vswhere(R"([{"x":1},{"installationPath":"C:/VS"}])"), (std::vector<std::string>{"C:/VS"}));
}

TEST(VisualStudio, discovery_from_the_environment_and_the_sdk) {
  toolchain_test::TempDir dir;
  std::string chosen = tools(dir, "14.38.33130", true);
  dir.write("kits/Include/10.0.22621.0/ucrt/corecrt.h");
  dir.write("kits/Lib/10.0.22621.0/um/x64/kernel32.lib");
  dir.write("kits/Include/10.0.26100.0/ucrt/corecrt.h");  // no kernel32.lib: not a candidate
  std::map<std::string, std::string> variables = {{"VCToolsInstallDir", chosen + "\\"},
                                                  {"WindowsSdkDir", dir.str() + "/kits/"}};
  vs::DiscoveryInputs inputs;
  inputs.environment = [&](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(std::string(name));
    return it == variables.end() ? std::nullopt : std::optional(it->second);
  };
  auto found = vs::discover(inputs);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->tools_directory, chosen);
  EXPECT_EQ(found->sdk_root, dir.str() + "/kits");
  EXPECT_EQ(found->sdk_version, "10.0.22621.0");

  variables["WindowsSDKVersion"] = "10.0.22621.0\\";
  EXPECT_EQ(vs::discover(inputs)->sdk_version, "10.0.22621.0");
  variables.clear();
  EXPECT_FALSE(vs::discover(inputs));
}

// vswhere is asked only when nothing nearer names the tools; of the
// installations it lists the one with the std module wins, and a vswhere
// that fails or prints no JSON array yields nothing.
TEST(VisualStudio, discovery_through_vswhere) {
  toolchain_test::TempDir dir;
  dir.mkdir("old/VC/Tools/MSVC/14.38.33130/include");
  dir.mkdir("new/VC/Tools/MSVC/14.36.32532/include");
  dir.write("new/VC/Tools/MSVC/14.36.32532/modules/std.ixx", "export module std;");
  std::string const vswhere = dir.write("Installer/vswhere.exe", "");
  std::vector<std::vector<std::string>> runs;
  auto listing = [&](std::vector<std::string> const& roots) {
    std::string out;
    for (std::string const& root : roots)
      out += std::format("{}{{\"installationPath\":\"{}\"}}", out.empty() ? "" : ",", root);
    return "[" + out + "]";
  };
  std::optional<std::string> answer = listing({dir.str() + "/old", dir.str() + "/missing", dir.str() + "/new/"});
  vs::DiscoveryInputs inputs;
  inputs.run = [&](std::span<std::string const> words) {
    runs.emplace_back(words.begin(), words.end());
    return answer;
  };
  inputs.vswhere = vswhere;
  auto found = vs::discover(inputs);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->root, dir.str() + "/new");
  EXPECT_EQ(found->tools_version, "14.36.32532");
  EXPECT_TRUE(found->sdk_root.empty());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{vswhere, "-products", "*", "-prerelease", "-requires",
                                               "Microsoft.VisualStudio.Component.VC.Tools.x86.x64", "-format", "json",
                                               "-utf8"}));

  for (std::optional<std::string> const& failed :
       {std::optional<std::string>(), std::optional<std::string>("not json"), std::optional<std::string>("{}")}) {
    answer = failed;
    EXPECT_FALSE(vs::discover(inputs)) << failed.value_or("(did not run)");
  }
  // A compiler that names its tools wins over vswhere, which is not run.
  runs.clear();
  answer = listing({dir.str() + "/new"});
  inputs.compiler = dir.str() + "/old/VC/Tools/MSVC/14.38.33130/bin/Hostx64/x64/cl.exe";
  EXPECT_EQ(vs::discover(inputs)->tools_version, "14.38.33130");
  EXPECT_TRUE(runs.empty());
  // No vswhere at its path: nothing is run.
  inputs.compiler.clear();
  inputs.vswhere = dir.str() + "/Installer/absent.exe";
  EXPECT_FALSE(vs::discover(inputs));
  EXPECT_TRUE(runs.empty());
}

toolchain::ProcessRunner banner(std::string error, std::string output = {}) {
  return [=](std::span<std::string const>) -> std::expected<os::process::bounded_output, base::Error> {
    os::process::bounded_output out;
    out.status.code = 2;  // cl with nothing to compile fails, but prints its banner
    out.error = error;
    out.output = output;
    return out;
  };
}

TEST(MsvcProbe, cl_banner_gives_version_and_target) {
  struct Case {
    std::string banner;
    std::string version;
    std::string target;
  };
  std::vector<Case> cases = {
      {"Microsoft (R) C/C++ Optimizing Compiler Version 19.38.33133 for ARM64\r\n", "19.38.33133",
       "aarch64-pc-windows-msvc"},
      {"Microsoft (R) C/C++ Optimizing Compiler Version 19.36.32532 for x86\n", "19.36.32532", "i686-pc-windows-msvc"},
      {"Version 19.40.1 for ARM64 and for x86\n", "19.40.1", "aarch64-pc-windows-msvc"},
      {"Microsoft (R) C/C++ Optimizing Compiler Version 19.40.33811 for x64\n", "19.40.33811",
       "x86_64-pc-windows-msvc"},
  };
  for (Case const& c : cases) {
    auto facts = toolchain::probe_toolchain("C:/VS/bin/Hostx64/arm64/cl.exe", {}, banner(c.banner));
    ASSERT_TRUE(facts) << c.banner;
    EXPECT_EQ(facts->version, c.version);
    EXPECT_EQ(facts->ms_compatibility_version, c.version);
    EXPECT_EQ(facts->target, c.target);
    EXPECT_FALSE(facts->msvc);  // no Visual Studio on this machine
    EXPECT_EQ(facts->failures, (std::vector<std::string>{"Visual Studio with the C++ tools was not found"}));
  }
}

TEST(MsvcProbe, clang_cl_reads_its_target_and_the_tools_of_its_visual_studio) {
  toolchain_test::TempDir dir;
  std::string chosen = tools(dir, "14.38.33130", true);
  dir.write("vs/VC/Tools/MSVC/14.38.33130/modules/modules.json", "{}");
  std::string driver = dir.write("vs/VC/Tools/Llvm/x64/bin/clang-cl.exe", "");
  auto facts = toolchain::probe_toolchain(
      driver, {}, banner("", "clang version 17.0.3\nTarget: aarch64-pc-windows-msvc\nThread model: posix\n"));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->version, "17.0.3");
  EXPECT_EQ(facts->target, "aarch64-pc-windows-msvc");
  ASSERT_TRUE(facts->msvc);
  EXPECT_EQ(facts->msvc->tools_directory, chosen);
  EXPECT_EQ(facts->ms_compatibility_version, "19.38");
  ASSERT_TRUE(facts->stdlib);
  EXPECT_EQ(facts->stdlib->name, "msvc-stl");
  EXPECT_EQ(facts->stdlib->module_metadata, chosen + "/modules/modules.json");
}

}  // namespace

namespace {

TEST(VisualStudio, on_a_windows_host_paths_are_spelled_the_windows_way) {
  os::detail::HostOverride windows(os::platform::windows);
  EXPECT_EQ(vs::tools_directory_of_cl("C:\\VS\\VC\\Tools\\MSVC\\14.38\\bin\\HostX64\\x64\\cl.exe"),
            "C:/VS/VC/Tools/MSVC/14.38");
  EXPECT_EQ(vs::vs_root_of_bundled_clang("C:\\VS\\VC\\Tools\\Llvm\\ARM64\\bin\\clang-cl.exe"), "C:/VS");
  auto facts =
      toolchain::probe_toolchain("C:\\VS\\bin\\Hostx64\\arm64\\CL.EXE", {},
                                 banner("Microsoft (R) C/C++ Optimizing Compiler Version 19.38.33133 for ARM64\n"));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->driver, "C:/VS/bin/Hostx64/arm64/CL.EXE");
  EXPECT_EQ(facts->family, spec::Family::msvc);
  EXPECT_EQ(facts->version, "19.38.33133");
  EXPECT_EQ(facts->target, "aarch64-pc-windows-msvc");
}

}  // namespace
