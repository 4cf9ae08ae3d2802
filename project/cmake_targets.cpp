// The C++ standard each target of a CMake project asks for (its level and
// whether it takes the compiler's extensions), read from the text of its
// CMakeLists.txt files.
//
// A target behind an option that is off is in no configure's answer, so the
// text is read, both branches of every condition: enough of the language to
// follow how projects name their targets, sources and standards. Variables
// are expanded where the text sets them (set, list(APPEND), project(), the
// directory variables), and a function or macro the project defines is run
// with its arguments, since libraries declare their module targets in one
// ("make_module_library(${PROJECT_NAME}_module)"). A value built from what the
// text does not set (an option, the cache, the environment) is unknown: a
// set() of it leaves the variable as it was, and a word holding it is passed
// over, never read with a blank in its place.
#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "project/cmake.h"
#include "zuvolibs/os/fs.h"

namespace project {

namespace {

struct Word {
  std::string text;
  bool quoted = false;
};

struct Command {
  std::string name;  // lower case
  std::vector<Word> arguments;
};

// The commands of a CMakeLists.txt, comments dropped, quoted arguments
// unquoted.
std::vector<Command> cmake_commands(std::string_view text) {
  std::vector<Command> out;
  std::size_t i = 0;
  auto skip_comment = [&] {
    if (text.substr(i).starts_with("#[[") || text.substr(i).starts_with("#[=")) {
      std::size_t end = text.find("]]", i);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      while (i < text.size() && text[i] != '\n') ++i;
    }
  };
  while (i < text.size()) {
    char const c = text[i];
    if (c == '#') {
      skip_comment();
      continue;
    }
    if (!(std::isalpha(static_cast<unsigned char>(c)) || c == '_')) {
      ++i;
      continue;
    }
    std::size_t const start = i;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
    Command command{std::string(text.substr(start, i - start)), {}};
    for (char& letter : command.name) letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != '(') continue;
    ++i;
    int depth = 1;
    Word word;
    bool in_word = false;
    auto flush = [&] {
      if (in_word) command.arguments.push_back(std::move(word));
      word = {};
      in_word = false;
    };
    while (i < text.size() && depth > 0) {
      char const d = text[i];
      if (d == '#') {
        flush();
        skip_comment();
      } else if (d == '"') {
        flush();
        ++i;
        while (i < text.size() && text[i] != '"') {
          if (text[i] == '\\' && i + 1 < text.size()) ++i;
          word.text += text[i++];
        }
        word.quoted = true;
        in_word = true;
        flush();
        ++i;
      } else if (d == '(') {
        ++depth;
        ++i;
      } else if (d == ')') {
        flush();
        --depth;
        ++i;
      } else if (std::isspace(static_cast<unsigned char>(d))) {
        flush();
        ++i;
      } else {
        word.text += d;
        in_word = true;
        ++i;
      }
    }
    out.push_back(std::move(command));
  }
  return out;
}

// A standard's level as CMake spells it ("20", "23"): a few digits, so
// that a repository's longer number is passed over rather than overflow.
bool is_level(std::string_view text) {
  return !text.empty() && text.size() <= 3 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A CMake boolean as the text spells it; none for a word whose truth
// depends on what it names (a variable's name, say).
std::optional<bool> cmake_bool(std::string_view text) {
  std::string word(text);
  for (char& letter : word) letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  static constexpr std::array<std::string_view, 5> TRUE_WORDS = {"1", "ON", "YES", "TRUE", "Y"};
  static constexpr std::array<std::string_view, 7> FALSE_WORDS = {"0", "OFF", "NO", "FALSE", "N", "IGNORE", "NOTFOUND"};
  if (std::ranges::contains(TRUE_WORDS, word)) return true;
  if (std::ranges::contains(FALSE_WORDS, word) || word.ends_with("-NOTFOUND")) return false;
  return std::nullopt;
}

using Variables = std::map<std::string, std::string, std::less<>>;

// Bounds on what a repository's text can make the reader do.
constexpr int MAX_DEPTH = 32;
constexpr std::size_t MAX_VALUE = 64 * 1024;
constexpr int MAX_EXPANSIONS = 4096;
constexpr std::size_t MAX_COMMANDS = 200000;  // run in all, functions called many times included

// The text with every ${NAME} replaced, innermost first as CMake does; none
// when a name is not set or the value is not one the reader can know.
std::optional<std::string> expand(std::string text, Variables const& variables) {
  for (int round = 0; round < MAX_EXPANSIONS; ++round) {
    std::size_t open = std::string::npos;
    std::size_t close = std::string::npos;
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (text[at] == '$' && at + 1 < text.size() && text[at + 1] == '{') {
        open = at;
      } else if (text[at] == '}' && open != std::string::npos) {
        close = at;
        break;
      }
    }
    if (close == std::string::npos) {
      // An environment or cache reference is not the text's to know.
      if (text.contains("$ENV{") || text.contains("$CACHE{")) return std::nullopt;
      return text;
    }
    std::string_view const name = std::string_view(text).substr(open + 2, close - open - 2);
    if (open > 0 && (text.substr(0, open).ends_with("$ENV") || text.substr(0, open).ends_with("$CACHE")))
      return std::nullopt;
    auto value = variables.find(name);
    if (value == variables.end()) return std::nullopt;
    text.replace(open, close - open + 1, value->second);
    if (text.size() > MAX_VALUE) return std::nullopt;
  }
  return std::nullopt;
}

struct Callable {
  std::vector<std::string> parameters;
  std::vector<Command> body;
  bool macro = false;
};

class TargetReader {
 public:
  explicit TargetReader(std::string root) : root_(std::move(root)) {}

  void read_directory(std::string const& folder, Variables variables, int depth) {
    std::string const lists = base::join_path(folder, "CMakeLists.txt", base::host_path_style());
    if (depth > MAX_DEPTH || !seen_.insert(lists).second) return;
    auto text = os::fs::read(lists);
    if (!text) return;
    variables["CMAKE_CURRENT_SOURCE_DIR"] = folder;
    variables["CMAKE_CURRENT_LIST_DIR"] = folder;
    if (depth == 0) variables["CMAKE_SOURCE_DIR"] = folder;
    std::vector<Command> const commands = cmake_commands(*text);
    run(commands, folder, variables, depth);
  }

  std::map<std::string, TargetStandard> result() const {
    std::map<std::string, TargetStandard> out;
    for (auto const& [target, files] : sources_) {
      TargetStandard standard;
      if (auto level = standards_.find(target); level != standards_.end()) standard.level = level->second;
      if (auto extensions = extensions_.find(target); extensions != extensions_.end())
        standard.extensions = extensions->second;
      if (standard == TargetStandard{}) continue;
      for (std::string const& file : files) out.try_emplace(file, standard);
    }
    return out;
  }

 private:
  // A command's arguments with variables expanded, an unquoted one split at
  // its list separators; an argument that cannot be known stays as none.
  static std::vector<std::optional<std::string>> words_of(Command const& command, Variables const& variables) {
    std::vector<std::optional<std::string>> out;
    for (Word const& word : command.arguments) {
      std::optional<std::string> value = expand(word.text, variables);
      if (!value || word.quoted) {
        out.push_back(std::move(value));
        continue;
      }
      std::string_view rest = *value;
      while (!rest.empty()) {
        std::size_t const cut = rest.find(';');
        if (std::string_view const item = rest.substr(0, cut); !item.empty()) out.emplace_back(std::string(item));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
      }
    }
    return out;
  }

  // Commands from `at` up to the one that closes the function or macro
  // opened just before it; `at` ends past that one.
  static std::vector<Command> body_of(std::span<Command const> commands, std::size_t& at) {
    std::vector<Command> body;
    int open = 1;
    for (; at < commands.size(); ++at) {
      std::string const& name = commands[at].name;
      if (name == "function" || name == "macro") ++open;
      if ((name == "endfunction" || name == "endmacro") && --open == 0) return body;
      body.push_back(commands[at]);
    }
    return body;
  }

  void run(std::span<Command const> commands, std::string const& folder, Variables& variables, int depth) {
    auto const style = base::host_path_style();
    for (std::size_t at = 0; at < commands.size() && ran_ < MAX_COMMANDS; ++at, ++ran_) {
      Command const& command = commands[at];
      if (command.name == "function" || command.name == "macro") {
        ++at;
        std::vector<Command> body = body_of(commands, at);
        std::vector<std::optional<std::string>> words = words_of(command, variables);
        if (words.empty() || !words[0]) continue;
        Callable callable{{}, std::move(body), command.name == "macro"};
        for (std::size_t k = 1; k < words.size(); ++k) callable.parameters.push_back(words[k].value_or(""));
        std::string name = *words[0];
        for (char& letter : name) letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
        callables_.insert_or_assign(std::move(name), std::move(callable));
        continue;
      }
      std::vector<std::optional<std::string>> const words = words_of(command, variables);
      if (auto called = callables_.find(command.name); called != callables_.end()) {
        call_(called->second, words, folder, variables, depth);
        continue;
      }
      if (words.empty() || !words[0]) continue;
      std::string const& first = *words[0];
      // Every known word after the first, the rest passed over.
      std::vector<std::string> rest;
      for (std::size_t k = 1; k < words.size(); ++k)
        if (words[k] && !words[k]->contains("$<")) rest.push_back(*words[k]);
      if (command.name == "set") {
        set_(first, std::span(words).subspan(1), variables);
      } else if (command.name == "unset") {
        variables.erase(first);
      } else if (command.name == "list" && first == "APPEND" && words.size() > 1 && words[1]) {
        std::string& list = variables[*words[1]];
        for (std::size_t k = 2; k < words.size(); ++k) {
          if (!words[k]) continue;
          if (!list.empty()) list += ';';
          list += *words[k];
        }
      } else if (command.name == "project") {
        variables["PROJECT_NAME"] = first;
        variables["PROJECT_SOURCE_DIR"] = folder;
        variables[first + "_SOURCE_DIR"] = folder;
        variables.try_emplace("CMAKE_PROJECT_NAME", first);
      } else if (command.name == "add_library" || command.name == "add_executable") {
        if (words.size() > 1 && words[1] && (*words[1] == "ALIAS" || *words[1] == "IMPORTED")) continue;
        // A target takes the directory's default standard when it is made.
        if (auto standard = variables.find("CMAKE_CXX_STANDARD");
            standard != variables.end() && is_level(standard->second))
          standards_.try_emplace(first, standard->second);
        if (auto extensions = variables.find("CMAKE_CXX_EXTENSIONS"); extensions != variables.end())
          if (std::optional<bool> on = cmake_bool(extensions->second)) extensions_.try_emplace(first, *on);
        add_sources_(first, rest, folder);
      } else if (command.name == "target_sources") {
        add_sources_(first, rest, folder);
      } else if (command.name == "set_target_properties") {
        auto properties = std::ranges::find(rest, "PROPERTIES");
        std::vector<std::string> targets{first};
        targets.insert(targets.end(), rest.begin(), properties);
        for (auto p = properties; p != rest.end() && std::next(p) != rest.end(); ++p)
          set_standard_(targets, *p, *std::next(p));
      } else if (command.name == "set_property" && first == "TARGET") {
        auto property = std::ranges::find(rest, "PROPERTY");
        if (property == rest.end() || std::next(property) == rest.end() || std::next(property, 2) == rest.end())
          continue;
        std::vector<std::string> targets;
        for (auto t = rest.begin(); t != property; ++t)
          if (*t != "APPEND" && *t != "APPEND_STRING") targets.push_back(*t);
        set_standard_(targets, *std::next(property), *std::next(property, 2));
      } else if (command.name == "target_compile_features") {
        for (std::string const& word : rest) {
          if (!word.starts_with("cxx_std_") || !is_level(word.substr(8))) continue;
          std::string const level = word.substr(8);
          auto& have = standards_[first];
          // A property set elsewhere wins only when it is written after; the
          // higher of two features is what CMake builds with.
          if (have.empty() || std::stoi(have) < std::stoi(level)) have = level;
        }
      } else if (command.name == "add_subdirectory") {
        std::string const below = base::normalize_path(base::join_path(folder, first, style), style);
        // A folder outside the root is not the project's.
        if (base::relative_path(below, root_, style)) read_directory(below, variables, depth + 1);
      }
    }
  }

  // The targets' CXX_STANDARD or CXX_EXTENSIONS property set to the value;
  // any other property, or a value the text does not decide, is passed over.
  void set_standard_(std::span<std::string const> targets, std::string_view property, std::string const& value) {
    if (property == "CXX_STANDARD" && is_level(value)) {
      for (std::string const& target : targets) standards_[target] = value;
    } else if (std::optional<bool> on = cmake_bool(value); property == "CXX_EXTENSIONS" && on) {
      for (std::string const& target : targets) extensions_[target] = *on;
    }
  }

  // set(NAME value...), with CACHE (set only where nothing is) and
  // PARENT_SCOPE (the caller's, which the reader does not keep apart) left
  // as CMake reads them closely enough; a value not known leaves the
  // variable as it was.
  static void set_(std::string const& name, std::span<std::optional<std::string> const> values, Variables& variables) {
    std::string value;
    bool cache = false;
    for (auto const& word : values) {
      if (word && (*word == "CACHE" || *word == "PARENT_SCOPE")) {
        cache = *word == "CACHE";
        break;
      }
      if (!word) return;
      if (!value.empty()) value += ';';
      value += *word;
    }
    if (cache) {
      variables.try_emplace(name, value);
    } else if (value.empty()) {
      variables.erase(name);
    } else {
      variables.insert_or_assign(name, value);
    }
  }

  void call_(Callable const& callable, std::span<std::optional<std::string> const> words, std::string const& folder,
             Variables& variables, int depth) {
    if (depth > MAX_DEPTH) return;
    Variables scope = variables;
    std::string argn;
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (k < callable.parameters.size()) {
        if (words[k]) {
          scope.insert_or_assign(callable.parameters[k], *words[k]);
        } else {
          scope.erase(callable.parameters[k]);
        }
      } else if (words[k]) {
        if (!argn.empty()) argn += ';';
        argn += *words[k];
      }
    }
    scope.insert_or_assign("ARGN", argn);
    scope.insert_or_assign("ARGC", std::to_string(words.size()));
    run(callable.body, folder, scope, depth + 1);
    // A macro's lines run in the caller's scope: what it set stays.
    if (!callable.macro) return;
    for (std::string const& parameter : callable.parameters) scope.erase(parameter);
    scope.erase("ARGN");
    scope.erase("ARGC");
    variables = std::move(scope);
  }

  void add_sources_(std::string const& target, std::span<std::string const> words, std::string const& folder) {
    static std::set<std::string_view> const SOURCE_KEYWORDS = {
        "STATIC",           "SHARED", "MODULE",        "OBJECT", "INTERFACE",   "PUBLIC", "PRIVATE",
        "EXCLUDE_FROM_ALL", "WIN32",  "MACOSX_BUNDLE", "FILES",  "CXX_MODULES", "HEADERS"};
    auto const style = base::host_path_style();
    for (std::size_t k = 0; k < words.size(); ++k) {
      std::string const& word = words[k];
      if (word == "FILE_SET" || word == "TYPE") {
        ++k;
        continue;
      }
      if (word == "BASE_DIRS") {
        while (k + 1 < words.size() && words[k + 1] != "FILES") ++k;
        continue;
      }
      if (SOURCE_KEYWORDS.contains(word) || word.empty()) continue;
      std::string path = base::is_absolute_path(word, style) ? word : base::join_path(folder, word, style);
      sources_[target].push_back(base::normalize_path(path, style));
    }
  }

  std::string root_;
  std::size_t ran_ = 0;
  std::set<std::string> seen_;
  std::map<std::string, Callable> callables_;
  std::map<std::string, std::vector<std::string>> sources_;
  std::map<std::string, std::string> standards_;
  std::map<std::string, bool> extensions_;
};

}  // namespace

std::map<std::string, TargetStandard> cmake_target_standards(std::string_view root) {
  std::string const folder = base::normalize_path(root, base::host_path_style());
  TargetReader reader(folder);
  reader.read_directory(folder, {}, 0);
  return reader.result();
}

}  // namespace project
