// Command-string splitting, response-file expansion and compilation databases.
#include "project/compdb.h"

#include <format>
#include <map>
#include <optional>

#include "base/path.h"
#include "base/secretstores.h"
#include "zuvolibs/os/fs.h"

namespace project {

namespace {

bool separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::vector<std::string> split_posix(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool started = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (separator(c)) {
      if (started) words.push_back(std::move(word));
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
      if (i + run < text.size() && text[i + run] == '"') {
        word.append(run / 2, '\\');
        if (run % 2 == 1) {
          word += '"';
        } else {
          quoted = !quoted;
        }
        i += run + 1;
      } else {
        word.append(run, '\\');
        i += run;
      }
    } else if (c == '"') {
      started = true;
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

struct Budget {
  std::size_t bytes = RESPONSE_FILE_BYTES;
};

struct Reach {
  std::vector<std::string> folders;  // resolved
  std::vector<RefusedResponseFile>* refused = nullptr;
  // A file named again and again (a fan of self-references) is resolved
  // and judged once: spelled path to its resolved path and refusal.
  std::map<std::string, std::pair<std::string, std::optional<std::string>>, std::less<>> judged;

  // Why the file may not be read: `resolved` is its path with the links
  // followed, `spelled` as the command names it; none when it may.
  std::optional<std::string> refusal(std::string const& resolved, std::string const& spelled) const {
    // The store check sees through links itself: the spelling is enough.
    if (std::string const store = base::secret_store_holding(spelled); !store.empty())
      return std::format("it lies in {}, which holds secrets", store);
    bool const fold = base::host_folds_case();
    for (std::string const& folder : folders) {
      if (base::is_within(resolved, folder, fold)) return std::nullopt;
    }
    return "it lies outside the project and its build trees";
  }
};

void expand(std::span<std::string const> arguments, std::string_view directory, CommandSyntax syntax, int depth,
            Budget& budget, Reach& reach, std::vector<std::string>& out) {
  for (std::string const& argument : arguments) {
    if (argument.size() >= 2 && argument[0] == '@' && depth < 8 && budget.bytes > 0 &&
        out.size() < RESPONSE_FILE_WORDS) {
      std::string path = base::join_path(directory, std::string_view(argument).substr(1), base::host_path_style());
      // Judged where the links lead, so that a link inside the project
      // cannot name a file outside it; and read there, not through them.
      auto judged = reach.judged.find(path);
      if (judged == reach.judged.end()) {
        std::string resolved = base::canonical_path(path);
        std::optional<std::string> why = reach.refusal(resolved, path);
        judged = reach.judged.emplace(path, std::pair{std::move(resolved), std::move(why)}).first;
      }
      auto const& [resolved, why] = judged->second;
      if (why) {
        if (reach.refused != nullptr) reach.refused->push_back({resolved, *why});
        out.push_back(argument);
        continue;
      }
      if (auto text = os::fs::read(os::fs::from_utf8(resolved), budget.bytes)) {
        budget.bytes -= text->size() < budget.bytes ? text->size() : budget.bytes;
        expand(split_command(*text, syntax), directory, syntax, depth + 1, budget, reach, out);
        continue;
      }
    }
    out.push_back(argument);
  }
}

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
  Reach reach;
  reach.refused = refused;
  for (std::string const& folder : folders) {
    if (folder.empty()) continue;
    std::string resolved = base::canonical_path(folder);
    reach.folders.push_back(resolved.empty() ? base::normalize_path(folder, base::host_path_style())
                                             : std::move(resolved));
  }
  expand(arguments, directory, syntax, 0, budget, reach, out);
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
    command.file = base::join_path(command.directory, file, style);
    command.output = string_member(entry, "output");
    auto arguments = entry.find("arguments");
    if (arguments != entry.end() && arguments->is_array()) {
      for (nlohmann::json const& word : *arguments) {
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
  nlohmann::json json = nlohmann::json::parse(*text, nullptr, false, false);
  if (json.is_discarded()) return base::fail("compdb-invalid", std::format("{} is not valid JSON", path));
  return parse_compile_commands(json, host_command_syntax());
}

}  // namespace project
