// qvrun.exe on the test images: arguments and exit statuses (past 255, as
// Windows gives them), needed images, and every refusal of the
// damaged-image table with its exact text and 127; and the image file held
// for running without write sharing.
#include "runner/image/sources.h"
#include "runner/producer/sign.h"
#include "runner/windows/run_platform.h"
#include "tests/runner/archive/zips.h"
#include "tests/runner/image/damaged.h"
#include "tests/runner/windows/helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testing_windows::narrow;
using testing_windows::TempDir;

// The folder of the running test program, without a trailing separator.
std::wstring here() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text(path, n);
  return text.substr(0, text.find_last_of(L"\\/"));
}

// Both are found beside the test program, so it can be started from any directory. IMAGES is also
// the default working directory of run, which is why the tests name images by bare file name.
std::wstring const RUNNER = here() + L"\\qvrun.exe";
std::wstring const IMAGES = here() + L"\\images";

// Converts UTF-8 in two calls, the first to measure and the second to fill. The length is passed
// explicitly, so no terminator is counted or written, and an empty text gives an empty string.
std::wstring widen(std::string const& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Returns an empty string when the file cannot be opened, the same as for an empty file. Tests
// that search or patch the bytes therefore check the content first.
std::string read_file(std::wstring const& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  std::string out;
  char buffer[65536];
  DWORD n = 0;
  while (h != INVALID_HANDLE_VALUE && ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return out;
}

struct Outcome {
  // Keeps this value if the process never started, so it cannot pass for one of the statuses the
  // tests expect.
  DWORD status = 0xFFFFFFFF;
  std::string out, err;
};

// The security attributes mark the handle inheritable; without that the child could not write to
// it as its standard output or error.
HANDLE inheritable_file(std::wstring const& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// This process's environment with the variables given ("NAME=value") set
// over it, as a block for CreateProcessW.
std::wstring environment_with(std::vector<std::wstring> const& variables) {
  std::wstring block;
  wchar_t* own = GetEnvironmentStringsW();
  // The block is a row of null-terminated strings closed by an empty one, so stepping over each
  // terminator ends at a zero character.
  for (wchar_t const* at = own; *at != 0; at += wcslen(at) + 1) {
    std::wstring entry = at;
    bool replaced = false;
    // The comparison includes the equals sign, so QVRUN_PROF= does not displace a variable whose
    // name only begins that way. It ignores case, as Windows does for variable names.
    for (auto const& v : variables)
      replaced =
          replaced || (entry.size() > v.find(L'=') && _wcsnicmp(entry.c_str(), v.c_str(), v.find(L'=') + 1) == 0);
    if (!replaced) block += entry + L'\0';
  }
  FreeEnvironmentStringsW(own);
  // An entry such as "XDG_RUNTIME_DIR=" goes in with an empty value, which hides whatever this
  // process had under that name.
  for (auto const& v : variables) block += v + L'\0';
  // The extra terminator closes the block: A=1 and B=2 become "A=1", null, "B=2", null, null.
  return block + L'\0';
}

// Runs qvrun (or another runner) with the command line "qvrun.exe" and the
// arguments (none holds a blank or a quote) in a directory, with extra
// variables; both outputs go to files.
Outcome run(std::vector<std::string> const& arguments, std::wstring const& directory = IMAGES,
            std::vector<std::wstring> const& variables = {}, std::wstring const& program = RUNNER) {
  TempDir outputs;
  // The first word stays "qvrun.exe" whichever program is started, since CreateProcessW gets the
  // program separately. The payload test relies on this when it checks the argument vector.
  std::wstring line = L"qvrun.exe";
  for (auto const& a : arguments) line += L" " + widen(a);
  HANDLE out = inheritable_file(outputs.path_of(L"out"));
  HANDLE err = inheritable_file(outputs.path_of(L"err"));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  Outcome o;
  std::wstring environment = environment_with(variables);
  // Handle inheritance has to be on for the output files to reach the child, and the Unicode flag
  // is needed because the block holds wide characters. The command line is passed through data()
  // because CreateProcessW wants a buffer it may write to.
  if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(), directory.c_str(), &startup,
                     &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &o.status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  } else {
    ADD_FAILURE() << "qvrun.exe did not start: " << GetLastError();
  }
  // Closed before the files are read back, so this process no longer holds them open for writing,
  // and before the temporary folder goes away.
  CloseHandle(out);
  CloseHandle(err);
  o.out = outputs.read(L"out");
  o.err = outputs.read(L"err");
  return o;
}

TEST(Qvrun, runs_an_image_with_its_arguments_and_status) {
  Outcome hello = run({"hello.qve", "a", "b"});
  EXPECT_EQ(hello.out, "hello\na\nb\nbye\n");
  EXPECT_EQ(hello.err, "");
  EXPECT_EQ(hello.status, 42u);
  // The same image sealed at a base, from its prepared copies.
  Outcome placed = run({"placed.qve", "x"});
  EXPECT_EQ(placed.out, "hello\nx\nbye\n");
  EXPECT_EQ(placed.status, 42u);
  // A status cut to eight bits would come back as 300 - 256 = 44.
  EXPECT_EQ(run({"status.qve", "300"}).status, 300u);
  EXPECT_EQ(run({"status.qve", "0"}).status, 0u);
}

// Being called without an image ends with 2, while an image that cannot be had ends with 127. In
// the 127 messages the name appears twice: first as it was typed, then as part of the reason
// itself.
TEST(Qvrun, usage_and_files_it_cannot_have) {
  Outcome usage = run({});
  EXPECT_EQ(usage.status, 2u);
  EXPECT_EQ(usage.err, "usage: qvrun.exe <image|qvk> [arguments...]\n");
  Outcome missing = run({"missing.qve"});
  EXPECT_EQ(missing.status, 127u);
  EXPECT_EQ(missing.err, "missing.qve: missing.qve cannot be opened\n");
  Outcome elsewhere = run({"Q:/elsewhere/app.qve"});
  EXPECT_EQ(elsewhere.status, 127u);
  EXPECT_EQ(elsewhere.err,
            "Q:/elsewhere/app.qve: Q:/elsewhere/app.qve is beneath no directory this program was given\n");
  // A Unix habit: the path names no drive.
  Outcome unix_style = run({"/home/someone/app.qve"});
  EXPECT_EQ(unix_style.status, 127u);
  EXPECT_EQ(unix_style.err,
            "/home/someone/app.qve: /home/someone/app.qve is beneath no directory this program was given (an image "
            "is named here with its drive, such as C:/folder/image.qve)\n");
  Outcome entry = run({"no_entry.qve"});
  EXPECT_EQ(entry.status, 127u);
  EXPECT_EQ(entry.err, "no_entry.qve: no_entry.qve: the image has no entry\n");
}

// The needed greet.qvso is found when it lies in the same folder as the image.
TEST(Qvrun, binds_a_needed_image_and_refuses_a_missing_one) {
  Outcome uses = run({"uses_greet.qve"});
  EXPECT_EQ(uses.out, "greetings from greet.qvso\n");
  EXPECT_EQ(uses.status, 7u);
  // Holds a copy of the image and nothing else, so the needed image is not beside it. The refusal
  // names both the image and what it needs.
  TempDir alone;
  alone.write(L"uses_greet.qve", read_file(IMAGES + L"\\uses_greet.qve"));
  Outcome missing = run({"uses_greet.qve"}, alone.path());
  EXPECT_EQ(missing.status, 127u);
  EXPECT_EQ(missing.err, "uses_greet.qve: uses_greet.qve: the image needs 'greet.qvso', which is not found\n");
}

// Every row is written over the same damaged.qve and run. The table supplies what follows the file
// name in the message, and the empty output shows that the image printed nothing before the
// refusal.
TEST(Qvrun, refuses_every_damaged_image_with_its_text) {
  TempDir folder;
  // The damaged variants are derived from two good images, one plain and one sealed at a base.
  auto table = test_images::damaged_images(read_file(IMAGES + L"\\hello.qve"), read_file(IMAGES + L"\\placed.qve"));
  for (auto const& d : table) {
    folder.write(L"damaged.qve", d.bytes);
    Outcome o = run({"damaged.qve"}, folder.path());
    EXPECT_EQ(o.status, 127u) << d.label;
    EXPECT_EQ(o.err, "damaged.qve: damaged.qve" + d.after_name + "\n") << d.label;
    EXPECT_EQ(o.out, "") << d.label;
  }
}

// A qvk archive with its entry stored at a 64 KiB multiple runs in place;
// one whose entry fails its digest is refused with the member's text.
TEST(Qvrun, runs_the_entry_of_a_qvk_archive) {
  using archive_test::make_zip;
  std::string const hello = read_file(IMAGES + L"\\hello.qve");
  // Takes the digest as a parameter, so the good and the bad archive differ in that one field.
  auto manifest = [&](std::string const& digest) {
    return "{\"qvk\":1,\"entry\":\"hello.qve\",\"architectures\":{\"x86_64\":{}},"
           "\"files\":{\"x86_64/hello.qve\":{\"sha256\":\"" +
           digest + "\"}}}";
  };
  TempDir folder;
  folder.write(L"app.qvk", make_zip({{"qvk.json", manifest(archive_test::sha_hex(hello))},
                                     {"x86_64/hello.qve", hello, 0, 0, 65536}}));
  Outcome ran = run({"app.qvk", "a"}, folder.path());
  EXPECT_EQ(ran.out, "hello\na\nbye\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 42u);
  // The stated digest has the right length but is not that of the member, which is itself
  // unchanged.
  folder.write(L"bad.qvk",
               make_zip({{"qvk.json", manifest(std::string(64, '0'))}, {"x86_64/hello.qve", hello, 0, 0, 65536}}));
  Outcome refused = run({"bad.qvk"}, folder.path());
  EXPECT_EQ(refused.status, 127u);
  EXPECT_EQ(refused.err, "bad.qvk: bad.qvk: x86_64/hello.qve: its content is not the one qvk.json states (sha256)\n");
}

// A payload linked into the runner, an image or an archive without a
// qvk.json whose member its name names, sees the whole argument vector and
// is the runner as far as its image path goes; refused, it is named by the
// payload's name.
TEST(Qvrun, runs_a_payload_linked_into_the_runner) {
  using archive_test::make_zip;
  // A separate runner whose payload is found through the two variables set below, not through an
  // argument.
  std::wstring const embedded = here() + L"\\qvrun_embedded.exe";
  std::string const whoami = read_file(IMAGES + L"\\whoami.qve");
  TempDir folder;
  folder.write(L"image.qve", whoami);
  folder.write(L"archive.qvk", make_zip({{"x86_64/whoami.qve", whoami, 0, 0, 65536}}));
  folder.write(L"junk.qve", "not an image at all");
  // The name does two jobs: it selects the member x86_64/whoami.qve in the archive, and it stands
  // at the front of the message when the payload is refused.
  auto payload = [&](wchar_t const* file) {
    return std::vector<std::wstring>{L"MARNEL_TEST_PAYLOAD=" + folder.path_of(file),
                                     L"MARNEL_TEST_PAYLOAD_NAME=whoami.qve"};
  };
  for (wchar_t const* file : {L"image.qve", L"archive.qvk"}) {
    SCOPED_TRACE(narrow(file));
    Outcome ran = run({"x"}, IMAGES, payload(file), embedded);
    EXPECT_EQ(ran.status, 5u) << ran.err;
    EXPECT_EQ(ran.err, "");
    // The first line of the output is the path the image sees as its own, and the rest is its
    // argument vector, one per line. Only the file name of the path is compared, as the folder
    // depends on where the tests were built.
    std::string const self = ran.out.substr(0, ran.out.find('\n'));
    EXPECT_EQ(std::filesystem::path(self).filename().string(), "qvrun_embedded.exe") << ran.out;
    // "x" arrives as an argument and is not taken for the name of an image to run.
    EXPECT_EQ(ran.out.substr(ran.out.find('\n') + 1), "qvrun.exe\nx\n");
  }
  Outcome refused = run({"x"}, IMAGES, payload(L"junk.qve"), embedded);
  EXPECT_EQ(refused.status, 127u);
  // Only the start of the message is compared: the payload's name, not junk.qve.
  EXPECT_EQ(refused.err.rfind("whoami.qve: ", 0), 0u) << refused.err;
  EXPECT_EQ(refused.out, "");
}

// With the policy the runner's main gives, a signature that is there must
// hold: an image changed after signing, and an archive whose qvk.json was
// edited or whose qvk.sig was flipped, are refused with 127.
TEST(Qvrun, refuses_what_was_changed_after_signing) {
  using archive_test::make_zip;
  std::string const signed_image = read_file(IMAGES + L"\\signed.qve");
  // An unreadable file comes back empty, and the patch below needs to find "hello" in it.
  ASSERT_FALSE(signed_image.empty());
  TempDir folder;
  folder.write(L"signed.qve", signed_image);
  Outcome ran = run({"signed.qve", "a"}, folder.path());
  EXPECT_EQ(ran.out, "hello\na\nbye\n") << ran.err;
  EXPECT_EQ(ran.status, 42u);
  std::string changed = signed_image;
  // One byte changes and the size stays the same, so the signature check is what has to notice it.
  changed[changed.find("hello")] = 'j';
  folder.write(L"changed.qve", changed);
  Outcome refused = run({"changed.qve"}, folder.path());
  EXPECT_EQ(refused.status, 127u);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "changed.qve: changed.qve: its signature does not hold\n");

  std::string const hello = read_file(IMAGES + L"\\hello.qve");
  std::string const json =
      "{\"qvk\":1,\"entry\":\"hello.qve\",\"architectures\":{\"x86_64\":{}},"
      "\"files\":{\"x86_64/hello.qve\":{\"sha256\":\"" +
      archive_test::sha_hex(hello) + "\"}}}";
  uint8_t seed[32] = {7};
  // The signature is made over the exact bytes of the manifest, and its 96 bytes are stored as
  // they are in the member qvk.sig.
  uint8_t sig[96];
  producer::sign_manifest(seed, json.data(), json.size(), sig);
  std::string const signature(reinterpret_cast<char const*>(sig), 96);
  std::string flipped = signature;
  // Flips a single bit of byte 70, leaving the length at 96.
  flipped[70] ^= 1;
  std::string edited = json;
  // Puts a blank before the closing brace. The JSON still means the same, so the refusal shows
  // that the signature covers the bytes and not the parsed content.
  edited.insert(edited.size() - 1, " ");
  // One archive per row, all with the same good image. Only the manifest or the signature differs,
  // so a refusal cannot come from the member.
  struct Row {
    wchar_t const* file;
    std::string manifest, signature;
    DWORD status;
    std::string err;
  } const rows[] = {
      {L"good.qvk", json, signature, 42, ""},
      {L"edited.qvk", edited, signature, 127, "edited.qvk: edited.qvk: the signature of its qvk.json does not hold\n"},
      {L"flipped.qvk", json, flipped, 127, "flipped.qvk: flipped.qvk: the signature of its qvk.json does not hold\n"},
  };
  for (auto const& row : rows) {
    folder.write(
        row.file,
        make_zip({{"qvk.json", row.manifest}, {"qvk.sig", row.signature}, {"x86_64/hello.qve", hello, 0, 0, 65536}}));
    Outcome r = run({narrow(row.file)}, folder.path());
    EXPECT_EQ(r.status, row.status) << narrow(row.file);
    EXPECT_EQ(r.err, row.err);
  }
}

// A signed image verified once and then changed far from both its ends,
// its size and modification time put back, is verified again: its change
// time moved on.
TEST(Qvrun, verifies_again_an_image_changed_with_its_time_put_back) {
  TempDir folder;
  std::string bytes = read_file(IMAGES + L"\\large_signed.qve");
  // More than 2 MiB, which leaves room to change a byte far from the beginning and the end.
  ASSERT_GT(bytes.size(), size_t{1} << 21);
  folder.write(L"large.qve", bytes);
  // Both runs get the same fresh user folder, so the second can find what the first one kept
  // there, and nothing from earlier runs plays a part.
  std::vector<std::wstring> const env = {L"LOCALAPPDATA=" + folder.path()};
  Outcome first = run({"large.qve"}, folder.path(), env);
  EXPECT_EQ(first.status, 0u) << first.err;
  std::wstring const path = folder.path_of(L"large.qve");
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME created, accessed, written;
  // Taken before the write, so that the same three times can be set again afterwards.
  ASSERT_TRUE(GetFileTime(h, &created, &accessed, &written));
  // Finds the first stretch of 1 MiB filled with the byte 7. The patch goes exactly 1 MiB after
  // its start, and the file is neither lengthened nor shortened.
  size_t const table = bytes.find(std::string(1 << 20, '\x07'));
  ASSERT_NE(table, std::string::npos);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(table + (1 << 20));
  ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  char const patch = 8;
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, &patch, 1, &done, nullptr));
  // Has to come after the write, which would otherwise leave a new modification time. SetFileTime
  // does not offer the change time, and that is the trace left for the runner to see.
  ASSERT_TRUE(SetFileTime(h, &created, &accessed, &written));
  CloseHandle(h);
  Outcome changed = run({"large.qve"}, folder.path(), env);
  EXPECT_EQ(changed.status, 127u);
  EXPECT_EQ(changed.err, "large.qve: large.qve: its signature does not hold\n");
}

// A compressed member is expanded into the user's cache on the first run
// and mapped from there on the next.
TEST(Qvrun, runs_a_compressed_member_from_the_expanded_cache) {
  using archive_test::make_zip;
  std::string const hello = read_file(IMAGES + L"\\hello.qve");
  TempDir folder;
  // The 8 is the zip method for deflate. The digest in the manifest is that of the expanded bytes,
  // not of the compressed stream.
  folder.write(L"app.qvk", make_zip({{"qvk.json",
                                      "{\"qvk\":1,\"entry\":\"hello.qve\",\"architectures\":{\"x86_64\":{}},"
                                      "\"files\":{\"x86_64/hello.qve\":{\"sha256\":\"" +
                                          archive_test::sha_hex(hello) + "\"}}}"},
                                     {"x86_64/hello.qve", hello, 0, 8, 0, archive_test::deflate_stored(hello)}}));
  // The variable is changed in this process and the children inherit it, so the old value is kept
  // to be put back.
  wchar_t saved[4096];
  DWORD saved_length = GetEnvironmentVariableW(L"LOCALAPPDATA", saved, 4096);
  SetEnvironmentVariableW(L"LOCALAPPDATA", folder.path().c_str());
  Outcome first = run({"app.qvk", "a"}, folder.path());
  Outcome second = run({"app.qvk", "b"}, folder.path());
  // The saved text is usable only for lengths from 1 to 4095: 0 means there was no value, and 4096
  // or more that the buffer was too small. In the other cases null removes the variable.
  SetEnvironmentVariableW(L"LOCALAPPDATA", saved_length > 0 && saved_length < 4096 ? saved : nullptr);
  EXPECT_EQ(first.out, "hello\na\nbye\n") << first.err;
  EXPECT_EQ(second.out, "hello\nb\nbye\n") << second.err;
  EXPECT_EQ(second.status, 42u);
  std::wstring expanded = folder.path_of(L"qvrun\\expanded\\*");
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(expanded.c_str(), &found);
  int files = 0;
  for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &found))
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      ++files;
      // The cached file has the size of the expanded image. Together with the count of one below,
      // this shows that the second run added no file of its own.
      EXPECT_EQ(found.nFileSizeLow, hello.size());
    }
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
  EXPECT_EQ(files, 1);
}

// A member stated as 4 GiB whose stream really is that large, with no
// digest for it in qvk.json: refused before anything is expanded, so
// nothing is left in the cache.
TEST(Qvrun, refuses_a_four_gib_member_before_expanding_it) {
  using archive_test::make_zip;
  // 4294967296, one more than a 32-bit size field can hold.
  uint64_t const four = uint64_t{4} << 30;
  TempDir folder;
  // The manifest names the entry but has no "files" object, so there is no digest to hold the
  // member against.
  folder.write(L"big.qvk",
               make_zip({{"qvk.json", "{\"qvk\":1,\"entry\":\"hello.qve\",\"architectures\":{\"x86_64\":{}}}"},
                         {"x86_64/hello.qve", "", 0, 8, 0, archive_test::deflate_zeros(four), four}}));
  Outcome refused = run({"big.qvk"}, folder.path(), {L"LOCALAPPDATA=" + folder.path()});
  EXPECT_EQ(refused.status, 127u);
  EXPECT_EQ(refused.err, "big.qvk: big.qvk: x86_64/hello.qve: qvk.json states no digest for it\n");
  WIN32_FIND_DATAW found;
  // The folder may not exist at all. The search then fails, the loop is skipped and the count
  // stays 0, which is the expected result.
  HANDLE search = FindFirstFileW(folder.path_of(L"qvrun\\expanded\\*").c_str(), &found);
  int files = 0;
  for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &found))
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) ++files;
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
  EXPECT_EQ(files, 0);
}

// An image with a placement note goes to its base of this boot, with its
// writable segments prepared once for the boot and kept in the cache.
TEST(Qvrun, places_an_image_at_its_base_of_this_boot) {
  TempDir cache;
  // Set in this process for both runs to inherit, and removed right after them so that later tests
  // do not use this folder.
  SetEnvironmentVariableW(L"QVRUN_CACHE", cache.path().c_str());
  SetEnvironmentVariableW(L"QRV_RESOURCES", L"performance");
  Outcome first = run({"placed.qve", "first"});
  Outcome second = run({"placed.qve", "second"});
  SetEnvironmentVariableW(L"QVRUN_CACHE", nullptr);
  SetEnvironmentVariableW(L"QRV_RESOURCES", nullptr);
  EXPECT_EQ(first.out, "hello\nfirst\nbye\n") << first.err;
  EXPECT_EQ(second.out, "hello\nsecond\nbye\n") << second.err;
  EXPECT_EQ(second.status, 42u);
  WIN32_FIND_DATAW found;
  std::vector<std::wstring> names;
  HANDLE search = FindFirstFileW(cache.path_of(L"*").c_str(), &found);
  for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &found))
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      // The stem is 32 + 1 + 16 = 49 characters, so the ending begins at index 49. Replacing the
      // stem gives names that are the same on every boot and machine.
      std::wstring name = found.cFileName;
      // "<32 digits>-<16 digits>": the stem of the image's files.
      names.push_back(name.size() > 49 && name[32] == L'-' ? L"<stem>" + name.substr(49) : name);
    }
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
  // The search promises no order. Sorted by character code, the dot comes before "<", and "<"
  // before the letters, which is the order of the list below.
  std::sort(names.begin(), names.end());
  // One segment file and one digest after two runs: the second start did not add a copy under
  // another stem.
  EXPECT_EQ(names, (std::vector<std::wstring>{L".qvrun-cache", L"<stem>.qvseg", L"<stem>.qvseg.digest", L"boot",
                                              L"boot.digest"}));
  // A copy overwritten in part is made again, never run as it is.
  std::wstring copy;
  search = FindFirstFileW(cache.path_of(L"*.qvseg").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    copy = found.cFileName;
    FindClose(search);
  }
  ASSERT_FALSE(copy.empty());
  std::string bytes = read_file(cache.path_of(copy));
  ASSERT_GT(bytes.size(), 280u);
  // Overwrites the second half and leaves the first half and the length as they were, so the
  // damage shows neither at the start of the file nor in its size.
  for (size_t at = bytes.size() / 2; at < bytes.size(); ++at) bytes[at] = static_cast<char>(0xFF);
  cache.write(copy, bytes);
  Outcome overwritten =
      run({"placed.qve", "third"}, IMAGES, {L"QVRUN_CACHE=" + cache.path(), L"QRV_RESOURCES=performance"});
  EXPECT_EQ(overwritten.out, "hello\nthird\nbye\n") << overwritten.err;
  EXPECT_EQ(overwritten.status, 42u);
  // The correct output alone could come from a run that ignored the copy. The file must also
  // differ from the damaged bytes, which means it was written again.
  EXPECT_TRUE(read_file(cache.path_of(copy)) != bytes) << "the copy was not made again";
}

// A cache folder that holds files qvrun did not make is someone's own
// (C:\windows\system32, say): nothing in it is removed or written.
TEST(Qvrun, leaves_a_folder_of_someone_elses_files_as_it_is) {
  TempDir local;
  TempDir mine;
  // These names resemble the cache's own files, such as boot and the .qvseg ending, but the marker
  // .qvrun-cache is not among them. Resembling names must not be enough for qvrun to treat the
  // folder as its own.
  std::vector<std::wstring> const names = {L"boot", L"old.qvsnap", L"report.qvseg", L"release.iso.digest"};
  for (auto const& name : names) mine.write(name, "theirs");
  // XDG_RUNTIME_DIR is emptied so that a value from the surrounding environment cannot draw the
  // files away from the LOCALAPPDATA folder checked at the end.
  Outcome r = run({"placed.qve", "first"}, IMAGES,
                  {L"QVRUN_CACHE=" + mine.path(), L"LOCALAPPDATA=" + local.path(), L"XDG_RUNTIME_DIR=",
                   L"QRV_RESOURCES=performance"});
  EXPECT_EQ(r.out, "hello\nfirst\nbye\n") << r.err;
  EXPECT_EQ(r.status, 42u);
  EXPECT_NE(r.err.find("qvrun: QVRUN_CACHE=" + narrow(mine.path()) +
                       " holds files this program did not make; it is not used\n"),
            std::string::npos)
      << r.err;
  for (auto const& name : names) EXPECT_EQ(mine.read(name), "theirs") << narrow(name);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(mine.path_of(L"*").c_str(), &found);
  // Counts directories as well as files, leaving out the two dot entries, so a subfolder made by
  // the runner would be noticed too.
  size_t entries = 0;
  for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &found))
    if (std::wstring(found.cFileName) != L"." && std::wstring(found.cFileName) != L"..") ++entries;
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
  EXPECT_EQ(entries, names.size());
  // Refusing the folder does not switch the cache off: the boot's files go to qvrun\\placed
  // beneath LOCALAPPDATA.
  EXPECT_NE(GetFileAttributesW(local.path_of(L"qvrun\\placed\\boot").c_str()), INVALID_FILE_ATTRIBUTES);
}

// The marker names the folder it was written for: copied into another
// folder with the cache's files, it does not make that folder qvrun's.
TEST(Qvrun, a_marker_copied_into_another_folder_does_not_make_it_qvruns) {
  TempDir local;
  TempDir made;
  TempDir copy;
  // Only the cache folder differs between the two runs.
  auto environment = [&](TempDir const& cache) {
    return std::vector<std::wstring>{L"QVRUN_CACHE=" + cache.path(), L"LOCALAPPDATA=" + local.path(),
                                     L"XDG_RUNTIME_DIR=", L"QRV_RESOURCES=performance"};
  };
  Outcome first = run({"placed.qve", "first"}, IMAGES, environment(made));
  EXPECT_EQ(first.status, 42u) << first.err;
  // The first run has to have written a marker; with an empty one the copy below would prove
  // nothing.
  std::string const marker = made.read(L".qvrun-cache");
  ASSERT_FALSE(marker.empty());
  copy.write(L".qvrun-cache", marker);
  copy.write(L"boot", made.read(L"boot"));
  Outcome second = run({"placed.qve", "second"}, IMAGES, environment(copy));
  EXPECT_EQ(second.status, 42u) << second.err;
  EXPECT_NE(second.err.find("qvrun: QVRUN_CACHE=" + narrow(copy.path()) +
                            " holds files this program did not make; it is not used\n"),
            std::string::npos)
      << second.err;
  // The runner left the copied file alone after refusing the folder.
  EXPECT_EQ(copy.read(L"boot"), made.read(L"boot"));
}

// A cache folder that is not a full path, or that names a device, is
// refused with a word, and nothing is made for it.
TEST(Qvrun, refuses_cache_folders_that_are_no_place_for_a_cache) {
  TempDir local;
  TempDir work;
  // A bare NUL is refused for not being a full path, while the same name beneath a real folder is
  // refused as a device. In com1.cache the extension does not help: the part before the dot still
  // names a device.
  struct Case {
    std::wstring value;
    std::string why;
  } const cases[] = {
      {L"NUL", "is not a full path"},
      {L"relative\\dir", "is not a full path"},
      {work.path() + L"\\NUL", "names a device"},
      {work.path() + L"\\com1.cache", "names a device"},
  };
  for (Case const& c : cases) {
    Outcome r = run({"placed.qve", "first"}, IMAGES,
                    {L"QVRUN_CACHE=" + c.value, L"LOCALAPPDATA=" + local.path(), L"XDG_RUNTIME_DIR=",
                     L"QRV_RESOURCES=performance"});
    // A refused cache folder costs a message on the error output but neither the run nor its
    // status.
    EXPECT_EQ(r.out, "hello\nfirst\nbye\n") << r.err;
    EXPECT_EQ(r.status, 42u);
    EXPECT_NE(r.err.find("qvrun: QVRUN_CACHE=" + narrow(c.value) + " " + c.why + "; it is not used\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_NE(GetFileAttributesW(local.path_of(L"qvrun\\placed\\boot").c_str()), INVALID_FILE_ATTRIBUTES);
  // Nothing was made beside the runner's current folder or in the work
  // folder.
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(work.path_of(L"*").c_str(), &found);
  int entries = 0;
  for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &found))
    if (std::wstring(found.cFileName) != L"." && std::wstring(found.cFileName) != L"..") ++entries;
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
  EXPECT_EQ(entries, 0);
  // The runner's current folder is IMAGES, so that is where the relative value would have created
  // its folder.
  EXPECT_EQ(GetFileAttributesW((IMAGES + L"\\relative").c_str()), INVALID_FILE_ATTRIBUTES);
}

// A cache folder named the Unix way names no folder under Windows: qvrun
// says so and keeps the boot's files in the user's cache folder instead.
TEST(Qvrun, says_when_it_cannot_use_the_cache_folder_it_was_given) {
  TempDir local;
  // Begins with a slash and has no drive. The message therefore carries the extra hint about
  // naming the drive, as it does for an image path written this way.
  std::wstring const unix_style = L"/var/cache/qvrun-unix-style";
  Outcome r = run({"placed.qve", "first"}, IMAGES,
                  {L"QVRUN_CACHE=" + unix_style, L"LOCALAPPDATA=" + local.path(), L"XDG_RUNTIME_DIR=",
                   L"QRV_RESOURCES=performance"});
  EXPECT_EQ(r.out, "hello\nfirst\nbye\n") << r.err;
  EXPECT_EQ(r.status, 42u);
  EXPECT_NE(r.err.find("qvrun: QVRUN_CACHE=" + narrow(unix_style) +
                       " is beneath no directory this program was given (a folder is named here with its drive, "
                       "such as C:/cache); it is not used\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(GetFileAttributesW(local.path_of(L"qvrun\\placed\\boot").c_str()), INVALID_FILE_ATTRIBUTES);
}

// Checks both directions inside this process: while the image is held no writer can open it, and
// while a writer holds it the image cannot be opened for running.
TEST(Qvrun, holds_an_image_file_without_write_sharing) {
  TempDir folder;
  folder.write(L"held.qve", read_file(IMAGES + L"\\hello.qve"));
  std::string path = narrow(folder.path_of(L"held.qve"));
  // The opener is a setting of the whole process. It is put back to null at the end so that later
  // tests do not inherit it.
  runner::set_image_open(runner::windows::win_open_image);
  runner::ImageFile file;
  char message[256];
  ASSERT_TRUE(runner::read_image_file(path.c_str(), &file, message, sizeof message)) << message;
  // This open shares everything itself, so a sharing violation can only come from the handle that
  // holds the image.
  HANDLE writer =
      CreateFileW(folder.path_of(L"held.qve").c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  runner::release_image_file(&file);
  // The very same open succeeds once the image is released, so the release really gives up the
  // file.
  writer = CreateFileW(folder.path_of(L"held.qve").c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  CloseHandle(writer);
  // A file a writer holds is not opened for running.
  HANDLE holder =
      CreateFileW(folder.path_of(L"held.qve").c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(runner::read_image_file(path.c_str(), &file, message, sizeof message));
  EXPECT_EQ(std::string(message), path + " cannot be opened");
  CloseHandle(holder);
  runner::set_image_open(nullptr);
}

// ---- Snapshots

// The one file of the folder whose name ends with suffix, or an empty path.
std::wstring file_ending(std::wstring const& folder, std::wstring const& suffix) {
  std::wstring found;
  for (auto const& entry : std::filesystem::directory_iterator(std::filesystem::path(folder))) {
    std::wstring name = entry.path().filename().wstring();
    // Compares the very end of the name, so ".qvsnap" does not pick up a ".qvsnap.stamp" file
    // lying beside it. A name that consists of the suffix alone is passed over.
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      // A second match fails the test but does not stop the loop, and the later file is the one
      // returned.
      EXPECT_EQ(found, L"") << "two files end with " << narrow(suffix);
      found = entry.path().wstring();
    }
  }
  return found;
}

// Tells a missing note from an empty one, which the wait for the maker needs: an empty note means
// that the making is still going on.
std::string note_of(std::wstring const& folder) {
  std::wstring path = file_ending(folder, L".sealing");
  return path.empty() ? "<no note>" : read_file(path);
}

std::string report_in(std::wstring const& folder) {
  std::wstring path = file_ending(folder, L".json");
  return path.empty() ? "<no report>" : read_file(path);
}

std::string const SNAP = "snap.qve";

TEST(QvrunSnapshot, run_one_makes_it_and_run_two_restores_it_with_both_starts_profiled) {
  TempDir cache, first_report, second_report;
  std::vector<std::wstring> const env = {L"QVRUN_CACHE=" + cache.path(), L"SNAP_GREETING=hi"};
  // Works on a copy of the shared variables, so each run gets its own report folder and the same
  // cache and greeting.
  auto with = [&](std::wstring const& more) {
    std::vector<std::wstring> all = env;
    all.push_back(more);
    return all;
  };
  // The first start finds no snapshot and runs the initialisers itself, which the line
  // "initialised" shows. Its report has that moment but none named snapshot.
  Outcome first = run({SNAP}, IMAGES, with(L"QVRUN_PROF=phases:" + first_report.path()));
  EXPECT_EQ(first.out, "initialised\nhi\n");
  EXPECT_EQ(first.status, 7u);
  std::string report = report_in(first_report.path());
  EXPECT_NE(report.find("\"outcome\": \"none for this boot\""), std::string::npos) << report;
  EXPECT_NE(report.find("{ \"name\": \"initialised\", \"ns\": "), std::string::npos) << report;
  EXPECT_EQ(report.find("{ \"name\": \"snapshot\""), std::string::npos) << report;
  // The maker runs on after the first run ended; its note, empty while the
  // making is claimed, says how it ended (the bound only guards against a
  // hang).
  for (ULONGLONG guard = GetTickCount64() + 120000; GetTickCount64() < guard; Sleep(20)) {
    std::string note = note_of(cache.path());
    if (!note.empty() && note != "<no note>") break;
  }
  ASSERT_EQ(note_of(cache.path()), "made\n");
  EXPECT_NE(file_ending(cache.path(), L".qvsnap"), L"");

  // The extra argument was not there when the snapshot was made, so its appearance in the output
  // shows that a restored image still gets the arguments of its own start.
  Outcome second = run({SNAP, "twice"}, IMAGES, with(L"QVRUN_PROF=phases:" + second_report.path()));
  EXPECT_EQ(second.out, "restored\nhi\ntwice\n");
  EXPECT_EQ(second.status, 7u);
  report = report_in(second_report.path());
  EXPECT_NE(report.find("{ \"point\": \"snapshot\", \"outcome\": \"used\", \"bytes\": "), std::string::npos) << report;
  EXPECT_NE(report.find("{ \"name\": \"snapshot\", \"ns\": "), std::string::npos) << report;
  EXPECT_NE(report.find("{ \"name\": \"initialised\", \"ns\": "), std::string::npos) << report;
}

TEST(QvrunSnapshot, a_changed_variable_an_initialiser_read_declines_it) {
  TempDir cache, report_dir;
  // With "make" the run itself does the making and ends with 0, so the snapshot is ready when it
  // returns and there is no need to wait as in the test before.
  Outcome made = run({SNAP}, IMAGES, {L"QVRUN_CACHE=" + cache.path(), L"SNAP_GREETING=hi", L"QVRUN_SNAPSHOT=make"});
  EXPECT_EQ(made.status, 0u) << made.err;
  EXPECT_EQ(note_of(cache.path()), "made\n");
  Outcome changed =
      run({SNAP}, IMAGES,
          {L"QVRUN_CACHE=" + cache.path(), L"SNAP_GREETING=changed", L"QVRUN_PROF=phases:" + report_dir.path()});
  // The greeting is the new one, and "initialised" in place of "restored" shows that the
  // initialisers ran again instead of keeping the value read at the making.
  EXPECT_EQ(changed.out, "initialised\nchanged\n");
  std::string report = report_in(report_dir.path());
  EXPECT_NE(report.find("\"outcome\": \"declined: a named value the initialisers read differs\""), std::string::npos)
      << report;
}

// Gives a file a modification time in 2001.
void make_old(std::wstring const& path) {
  // The right to write attributes is enough to set a time, and the content is not opened for
  // writing.
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ULARGE_INTEGER when{};
  when.QuadPart = 126000000000000000ull;  // 100 ns units since 1601
  FILETIME time{when.LowPart, when.HighPart};
  // The null arguments leave the creation and access times as they are.
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
  CloseHandle(file);
}

// Bytes changed in a snapshot after it was made are never restored, also
// once a start has stamped it as checked: the run goes on without it, and
// it is made again.
TEST(QvrunSnapshot, a_snapshot_changed_after_it_was_made_is_declined) {
  TempDir cache, report_dir;
  std::vector<std::wstring> const env = {L"QVRUN_CACHE=" + cache.path(), L"SNAP_GREETING=as-it-was-made"};
  std::vector<std::wstring> make = env;
  make.push_back(L"QVRUN_SNAPSHOT=make");
  ASSERT_EQ(run({SNAP}, IMAGES, make).status, 0u);
  std::wstring const path = file_ending(cache.path(), L".qvsnap");
  // Old enough to be stamped by the start that checks it.
  make_old(path);
  std::vector<std::wstring> economy = env;
  economy.push_back(L"QRV_RESOURCES=economy");
  // Both starts must restore. After them the stamp has to exist, so the change below meets a
  // snapshot already recorded as checked.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(run({SNAP}, IMAGES, economy).out, "restored\nas-it-was-made\n") << i;
  ASSERT_NE(file_ending(cache.path(), L".qvsnap.stamp"), L"");
  std::string copy = read_file(path);
  size_t at = copy.find("as-it-was-made");
  ASSERT_NE(at, std::string::npos);
  // Both texts are 14 characters long, so the file keeps its size and everything after the
  // greeting stays in place.
  copy.replace(at, 14, "put-in-later!!");
  std::wstring const name = path.substr(path.find_last_of(L'\\') + 1);
  // Written under the same name with the stamp left beside it, so the stamp is there to be wrongly
  // relied on.
  cache.write(name, copy);
  std::vector<std::wstring> profiled = env;
  profiled.push_back(L"QVRUN_PROF=phases:" + report_dir.path());
  // The economy class starts no maker that would outlive the test.
  profiled.push_back(L"QRV_RESOURCES=economy");
  Outcome changed = run({SNAP}, IMAGES, profiled);
  // The greeting is the one from the environment, not the text put into the file, so nothing of
  // the changed snapshot reached the image.
  EXPECT_EQ(changed.out, "initialised\nas-it-was-made\n") << changed.err;
  EXPECT_EQ(changed.status, 7u);
  std::string report = report_in(report_dir.path());
  EXPECT_NE(report.find("\"outcome\": \"declined: its bytes are not those it was made with\""), std::string::npos)
      << report;
}

// SNAP_WAY makes the image's initialisers do one thing that a snapshot cannot hold. Each case must
// end with 3, leave its reason in the note and leave no snapshot file.
TEST(QvrunSnapshot, refusals_are_noted_beside_the_snapshot_and_end_with_3) {
  struct Case {
    wchar_t const* way;
    std::string note;  // the note's start
  };
  std::vector<Case> const cases = {
      {L"open", "refused: an initialiser asked for qrv_fs_open, which is the start's own\n"},
      {L"keep", "refused: an initialiser kept the address of a binding, 0x"},
      {L"large", "refused: the snapshot is larger than the snapshots' bound\n"},
  };
  for (Case const& c : cases) {
    // A new folder for each case, so the note read below cannot be left over from the one before.
    TempDir cache;
    Outcome r = run({SNAP}, IMAGES,
                    {L"QVRUN_CACHE=" + cache.path(), L"QVRUN_SNAPSHOT=make", std::wstring(L"SNAP_WAY=") + c.way});
    EXPECT_EQ(r.status, 3u) << narrow(c.way) << ": " << r.err;
    // Only as much of the note is compared as the case states, because the address after "0x" is
    // not known beforehand.
    EXPECT_EQ(note_of(cache.path()).substr(0, c.note.size()), c.note) << narrow(c.way);
    EXPECT_EQ(file_ending(cache.path(), L".qvsnap"), L"") << narrow(c.way);
  }
}

// The image does not exist, so a status of 0 with no message shows that the run ended before
// looking for it. "starts" is not taken for "start": the runner goes on to the missing file and
// ends with 127.
TEST(QvrunSnapshot, start_ends_with_0_before_the_image_is_read) {
  Outcome r = run({"missing.qve"}, IMAGES, {L"QVRUN_SNAPSHOT=start"});
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run({"missing.qve"}, IMAGES, {L"QVRUN_SNAPSHOT=starts"}).status, 127u);
}

}  // namespace
