// Compiler discovery on PATH, in the package stores, Homebrew and Visual Studio.
#include "toolchain/discover.h"

#include <algorithm>
#include <format>

#include "base/home.h"
#include "base/path.h"
#include "base/text.h"
#include "engine/toolrun.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace toolchain {

namespace {

using base::is_file;
using base::is_directory;

void add(std::vector<CompilerCandidate>& list, std::string_view path, std::string_view source) {
  std::string p = base::normalize_path(path, base::host_path_style());
  if (!is_file(p)) return;
  bool fold = base::host_folds_case();
  if (std::ranges::any_of(list, [&](const CompilerCandidate& c) { return base::same_path(c.path, p, fold); })) return;
  list.push_back({p, classify_driver(p), std::string(source)});
}

std::vector<std::string> descending(std::vector<std::string> entries) {
  std::ranges::sort(entries, std::greater<>());
  return entries;
}

void add_store(std::vector<CompilerCandidate>& list, std::string_view store, std::string_view source) {
  auto style = base::host_path_style();
  std::string suffix = os::host() == os::platform::windows ? ".exe" : "";
  for (auto [package, program] : {std::pair{"zelk-x-llvm", "clang++"}, std::pair{"zelk-x-gcc", "g++"}}) {
    for (const std::string& entry : descending(base::children(base::join_path(store, package, style)))) {
      add(list, base::join_path(entry, std::format("bin/{}{}", program, suffix), style), source);
    }
  }
}

} // namespace

std::vector<CompilerCandidate> discover_compilers(const ProcessRunner& runner) {
  std::vector<CompilerCandidate> list;
  auto style = base::host_path_style();
  bool mac = os::host() == os::platform::macos;
  bool developer_tools = mac && macos_developer_tools_present();
  for (std::string_view name : {"c++", "g++", "clang++", "cl", "clang-cl"}) {
    auto found = toolrun::find_program(name);
    if (!found) continue;
    if (mac && !developer_tools && base::is_within(*found, "/usr/bin", true)) continue;
    add(list, *found, "PATH");
  }
  std::string home = base::home_directory();
  if (!home.empty()) {
    add_store(list, base::join_path(home, ".zuvo/registry/data/drumals", style), "zuvo");
    add_store(list, base::join_path(home, ".pelgo/data/drumals", style), "pelgo");
  }
  if (mac) add(list, "/opt/homebrew/opt/llvm/bin/clang++", "homebrew");
  if (os::host() == os::platform::windows) {
    std::string vswhere = "C:/Program Files (x86)/Microsoft Visual Studio/Installer/vswhere.exe";
    if (is_file(vswhere) && runner) {
      std::vector<std::string> command{vswhere,     "-latest",  "-products",
                                       "*",         "-requires", "Microsoft.VisualStudio.Component.VC.Tools.x86.x64",
                                       "-property", "installationPath"};
      auto out = runner(command);
      if (out && out->status.success()) {
        std::string installation = base::normalize_path(base::trim(out->output), style);
        for (const std::string& tools :
             descending(base::children(base::join_path(installation, "VC/Tools/MSVC", style)))) {
          add(list, base::join_path(tools, "bin/Hostx64/x64/cl.exe", style), "visual-studio");
        }
        add(list, base::join_path(installation, "VC/Tools/Llvm/x64/bin/clang-cl.exe", style), "visual-studio");
      }
    }
  }
  return list;
}

bool macos_developer_tools_present() {
  if (os::host() != os::platform::macos) return false;
  if (auto developer = os::env::get("DEVELOPER_DIR"); developer && is_directory(*developer)) return true;
  std::string link = "/var/db/xcode_select_link";
  std::string resolved = base::canonical_path(link);
  if (!resolved.empty() && resolved != link && is_directory(base::join_path(resolved, "usr/bin", base::PathStyle::posix))) {
    return true;
  }
  if (is_file("/Library/Developer/CommandLineTools/usr/bin/clang++")) return true;
  return is_directory("/Applications/Xcode.app/Contents/Developer/usr/bin");
}

} // namespace toolchain
