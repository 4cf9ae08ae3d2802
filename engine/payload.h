// The payload: the directory that ships the engine with the server (the
// clangd executable, or a clangd image and the runner that starts it), the
// semantic kit, and the sizes and SHA-256 digests of its files, described by
// payload.json at its top.
//
// The server resolves the payload once per start (resolve_payload) into a
// PayloadPaths value that it hands on by value; nothing downstream reads
// payload.json again. Resolution never fails as a value: parts that are
// missing stay empty and what is wrong is in `problem`. verify_payload_integrity
// checks the listed files against their digests, remembering digests in a
// cache file so a repeated start hashes nothing. The kit functions find
// semantic kits in the payload and the package stores and choose one per
// target. Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/engineidentity.h"
#include "base/error.h"
#include "lsp/jsonrpc.h"
#include "spec/kit.h"

namespace engine {

// ---- The manifest ----

struct PayloadFileIntegrity {
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(PayloadFileIntegrity const&, PayloadFileIntegrity const&) = default;
};

using PayloadFiles = std::map<std::string, PayloadFileIntegrity>;

struct PayloadEntry {
  std::string platform;
  std::string runner;  // as written; resolution does not use it
  std::string clangd_path;
  std::string clangd_runner;
  std::string clangd_version;
  lsp::json clangd_identity;  // as written; null when absent
  PayloadFiles files;
};

struct PayloadManifest {
  std::int32_t version = 0;
  std::string server_path;
  std::string kit_path = "kit";
  std::vector<PayloadEntry> entries;  // ascending platform keys
  PayloadFiles files;                 // version 5's common list
};

// "linux-x64", "darwin-x64" or "win32-x64".
std::string host_platform_key();

// Code "payload-manifest" for every refusal.
std::expected<PayloadManifest, base::Error> read_payload_manifest(std::string_view text);
// The entry for the platform, or the text that says why there is none.
std::expected<PayloadEntry, std::string> payload_entry(PayloadManifest const& manifest, std::string_view platform);
lsp::json const* object_member(lsp::json const& value, std::string_view key);
PayloadFiles read_files(lsp::json const& value);

// ---- Resolution ----

struct PayloadRequest {
  std::string payload;  // empty: found from the server's executable
  std::string clangd;   // overrides the payload's engine
  std::string kit;      // overrides the payload's and the installed kits
  std::string engine;   // "none": no engine version constrains the kit, none is asked
  // Where the version an engine that is not the payload's printed is kept by
  // the file's stamp, so a start does not run it again; empty: always asked.
  std::string version_cache;
  // The start may go ahead without the version when the program's name
  // gives its series (version_pending in the answer); ask_engine_version
  // then asks it and a second resolution passes it as known_version, to be
  // recorded.
  bool version_ahead = false;
  std::optional<std::string> known_version;  // empty text: asked, none given
  // Called on the resolving thread just before the engine is asked its
  // version there, for work that overlaps that wait; never when the start
  // goes ahead or the version is known.
  std::function<void()> before_asking;
};

// Where the engine program came from: the payload (its entry or its default
// layout), the clangd setting, or the search path when neither gave one.
enum class ClangdFrom : std::uint8_t { none, payload, setting, search_path };
std::string_view to_string(ClangdFrom from);

struct PayloadPaths {
  std::string payload;
  std::string clangd;  // the executable, or the image when runner is set
  std::string runner;
  std::string clangd_version;
  std::string kit;
  std::vector<std::string> kit_roots;
  bool kit_given = false;
  std::string payload_kit;
  std::string libcxx;
  std::string kit_problem;
  std::string platform;
  std::vector<std::string> platforms;
  PayloadFiles files;
  std::optional<base::EngineIdentity> identity;
  std::string problem;
  ClangdFrom clangd_from = ClangdFrom::none;

  // The same engine as the program to start: the runner when there is one
  // (then clangd_image is the image), else clangd; engine_version is
  // clangd_version. Filled by resolve_payload alongside the fields above.
  std::string engine_program;
  std::string clangd_image;
  std::string engine_version;

  // Set when the start goes ahead before the engine's version is known:
  // engine_version is empty and series is the LLVM series the program's
  // name gives.
  bool version_pending = false;
  std::string series;
};

struct EngineCommand {
  std::string program;
  std::vector<std::string> arguments;  // before the engine's own options
};

PayloadPaths resolve_payload(PayloadRequest const& request);
// The payload directory and the clangd setting alone.
PayloadPaths resolve_payload(std::string_view payload_directory, std::string_view clangd_setting);
EngineCommand engine_command(std::string_view engine, std::string_view runner);
// The LLVM series a clangd program's name gives ("22" for clangd-22 and for
// .../llvm-22/bin/clangd); empty when the name gives none.
std::string engine_series(std::string_view program);
// Runs the engine of resolved paths with --version; empty when it gives none.
std::string ask_engine_version(PayloadPaths const& paths);
// The word after "clangd version " in the output of clangd --version.
std::string parse_clangd_version(std::string_view text);
// The name of the engine's cache context: engines of different builds get
// different names ("clangd-<version>-<platform>-<sha>", "external-<version>"),
// and an external engine whose name gives its series is named by the series
// ("external-22"), known before its version is.
std::string engine_context(PayloadPaths const& paths);
std::string engine_database_directory(std::string_view cache_root);
std::string absolute(std::string_view path);

// ---- Integrity ----

// A record remembers the digest with the file's size, modification time and
// identity (volume, file number, change time): a file that the user's cache
// rewrote in place with its old size and time still shows a new change time
// and is hashed again.
struct IntegrityCacheEntry {
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::string sha256;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changed = 0;
  std::string version;  // an engine's own version; empty for payload files
};

// (file as the manifest names it, or "payload.json"; text); empty when sound.
std::vector<std::pair<std::string, std::string>> verify_payload_integrity(PayloadPaths const& paths,
                                                                          std::string_view cache_file);
// Whether the engine stands on the payload's check: with a payload, every
// engine but a clangd setting of the user's whose program, runner and kit
// all lie outside the payload folder. Such an engine depends on nothing the
// check covers, so it neither waits for the check nor is refused by it. A
// clangd found on the search path stands in for the engine the payload was
// to give, so a damaged payload refuses it too, rather than start a clangd
// nobody chose.
bool engine_from_payload(PayloadPaths const& paths);

// ---- Semantic kits ----

struct KitChoice {
  std::optional<spec::Kit> kit;
  std::string target;
  std::string install;
};

std::string kit_target_name(std::string_view triple);
std::string host_kit_target();
std::string published_for(std::string_view name);
std::vector<std::string> kit_roots(PayloadPaths const& paths);
std::vector<std::string> installed_kits(std::string_view libcxx);
void collect_installed(std::string_view store, std::string_view libcxx, std::vector<std::string>& list);
std::vector<spec::Kit> load_kits(PayloadPaths const& paths);
KitChoice choose_kit(std::vector<spec::Kit> const& kits, bool kit_given, std::string_view target_triple,
                     std::string_view host_triple);
KitChoice kit_for_target(PayloadPaths const& paths, std::string_view target_triple);
std::string macos_sdk_path();

}  // namespace engine
