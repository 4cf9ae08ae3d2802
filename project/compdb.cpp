// Command-string splitting, response-file expansion and compilation databases.
#include "project/compdb.h"

#include <algorithm>
#include <array>
#include <format>
#include <map>
#include <optional>
#include <set>

#include "base/path.h"
#include "base/reach.h"
#include "zuvolibs/os/fs.h"

namespace project {

namespace {

// Splits words in both syntaxes, so a line break in a response file ends a word just as a space
// does. Other control characters stay part of the word.
bool separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One pass over the text, building `word` until an unquoted separator ends it. `started` tells an
// empty word from no word: `a "" b` gives three words, the middle one empty, while a run of blanks
// gives none.
std::vector<std::string> split_posix(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool started = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (separator(c)) {
      if (started) words.push_back(std::move(word));
      // The string was just moved from, so its content is unspecified until it is cleared.
      word.clear();
      started = false;
      ++i;
    } else if (c == '\\') {
      started = true;
      if (i + 1 < text.size()) {
        word += text[i + 1];
        i += 2;
      } else {
        word += '\\';
        ++i;
      }
    } else if (c == '\'' || c == '"') {
      started = true;
      std::size_t j = i + 1;
      bool closed = false;
      while (j < text.size()) {
        char d = text[j];
        if (d == c) {
          closed = true;
          ++j;
          break;
        }
        // Only double quotes have escapes, and only before these four characters: `"a\"b"` gives
        // `a"b`, but `"a\nb"` keeps its backslash. Between single quotes a backslash is plain
        // text.
        if (c == '"' && d == '\\' && j + 1 < text.size()) {
          char e = text[j + 1];
          if (e == '"' || e == '$' || e == '`' || e == '\\') {
            word += e;
          } else {
            word += d;
            word += e;
          }
          j += 2;
          continue;
        }
        word += d;
        ++j;
      }
      i = j;
      // An unclosed quote has already consumed the rest of the text; the word gathered so far is
      // still pushed after the loop.
      if (!closed) break;
    } else {
      started = true;
      word += c;
      ++i;
    }
  }
  if (started) words.push_back(std::move(word));
  return words;
}

// Here a backslash is special only in a run that ends at a double quote, and single quotes are
// ordinary characters. `quoted` outlives the branch that sets it, since a quoted stretch may begin
// or end in the middle of a word.
std::vector<std::string> split_windows(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool started = false;
  bool quoted = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\\') {
      std::size_t run = 0;
      while (i + run < text.size() && text[i + run] == '\\') ++run;
      started = true;
      // Each pair of backslashes before a quote yields one, and an odd one left over makes the
      // quote literal. Three and a quote give `\"` in the word; two and a quote give one backslash
      // and open or close the quoting.
      if (i + run < text.size() && text[i + run] == '"') {
        word.append(run / 2, '\\');
        if (run % 2 == 1) {
          word += '"';
        } else {
          quoted = !quoted;
        }
        i += run + 1;
      } else {
        // With no quote after the run every backslash is kept, so `C:\src\a.cpp` passes through
        // unchanged.
        word.append(run, '\\');
        i += run;
      }
    } else if (c == '"') {
      started = true;
      // Inside quotes a doubled quote is one literal quote and the quoting goes on: `"a""b"` gives
      // `a"b`.
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        word += '"';
        i += 2;
      } else {
        quoted = !quoted;
        ++i;
      }
    } else if (separator(c) && !quoted) {
      if (started) words.push_back(std::move(word));
      word.clear();
      started = false;
      ++i;
    } else {
      started = true;
      word += c;
      ++i;
    }
  }
  if (started) words.push_back(std::move(word));
  return words;
}

// What may still be read for one command. One object is passed by reference through the whole
// recursion, so sibling and nested files draw on the same sum.
struct Budget {
  std::size_t bytes = RESPONSE_FILE_BYTES;
};

// Made at the first file to judge: most commands name none.
struct Reach {
  explicit Reach(std::vector<base::OpenTree> trees) : trees_(std::move(trees)) {}
  base::ProjectReach const& reach() {
    if (!reach_) reach_.emplace(trees_, "the project and its build trees");
    return *reach_;
  }
  // Owned by the caller; null means that refusals are not recorded, though the files stay unread
  // all the same.
  std::vector<RefusedResponseFile>* refused = nullptr;
  // A file named again and again (a fan of self-references) is resolved
  // and judged once: spelled path to its resolved path and refusal.
  std::map<std::string, std::pair<std::string, std::optional<std::string>>, std::less<>> judged;
  std::set<std::pair<std::string, bool>> stopped;  // arguments refused at a limit, and whether at the depth
  // Keyed by resolved path, so two spellings of one file share an entry. The size is kept beside
  // the words because each use is charged to the budget again.
  std::map<std::string, std::pair<std::size_t, std::vector<std::string>>, std::less<>> read;  // bytes, words

  void refuse(std::string path, std::string why, std::string what = "the response file") {
    if (refused == nullptr) return;
    RefusedResponseFile one{std::move(path), std::move(why), std::move(what)};
    // An entry counts as a repeat only when path, reason and kind all match, so one file refused
    // for two reasons is listed twice.
    if (std::ranges::find(*refused, one) == refused->end()) refused->push_back(std::move(one));
  }

 private:
  std::vector<base::OpenTree> trees_;
  std::optional<base::ProjectReach> reach_;
};

std::string over_budget() {
  // The shift turns bytes into MiB: 64u << 20 is 67108864, printed as 64.
  return std::format("the command's response files pass their budget of {} MiB or {} words", RESPONSE_FILE_BYTES >> 20,
                     RESPONSE_FILE_WORDS);
}

// Appends the expanded arguments to `out` in order, depth first. An "@file" word is pushed as
// written before anything is checked and taken off again only once its words are at hand, so every
// `continue` in between leaves it in place.
void expand(std::span<std::string const> arguments, std::string_view directory, CommandSyntax syntax, int depth,
            Budget& budget, Reach& reach, std::vector<std::string>& out) {
  for (std::string const& argument : arguments) {
    // A lone "@" names no file and is kept as an ordinary word.
    if (argument.size() < 2 || argument[0] != '@') {
      out.push_back(argument);
      continue;
    }
    // A response file left unread would be read by the compiler or clangd
    // itself: every one not read here is refused.
    out.push_back(argument);
    // The command's own arguments are at depth 0 and the words of a first file at depth 1, so a
    // file named inside the eighth nested one arrives here with depth 8 and is refused.
    bool const deep = depth >= 8;
    if (deep || budget.bytes == 0 || out.size() > RESPONSE_FILE_WORDS) {
      // A fan of self-references meets its limits a million times: each
      // file is refused once.
      if (!reach.stopped.emplace(argument, deep).second) continue;
      reach.refuse(base::join_path(directory, std::string_view(argument).substr(1), base::host_path_style()),
                   deep ? "it is nested more than eight response files deep" : over_budget());
      continue;
    }
    std::string path = base::join_path(directory, std::string_view(argument).substr(1), base::host_path_style());
    // Judged where the links lead, so that a link inside the project
    // cannot name a file outside it; and read beneath the folder that holds
    // it, so that nothing swapped in since leads out.
    auto judged = reach.judged.find(path);
    if (judged == reach.judged.end()) {
      std::string resolved = base::canonical_path(path);
      std::optional<std::string> why = reach.reach().refusal(path);
      judged = reach.judged.emplace(path, std::pair{std::move(resolved), std::move(why)}).first;
    }
    auto const& [resolved, why] = judged->second;
    if (why) {
      reach.refuse(resolved, *why);
      continue;
    }
    // A file named again is read once: what it said the first time is what
    // it says for the whole command.
    auto read = reach.read.find(resolved);
    if (read == reach.read.end()) {
      std::string const tree = reach.reach().tree_holding(resolved);
      auto const relative = base::relative_path(resolved, tree, base::host_path_style());
      if (tree.empty() || !relative) {
        reach.refuse(resolved, "it lies outside the project and its build trees");
        continue;
      }
      // The remaining budget is also the read limit, so a file too large for it is refused by the
      // read itself and reported as over budget.
      auto text = os::fs::read_beneath(os::fs::from_utf8(tree), *relative, budget.bytes);
      if (!text) {
        reach.refuse(resolved, text.error().condition == static_cast<int>(os::condition::too_large)
                                   ? over_budget()
                                   : std::format("it cannot be read ({})", text.error().message()));
        continue;
      }
      read = reach.read.emplace(resolved, std::pair{text->size(), split_command(*text, syntax)}).first;
    }
    // These references must outlive the recursive call below, which may add entries to the same
    // map. std::map leaves its elements in place on insertion; a container that moves them would
    // leave `words` dangling.
    auto const& [bytes, words] = read->second;
    // Matters for a file already in the cache. By bytes alone, a 20 MiB file leaves 44, 24, then 4
    // MiB of the 64, and its fourth use is refused. The check also keeps the unsigned subtraction
    // below from wrapping.
    if (bytes > budget.bytes) {
      reach.refuse(resolved, over_budget());
      continue;
    }
    out.pop_back();
    budget.bytes -= bytes;
    // `directory` is handed on unchanged: a relative name inside a response file is resolved
    // against the command's directory, not against the folder of the file that names it.
    expand(words, directory, syntax, depth + 1, budget, reach, out);
  }
}

// The configuration files and folders a command names, judged as response
// files are: the compiler reads them before anything else.
void judge_configuration(std::vector<std::string> const& arguments, std::string_view directory, Reach& reach) {
  struct Option {
    std::string_view name;
    bool folder;
  };
  static constexpr std::array<Option, 3> OPTIONS = {
      {{"--config", false}, {"--config-system-dir", true}, {"--config-user-dir", true}}};
  auto const style = base::host_path_style();
  // Starts past the compiler, which is the first word.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view const argument = arguments[i];
    for (Option const& option : OPTIONS) {
      if (!argument.starts_with(option.name)) continue;
      // "--config" is also a prefix of the two folder options. For "--config-system-dir=x" it
      // leaves "-system-dir=x", neither empty nor starting with "=", so the loop goes on to the
      // option that fits.
      std::string_view rest = argument.substr(option.name.size());
      std::string value;
      if (rest.empty() && i + 1 < arguments.size()) {
        // Steps past the value as well, so that it is not examined as an option itself.
        value = arguments[++i];
      } else if (rest.starts_with('=')) {
        value = std::string(rest.substr(1));
      } else {
        continue;
      }
      // An empty folder turns the search off.
      if (value.empty()) break;
      std::string const path = base::join_path(directory, value, style);
      std::string const what = option.folder ? "the configuration folder" : "the configuration file";
      std::string const resolved = base::canonical_path(path);
      if (auto why = reach.reach().refusal(path)) {
        reach.refuse(resolved, *why, what);
      } else if (!option.folder) {
        std::string const tree = reach.reach().tree_holding(resolved);
        auto const relative = base::relative_path(resolved, tree, style);
        // A trial read whose text is dropped; it has its own limit and takes nothing from the
        // response files' budget. A folder is judged by its location alone.
        auto text = relative ? os::fs::read_beneath(os::fs::from_utf8(tree), *relative, RESPONSE_FILE_BYTES)
                             : std::expected<std::string, os::error>(std::unexpected(os::error{}));
        if (!text) reach.refuse(resolved, std::format("it cannot be read ({})", text.error().message()), what);
      }
      break;
    }
  }
}

// Missing, of another type and empty all come back as an empty string, which lets the caller drop
// an entry with one test.
std::string string_member(nlohmann::json const& object, char const* key) {
  auto it = object.find(key);
  // A member of another type is unusable like a missing one.
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::vector<std::string> split_command(std::string_view text, CommandSyntax syntax) {
  return syntax == CommandSyntax::windows ? split_windows(text) : split_posix(text);
}

std::vector<std::string> expand_response_files(std::span<std::string const> arguments, std::string_view directory,
                                               CommandSyntax syntax, std::span<std::string const> folders,
                                               std::vector<RefusedResponseFile>* refused) {
  std::vector<std::string> out;
  Budget budget;
  std::vector<base::OpenTree> trees;
  for (std::string const& folder : folders) trees.push_back({folder, false});
  Reach reach(trees);
  reach.refused = refused;
  expand(arguments, directory, syntax, 0, budget, reach, out);
  // Runs on the expanded list, so an option that came out of a response file is judged too. It
  // shares `reach`, and so the same list of refusals.
  judge_configuration(out, directory, reach);
  return out;
}

CommandSyntax host_command_syntax() {
  return base::host_path_style() == base::PathStyle::windows ? CommandSyntax::windows : CommandSyntax::posix;
}

std::expected<std::vector<CompileCommand>, base::Error> parse_compile_commands(nlohmann::json const& json,
                                                                               CommandSyntax syntax) {
  if (!json.is_array()) return base::fail("compdb-invalid", "compile_commands.json is not an array");
  base::PathStyle style = base::host_path_style();
  std::vector<CompileCommand> commands;
  for (nlohmann::json const& entry : json) {
    if (!entry.is_object()) continue;
    std::string directory = string_member(entry, "directory");
    std::string file = string_member(entry, "file");
    if (directory.empty() || file.empty()) continue;
    CompileCommand command;
    command.directory = base::normalize_path(directory, style);
    // Joined to the normalized directory, so that a relative file name does not depend on where
    // this program runs.
    command.file = base::join_path(command.directory, file, style);
    command.output = string_member(entry, "output");
    auto arguments = entry.find("arguments");
    // An "arguments" array wins over "command", even when it holds no usable word; the entry is
    // then dropped below. "command" is split only when "arguments" is absent or not an array.
    if (arguments != entry.end() && arguments->is_array()) {
      for (nlohmann::json const& word : *arguments) {
        // A word that is not a string is left out by itself; the others keep their order.
        if (word.is_string()) command.arguments.push_back(word.get<std::string>());
      }
    } else if (auto text = entry.find("command"); text != entry.end() && text->is_string()) {
      command.arguments = split_command(text->get_ref<std::string const&>(), syntax);
    }
    if (command.arguments.empty()) continue;
    commands.push_back(std::move(command));
  }
  return commands;
}

std::expected<std::vector<CompileCommand>, base::Error> read_compile_commands(std::string_view path) {
  constexpr std::uint64_t LIMIT = 512u << 20;  // refused past it, the limit in the message
  auto text = os::fs::read(os::fs::from_utf8(path), LIMIT);
  if (!text) return base::fail("read-file", text.error());
  // No callback, no exceptions, comments not accepted: malformed text comes back as a discarded
  // value, which the next line turns into an error.
  nlohmann::json json = nlohmann::json::parse(*text, nullptr, false, false);
  if (json.is_discarded()) return base::fail("compdb-invalid", std::format("{} is not valid JSON", path));
  return parse_compile_commands(json, host_command_syntax());
}

}  // namespace project
