// Command-string splitting and response-file expansion.
#include "project/compdb.h"

#include "base/path.h"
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

void expand(std::span<const std::string> arguments, std::string_view directory, CommandSyntax syntax, int depth,
            std::vector<std::string>& out) {
  for (const std::string& argument : arguments) {
    if (argument.size() >= 2 && argument[0] == '@' && depth < 8) {
      std::string path = base::join_path(directory, std::string_view(argument).substr(1), base::host_path_style());
      if (auto text = os::fs::read(os::fs::from_utf8(path))) {
        expand(split_command(*text, syntax), directory, syntax, depth + 1, out);
        continue;
      }
    }
    out.push_back(argument);
  }
}

} // namespace

std::vector<std::string> split_command(std::string_view text, CommandSyntax syntax) {
  return syntax == CommandSyntax::windows ? split_windows(text) : split_posix(text);
}

std::vector<std::string> expand_response_files(std::span<const std::string> arguments,
                                               std::string_view directory, CommandSyntax syntax) {
  std::vector<std::string> out;
  expand(arguments, directory, syntax, 0, out);
  return out;
}

} // namespace project
