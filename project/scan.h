// What a scan of one C++ source finds about its module structure: its module
// declaration, its import declarations and how far the reading can be
// trusted. Positions are editor positions (lines by line feeds, columns in
// UTF-16 code units).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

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

} // namespace project
