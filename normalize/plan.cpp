// Standard-library unit arguments and the engine compile database.
#include "normalize/plan.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <format>
#include <system_error>

#include "base/path.h"
#include "zuvolibs/os/fs.h"

namespace normalize {

namespace {

using namespace std::string_view_literals;

constexpr std::array STANDARD_LIBRARY_MACROS = {
    "__cpp_aligned_new"sv,
    "_ITERATOR_DEBUG_LEVEL"sv,
    "_CONTAINER_DEBUG_LEVEL"sv,
    "_DEBUG"sv,
    "_DLL"sv,
    "_MT"sv,
    "_MSVC_STL_HARDENING"sv,
    "_MSVC_STL_DESTRUCTOR_TOMBSTONES"sv,
    "_STL_CALL_ABORT_INSTEAD_OF_INVALID_PARAMETER"sv,
    "_GLIBCXX_ASSERTIONS"sv,
    "_GLIBCXX_DEBUG"sv,
    "_GLIBCXX_DEBUG_PEDANTIC"sv,
    "_GLIBCXX_USE_CXX11_ABI"sv,
    "_GLIBCXX_PARALLEL"sv,
    "_GLIBCXX_SANITIZE_VECTOR"sv,
    "_GLIBCXX_SANITIZE_STD_ALLOCATOR"sv,
    "_GLIBCXX_CONCEPT_CHECKS"sv,
    "_GLIBCXX_USE_DEPRECATED"sv,
    "_LIBCPP_HARDENING_MODE"sv,
    "_LIBCPP_ENABLE_ASSERTIONS"sv,
    "_LIBCPP_ABI_VERSION"sv,
    "_LIBCPP_ABI_UNSTABLE"sv,
    "_LIBCPP_DISABLE_AVAILABILITY"sv,
    "_LIBCPP_DISABLE_DEPRECATION_WARNINGS"sv,
    "_LIBCPP_NO_VCRUNTIME"sv,
};

bool is_macro_argument(std::string_view a) { return a.starts_with("-D") || a.starts_with("-U"); }

bool is_forced_include(std::string_view a) { return a.starts_with("-include") || a.starts_with("-imacros"); }

} // namespace

bool standard_library_macro(std::string_view text) {
  std::string_view name = text.substr(0, text.find('='));
  if (std::ranges::find(STANDARD_LIBRARY_MACROS, name) != STANDARD_LIBRARY_MACROS.end()) return true;
  return (name.size() >= 5 && name.starts_with("_HAS_")) ||
         (name.size() >= 12 && name.starts_with("_LIBCPP_ABI_")) ||
         (name.size() >= 18 && name.starts_with("_LIBCPP_ENABLE_CXX"));
}

std::vector<std::string> std_unit_arguments(std::span<const std::string> arguments,
                                            std::vector<std::string>* dropped) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view a = arguments[i];
    bool has_next = i + 1 < arguments.size();
    if (a == "-x" && has_next && (arguments[i + 1] == "c++-module" || arguments[i + 1] == "c++")) {
      ++i;
      continue;
    }
    // The precompiled header is the project's and goes with its file: left
    // alone, the file would stay behind as a second input.
    bool separate = a == "-D" || a == "-U" || a == "-include" || a == "-imacros" || a == "-include-pch";
    if (!separate && !is_macro_argument(a) && !is_forced_include(a)) {
      out.emplace_back(a);
      continue;
    }
    std::string value;
    if (separate) {
      if (has_next) value = arguments[++i];
    } else if (is_macro_argument(a)) {
      value = a.substr(2);
    } else {
      value = a.substr(8);
    }
    if (is_macro_argument(a) && standard_library_macro(value)) {
      out.emplace_back(a);
      if (separate) out.push_back(std::move(value));
      continue;
    }
    if (dropped != nullptr) dropped->push_back(separate ? std::format("{} {}", a, value) : std::string(a));
  }
  return out;
}

nlohmann::json to_compile_commands(const EnginePlan& plan, bool with_module_arguments) {
  nlohmann::json out = nlohmann::json::array();
  for (const EngineEntry& entry : plan.entries) {
    std::vector<std::string> arguments = entry.arguments;
    if (with_module_arguments && !entry.module_arguments.empty() && !arguments.empty()) {
      arguments.insert(arguments.end() - 1, entry.module_arguments.begin(), entry.module_arguments.end());
    }
    out.push_back(nlohmann::json{{"directory", entry.directory}, {"file", entry.file}, {"arguments", arguments}});
  }
  return out;
}

std::expected<void, base::Error> write_engine_database(std::string_view directory, const EnginePlan& plan) {
  std::error_code error;
  std::filesystem::create_directories(os::fs::from_utf8(directory), error);
  if (error) return base::fail("create-directory", std::format("cannot create {}: {}", directory, error.message()));
  std::string file = base::join_path(directory, "compile_commands.json", base::host_path_style());
  // Paths and arguments are expected to be UTF-8; a stray byte must not stop
  // the engine from getting a database at all.
  std::string text = to_compile_commands(plan, true).dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto written = os::fs::write_atomic(os::fs::from_utf8(file), text); !written) {
    return base::fail("write-file", written.error());
  }
  return {};
}

} // namespace normalize
