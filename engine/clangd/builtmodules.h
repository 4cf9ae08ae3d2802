// Built-module records, the module caches on disk, and module file names.
//
// Preparing a module costs a clangd build. To skip that work after a
// restart, or in a later run on the same engine cache context, the engine
// records for each module that built cleanly the command it was built with
// and its source's size and modification time, in <context>/module-builds.json
// (beside the engine database, whose folder clangd may write).
// A module counts as already built only while it and its whole import
// closure still match their records, or while clangd's own module caches
// hold its module file. The records are kept in memory on the session thread
// and written as a whole; the file and cache readers here are synchronous.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zuvolibs/os/fs.h"

namespace engine::clangd {

struct BuiltModule {
  std::string command;                 // compact argument text of the providing unit
  std::optional<os::fs::stamp> stamp;  // of its source; none when it could not be taken
  bool operator==(BuiltModule const&) const = default;
};

// The plan's view of its modules, as the records are checked against it.
struct ModuleTables {
  std::map<std::string, std::string> const* commands = nullptr;              // module -> argument text
  std::map<std::string, std::string> const* sources = nullptr;               // module -> providing file
  std::map<std::string, std::vector<std::string>> const* imports = nullptr;  // module -> direct imports
};

class BuiltModules {
 public:
  // Records beyond this are dropped, those of modules outside the plan first.
  static constexpr std::size_t LIMIT = 8192;

  // Reads the file once; later calls do nothing until clear.
  void load(std::string const& file);
  // The module and every module it imports, transitively, match their
  // records. Each module is checked once, so a cycle does not fail.
  bool already_built(std::string_view module, ModuleTables const& tables) const;
  // Records the module and its import closure as built now. The file is
  // written by write, not here.
  void record_closure(std::string_view module, ModuleTables const& tables);
  // Writes the records when they changed since the last write; true when
  // nothing was due or the write succeeded.
  bool write(std::string const& file);
  void clear();

  std::map<std::string, BuiltModule> const& records() const { return records_; }
  bool loaded() const { return loaded_; }
  bool dirty() const { return dirty_; }

 private:
  std::map<std::string, BuiltModule> records_;
  bool loaded_ = false;
  bool dirty_ = false;
};

// The source paths (as path keys) of the module files in the owned module
// cache <cdb>/.cache/clangd/modules/.owned-payload-v1.
std::set<std::string> owned_payload_sources(std::string_view database_directory, bool fold);
// The module files of clangd's module cache, by the name of their unit
// directory without its last "-" part.
std::map<std::string, std::vector<std::string>> clangd_cache_bmis(std::string_view database_directory);
// The cache holds a module file for the module, built from a source of that
// file name ("a:b" is looked for as "a-b.pcm").
bool cached_bmi(std::map<std::string, std::vector<std::string>> const& bmis, std::string_view source,
                std::string_view module);

// Bytes of the regular files below the directory; links are not followed,
// and a path that is not a directory gives 0.
std::uint64_t directory_bytes(std::string const& directory);
// The module a module file name stands for (always a prefix of the name).
std::string module_of_bmi(std::string_view file);
// A versioned copy of a plain module file that lies beside it.
bool is_versioned_copy(std::string_view file, std::string_view directory);

}  // namespace engine::clangd
