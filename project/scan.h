// What a scan of one C++ source finds about its module structure: its module
// declaration, its import declarations and how far the reading can be
// trusted. Positions are editor positions (lines by line feeds, columns in
// UTF-16 code units).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "spec/database.h"

namespace project {

struct ModuleDeclaration {
  std::string name;       // dotted, parts joined by "."
  std::string partition;  // after ":", empty when none
  bool exported = false;
  bool conditional = false;  // inside a preprocessor conditional
  base::Range range;

  friend bool operator==(const ModuleDeclaration&, const ModuleDeclaration&) = default;
};

struct ImportDeclaration {
  std::string name;       // empty for a partition import
  std::string partition;
  bool exported = false;
  bool header = false;      // a header-unit import
  std::string header_name;  // as written, brackets or quotes included
  bool conditional = false;
  base::Range range;

  friend bool operator==(const ImportDeclaration&, const ImportDeclaration&) = default;
};

struct ScanResult {
  std::optional<ModuleDeclaration> declaration;
  std::vector<ImportDeclaration> imports;
  std::vector<ImportDeclaration> unterminated_imports;
  bool conditional = false;
  std::string directives;
  bool hashes_at_line_start = true;
  bool imports_well_formed = true;
  bool declaration_well_formed = true;

  friend bool operator==(const ScanResult&, const ScanResult&) = default;
};


// Reads the module structure of a source text without preprocessing it.
ScanResult scan_source(std::string_view text, bool collect_directives);
// Reads and scans a file; an empty result when it cannot be read.
std::function<ScanResult(std::string_view)> file_scanner();

spec::Role role_of(const ScanResult& scan);
// The module (with ":" and the partition for a partition) a unit provides;
// empty for a plain implementation unit or a non-module unit.
std::string provided_name(const ScanResult& scan);
// A partition import names a partition of the unit's own module.
std::string imported_name(const ScanResult& scan, const ImportDeclaration& import);
// The modules a unit needs, first seen first: an implementation unit needs
// its interface, then every named import.
std::vector<std::string> required_names(const ScanResult& scan);
bool is_module_name(std::string_view text);
// Whether clang knows the file's language from its extension.
bool clang_names_language(std::string_view file_name);

} // namespace project
