// A lexer-level reader of module and import declarations.
//
// Module and import declarations are directives that begin a line, so the
// reader only looks at the first words of each line outside comments,
// literals and preprocessor lines; it tracks the depth of preprocessor
// conditionals to mark declarations that depend on them.
#include "project/scan.h"

#include <algorithm>
#include <array>

#include "base/path.h"
#include "zuvolibs/os/fs.h"

namespace project {

namespace {

bool identifier_char(char c) { return base::is_identifier_char(c); }

class Reader {
 public:
  Reader(std::string_view text, bool collect) : text_(text), collect_(collect) {
    position_ = base::byte_order_mark_size(text);
    bom_ = position_;
  }

  ScanResult run() {
    while (position_ < text_.size()) step_();
    return std::move(result_);
  }

 private:
  base::Position at_(std::size_t offset) const {
    return base::position_at(text_.substr(bom_), offset - std::min(offset, bom_));
  }

  void skip_blanks_and_comments_(bool across_lines) {
    while (position_ < text_.size()) {
      char c = text_[position_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++position_;
      } else if (c == '\n' && across_lines) {
        ++position_;
        line_start_ = true;
      } else if (text_.substr(position_).starts_with("//")) {
        while (position_ < text_.size() && text_[position_] != '\n') ++position_;
      } else if (text_.substr(position_).starts_with("/*")) {
        auto end = text_.find("*/", position_ + 2);
        for (std::size_t i = position_; i < std::min(end, text_.size()); ++i) {
          if (text_[i] == '\n') line_start_ = true;
        }
        position_ = end == std::string_view::npos ? text_.size() : end + 2;
      } else if (c == '\\' && position_ + 1 < text_.size() && text_[position_ + 1] == '\n') {
        position_ += 2;
      } else {
        return;
      }
    }
  }

  std::string_view identifier_() {
    std::size_t start = position_;
    while (position_ < text_.size() && identifier_char(text_[position_])) ++position_;
    return text_.substr(start, position_ - start);
  }

  void preprocessor_line_() {
    std::size_t start = position_;
    while (position_ < text_.size() && text_[position_] != '\n') {
      if (text_[position_] == '\\' && position_ + 1 < text_.size() && text_[position_ + 1] == '\n') ++position_;
      ++position_;
    }
    std::string_view line = text_.substr(start, position_ - start);
    if (collect_) {
      result_.directives.append(line);
      result_.directives.push_back('\n');
    }
    std::string_view rest = base::trim(line.substr(1));
    std::size_t length = 0;
    while (length < rest.size() && identifier_char(rest[length])) ++length;
    std::string_view name = rest.substr(0, length);
    if (name == "if" || name == "ifdef" || name == "ifndef") ++depth_;
    if (name == "endif" && depth_ > 0) --depth_;
  }

  void literal_(char quote) {
    ++position_;
    while (position_ < text_.size() && text_[position_] != quote && text_[position_] != '\n') {
      if (text_[position_] == '\\') ++position_;
      ++position_;
    }
    if (position_ < text_.size()) ++position_;
  }

  void raw_literal_() {
    // At the '"' of R"delim( ... )delim".
    std::size_t open = text_.find('(', position_);
    if (open == std::string_view::npos) {
      position_ = text_.size();
      return;
    }
    std::string close = ")";
    close.append(text_.substr(position_ + 1, open - position_ - 1));
    close.push_back('"');
    auto end = text_.find(close, open);
    position_ = end == std::string_view::npos ? text_.size() : end + close.size();
  }

  // A dotted name, optionally ":" and a dotted partition; false when none.
  bool module_name_(std::string& name, std::string& partition, std::size_t& begin, std::size_t& end) {
    skip_blanks_and_comments_(true);
    begin = position_;
    auto dotted = [&](std::string& out) {
      while (true) {
        skip_blanks_and_comments_(true);
        if (position_ >= text_.size() || !identifier_char(text_[position_])) return false;
        out.append(identifier_());
        end = position_;
        skip_blanks_and_comments_(true);
        if (position_ < text_.size() && text_[position_] == '.') {
          ++position_;
          out.push_back('.');
          continue;
        }
        return true;
      }
    };
    bool has_name = position_ < text_.size() && text_[position_] != ':' ? dotted(name) : true;
    if (!has_name) return false;
    skip_blanks_and_comments_(true);
    if (position_ < text_.size() && text_[position_] == ':') {
      ++position_;
      if (!dotted(partition)) return false;
    }
    return !name.empty() || !partition.empty();
  }

  bool semicolon_() {
    skip_blanks_and_comments_(true);
    if (position_ < text_.size() && text_[position_] == ';') {
      ++position_;
      return true;
    }
    return false;
  }

  void module_declaration_(bool exported) {
    skip_blanks_and_comments_(true);
    if (!exported && position_ < text_.size() && text_[position_] == ';') {  // global module fragment
      ++position_;
      return;
    }
    std::string name;
    std::string partition;
    std::size_t begin = 0;
    std::size_t end = 0;
    if (!module_name_(name, partition, begin, end) || !semicolon_()) {
      result_.declaration_well_formed = false;
      return;
    }
    if (name.empty() && partition == "private") return;  // the private module fragment
    if (name.empty()) {
      result_.declaration_well_formed = false;
      return;
    }
    if (result_.declaration) {
      result_.conditional = true;
      return;
    }
    ModuleDeclaration declaration{name, partition, exported, depth_ > 0, base::Range{at_(begin), at_(end)}};
    if (declaration.conditional) result_.conditional = true;
    result_.declaration = std::move(declaration);
  }

  void import_declaration_(bool exported) {
    skip_blanks_and_comments_(true);
    ImportDeclaration import;
    import.exported = exported;
    import.conditional = depth_ > 0;
    std::size_t begin = position_;
    if (position_ < text_.size() && (text_[position_] == '<' || text_[position_] == '"')) {
      char close = text_[position_] == '<' ? '>' : '"';
      auto end = text_.find(close, position_ + 1);
      if (end == std::string_view::npos || text_.substr(position_, end - position_).find('\n') != std::string_view::npos) {
        result_.imports_well_formed = false;
        return;
      }
      import.header = true;
      import.header_name = std::string(text_.substr(position_, end + 1 - position_));
      position_ = end + 1;
      import.range = base::Range{at_(begin), at_(position_)};
      if (!semicolon_()) {
        result_.imports_well_formed = false;
        return;
      }
    } else {
      std::size_t end = 0;
      if (!module_name_(import.name, import.partition, begin, end)) {
        result_.imports_well_formed = false;
        return;
      }
      import.range = base::Range{at_(begin), at_(end)};
      if (!semicolon_()) {
        result_.imports_well_formed = false;
        result_.unterminated_imports.push_back(std::move(import));
        return;
      }
    }
    if (import.conditional) result_.conditional = true;
    result_.imports.push_back(std::move(import));
  }

  void step_() {
    skip_blanks_and_comments_(true);
    if (position_ >= text_.size()) return;
    bool first = line_start_;
    line_start_ = false;
    char c = text_[position_];
    if (c == '#') {
      if (!first) {
        result_.hashes_at_line_start = false;
        ++position_;
        return;
      }
      preprocessor_line_();
      return;
    }
    if (c == '"' || c == '\'') {
      literal_(c);
      return;
    }
    if (identifier_char(c)) {
      std::string_view word = identifier_();
      if (position_ < text_.size() && text_[position_] == '"' && word.ends_with('R')) {
        raw_literal_();
        return;
      }
      if (!first) return;
      bool exported = word == "export";
      if (exported) {
        skip_blanks_and_comments_(false);
        if (position_ >= text_.size() || !identifier_char(text_[position_])) return;
        word = identifier_();
      }
      if (word == "module") {
        module_declaration_(exported);
      } else if (word == "import") {
        import_declaration_(exported);
      }
      return;
    }
    ++position_;
  }

  std::string_view text_;
  bool collect_;
  std::size_t position_ = 0;
  std::size_t bom_ = 0;
  bool line_start_ = true;
  int depth_ = 0;
  ScanResult result_;
};

bool dotted_name(std::string_view text) {
  if (text.empty()) return false;
  for (std::string_view segment : base::split(text, '.')) {
    if (segment.empty() || (segment[0] >= '0' && segment[0] <= '9')) return false;
    if (!std::ranges::all_of(segment, identifier_char)) return false;
  }
  return true;
}

} // namespace

ScanResult scan_source(std::string_view text, bool collect_directives) {
  return Reader(text, collect_directives).run();
}

std::function<ScanResult(std::string_view)> file_scanner() {
  return [](std::string_view path) {
    auto text = os::fs::read(os::fs::from_utf8(path));
    return text ? scan_source(*text, false) : ScanResult{};
  };
}

spec::Role role_of(const ScanResult& scan) {
  if (!scan.declaration) return scan.conditional ? spec::Role::unknown : spec::Role::non_module;
  const ModuleDeclaration& declaration = *scan.declaration;
  if (declaration.conditional) return spec::Role::unknown;
  if (declaration.exported) {
    return declaration.partition.empty() ? spec::Role::module_interface : spec::Role::module_partition_interface;
  }
  return declaration.partition.empty() ? spec::Role::module_implementation
                                       : spec::Role::module_partition_implementation;
}

std::string provided_name(const ScanResult& scan) {
  if (!scan.declaration) return {};
  const ModuleDeclaration& declaration = *scan.declaration;
  if (!declaration.conditional && !declaration.exported && declaration.partition.empty()) return {};
  return declaration.partition.empty() ? declaration.name : declaration.name + ":" + declaration.partition;
}

std::string imported_name(const ScanResult& scan, const ImportDeclaration& import) {
  if (import.header) return import.header_name;
  if (import.name.empty()) {
    std::string own = scan.declaration ? scan.declaration->name : std::string();
    return own + ":" + import.partition;
  }
  return import.partition.empty() ? import.name : import.name + ":" + import.partition;
}

std::vector<std::string> required_names(const ScanResult& scan) {
  std::vector<std::string> names;
  auto add = [&](std::string name) {
    if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
  };
  if (scan.declaration && !scan.declaration->exported && scan.declaration->partition.empty()) {
    add(scan.declaration->name);
  }
  for (const ImportDeclaration& import : scan.imports) {
    if (!import.header) add(imported_name(scan, import));
  }
  for (const ImportDeclaration& import : scan.unterminated_imports) add(imported_name(scan, import));
  return names;
}

bool is_module_name(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return dotted_name(text);
  return dotted_name(text.substr(0, colon)) && dotted_name(text.substr(colon + 1));
}

bool clang_names_language(std::string_view file_name) {
  constexpr std::array<std::string_view, 35> EXTENSIONS = {
      ".c",    ".C",   ".cc",  ".CC", ".cp",  ".cpp", ".CPP", ".c++", ".C++", ".cxx", ".CXX", ".cppm",
      ".ccm",  ".cxxm", ".c++m", ".h", ".H",   ".hh",  ".hpp", ".hxx", ".h++", ".i",   ".ii",  ".m",
      ".M",    ".mm",  ".mi",  ".mii", ".cu", ".cui", ".hip", ".s",   ".S",   ".sx",  ".cl"};
  std::string_view extension = base::extension(file_name);
  return std::ranges::find(EXTENSIONS, extension) != EXTENSIONS.end();
}

} // namespace project
