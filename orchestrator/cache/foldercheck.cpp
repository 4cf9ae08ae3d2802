// The cache folder check and the private session folder.
#include "orchestrator/cache/foldercheck.h"

#include <cctype>
#include <filesystem>
#include <format>
#include <system_error>

#include "base/path.h"
#include "base/volume.h"
#include "zuvolibs/os/dirs.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/random.h"

namespace orchestrator {

namespace {

std::unexpected<base::Error> unusable(std::string message) {
  return base::fail("cache-folder-unusable", std::move(message));
}

}  // namespace

// Tries the folder again through the standard library only to learn the error. A folder it had to
// make stays behind.
std::string write_failure_words(std::string_view directory, std::string fallback) {
  std::error_code code;
  auto const path = os::fs::from_utf8(directory);
  std::filesystem::create_directories(path, code);
  if (!code) {
    auto const name = os::random::hex(8);
    auto const probe = path / std::format(".write-probe-{}", name ? *name : "0");
    // A name that is already there gives false with a clear code: nothing is removed then, and the
    // caller gets the fallback.
    if (std::filesystem::create_directory(probe, code)) std::filesystem::remove(probe, code);
  }
  if (!code) return fallback;
  std::string text = code.message();
  // Lower case lets the words stand inside a longer sentence. The byte goes through unsigned char
  // because tolower is undefined for a negative char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::expected<void, base::Error> check_cache_folder(std::string_view directory, std::uint64_t min_free) {
  auto const path = os::fs::from_utf8(directory);
  if (auto made = os::fs::make_private_directories(path); !made)
    return unusable(write_failure_words(directory, made.error().message()));
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) return unusable("it is not a folder");
  // A random name keeps two servers that check one folder at once from removing each other's
  // probe.
  auto const name = os::random::hex(8);
  std::string const probe =
      base::join_path(directory, std::format(".probe-{}", name ? *name : "0"), base::host_path_style());
  if (auto written = os::fs::write_atomic_private(os::fs::from_utf8(probe), "probe\n", os::fs::durability::unflushed);
      !written)
    return unusable(write_failure_words(directory, written.error().message()));
  if (auto removed = os::fs::remove(os::fs::from_utf8(probe)); !removed)
    return unusable(write_failure_words(directory, removed.error().message()));
  // Free room that cannot be read is no refusal. With the default limit of 16777216 bytes,
  // 16000000 free bytes fail and are reported as 15625 KiB.
  if (auto const free = base::free_bytes(std::string(directory)); free && *free < min_free)
    return unusable(std::format("no space left on its file system ({} KiB free)", *free / 1024));
  return {};
}

std::expected<std::string, base::Error> make_session_folder(std::string_view key) {
  auto const tag = os::random::hex(8);
  // Unlike the probes, there is no fallback name here: a fixed one could name a folder that
  // another session uses.
  if (!tag) return base::fail("session-folder", tag.error().message());
  std::string const directory = base::join_path(
      base::spelled(os::dirs::temp()), std::format("marnel-session-{}-{}", key, *tag), base::host_path_style());
  auto const path = os::fs::from_utf8(directory);
  std::error_code error;
  // symlink_status does not follow links, so a dangling link of this name counts as existing too.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, error)))
    return base::fail("session-folder", std::format("{} exists already", directory));
  if (auto made = os::fs::make_private_directories(path); !made)
    return base::fail("session-folder", made.error().message());
  return directory;
}

}  // namespace orchestrator
