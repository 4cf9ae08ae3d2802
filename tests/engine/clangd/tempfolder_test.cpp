#include "engine/clangd/tempfolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lsp/jsonrpc.h"
#include "tests/zuvolibs/os/dead_pid.h"
#include "tests/zuvolibs/os/temp_dir.h"

namespace engine::clangd {
namespace {

namespace fs = std::filesystem;

void write(fs::path const& path, std::string const& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A context whose note names a clangd's folder in its own temporary folder,
// as a killed server leaves them. The note lies where a confined clangd may
// write: a folder it names elsewhere is never taken for a clangd's.
TEST(ClangdTempFolder, goes_with_the_note_only_once_its_clangd_is_gone) {
  auto self = os::process::self();
  ASSERT_TRUE(self);
  auto const dead = static_cast<std::uint64_t>(test::dead_pid());
  struct Case {
    char const* name;
    os::process::program owner;
    char const* folder;  // as the note spells it, below the test's folder
    bool goes;           // the folder and the note
  };
  Case const cases[] = {
      {"its clangd runs", *self, "context/tmp/marnel-clangd-run", false},
      {"its clangd ended", {dead, 5}, "context/tmp/marnel-clangd-end", true},
      {"its id names a later process", {self->id, self->started + 1}, "context/tmp/marnel-clangd-new", true},
      {"the note names no process", {}, "context/tmp/marnel-clangd-who", false},
      {"not a clangd's folder", {dead, 5}, "context/tmp/elsewhere", false},
      {"a clangd's name outside where they are made", {dead, 5}, "home/marnel-clangd-mine", false},
      {"a climb out of the context's folder", {dead, 5}, "context/tmp/../../home/marnel-clangd-up", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::path const context = dir.root() / "context";
    fs::create_directories(context / "cdb");
    std::string const spelled = (dir.root() / c.folder).string();
    fs::path const folder = fs::path(spelled).lexically_normal();
    write(folder / "clangd/module_files/a.pcm", "12345");
    note_temp_folder((context / "cdb").string(), spelled, c.owner);
    ASSERT_TRUE(fs::exists(context / "clangd-temp"));

    EXPECT_EQ(abandoned_temp_folder(context.string()), c.goes ? spelled : "");
    ClearedFolder const cleared = clear_abandoned_temp_folder(context.string());
    EXPECT_EQ(cleared.bytes, c.goes ? 5u : 0u);
    EXPECT_FALSE(cleared.failed);
    EXPECT_EQ(fs::exists(folder), !c.goes);
    // A note naming no clangd's folder is never believed, so it stays.
    EXPECT_EQ(fs::exists(context / "clangd-temp"), !c.goes);
  }
}

TEST(ClangdTempFolder, a_stale_note_goes_and_what_is_not_a_folder_stays) {
  test::TempDir dir;
  auto const dead = static_cast<std::uint64_t>(test::dead_pid());
  fs::path const context = dir.root() / "context";
  fs::create_directories(context / "cdb");
  std::string const database = (context / "cdb").string();
  fs::path const temp = context / "tmp";
  // The folder is gone already: only the note is left to drop.
  note_temp_folder(database, (temp / "marnel-clangd-gone").string(), {dead, 5});
  ASSERT_TRUE(fs::exists(context / "clangd-temp"));
  EXPECT_EQ(clear_abandoned_temp_folder(context.string()).bytes, 0u);
  EXPECT_FALSE(fs::exists(context / "clangd-temp"));
  // A link of that name is not followed: what it points at stays.
  write(dir.root() / "kept/a.pcm", "12345");
  fs::create_directories(temp);
  fs::create_directory_symlink(dir.root() / "kept", temp / "marnel-clangd-link");
  note_temp_folder(database, (temp / "marnel-clangd-link").string(), {dead, 5});
  ASSERT_TRUE(fs::exists(context / "clangd-temp"));
  EXPECT_EQ(clear_abandoned_temp_folder(context.string()).bytes, 0u);
  EXPECT_TRUE(fs::exists(dir.root() / "kept/a.pcm"));
  EXPECT_FALSE(fs::exists(context / "clangd-temp"));
}

TEST(ClangdTempFolder, the_note_names_folder_and_owner_and_goes_only_with_its_folder) {
  test::TempDir dir;
  fs::path const context = dir.root() / "context";
  std::string const database = (context / "cdb").string();
  fs::path const folder = context / "tmp" / "marnel-clangd-one";
  fs::create_directories(folder / "clangd/module_files");
  fs::create_directories(context / "cdb");
  note_temp_folder(database, folder.string(), {42, 7});
  EXPECT_EQ(lsp::parse(read(context / "clangd-temp")).value(),
            (lsp::json{{"folder", folder.string()}, {"pid", 42}, {"start", 7}}));
  EXPECT_EQ(stock_module_folder(context.string()), (folder / "clangd/module_files").string());
  // A later clangd of the context named its own folder: the note stays.
  drop_temp_folder_note(database, (context / "tmp" / "marnel-clangd-two").string());
  EXPECT_TRUE(fs::exists(context / "clangd-temp"));
  drop_temp_folder_note(database, folder.string());
  EXPECT_FALSE(fs::exists(context / "clangd-temp"));
  EXPECT_EQ(stock_module_folder(context.string()), "");
}

}  // namespace
}  // namespace engine::clangd
