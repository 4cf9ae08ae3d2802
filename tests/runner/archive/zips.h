// Archives for the archive tests: a small stored-ZIP writer whose output
// the damaged-archive tables patch byte by byte, and archives made by the
// zip tool and Python's zipfile in a scratch folder.
#pragma once

#include "core/crc32.h"
#include "core/sha256.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace archive_test {

struct Entry {
  std::string name;
  std::string data;
  uint16_t flags = 0;
  uint16_t method = 0;      // written as given; data is stored as is
  uint64_t align = 0;       // non-zero: the data starts at a multiple of it
  std::string stored = {};  // non-empty: the bytes written instead of data
  uint64_t stated = 0;      // non-zero: the size the directory states, in a ZIP64 block
};

inline void put16(std::string& out, uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
inline void set32(std::string& bytes, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void set16(std::string& bytes, uint64_t at, uint16_t v) {
  bytes[at] = static_cast<char>(v & 0xFF);
  bytes[at + 1] = static_cast<char>(v >> 8);
}

// A ZIP of the entries, each with its local header, then the directory and
// the end record (with comment).
inline std::string make_zip(std::vector<Entry> const& entries, std::string const& comment = {}) {
  std::string out, directory;
  for (auto const& e : entries) {
    std::string const& body = e.stored.empty() ? e.data : e.stored;
    uint64_t extra = 0;
    if (e.align != 0) {
      uint64_t start = out.size() + 30 + e.name.size();
      extra = (e.align - start % e.align) % e.align;
      if (extra != 0 && extra < 4) extra += e.align;
    }
    uint32_t const crc = core::crc32_compute(0, e.data.data(), e.data.size());
    uint64_t const offset = out.size();
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put32(out, 0);
    put32(out, crc);
    put32(out, body.size());
    put32(out, e.stated != 0 ? 0xFFFFFFFF : e.data.size());
    put16(out, e.name.size());
    put16(out, extra);
    out += e.name;
    if (extra != 0) {
      put16(out, 0xCAFE);  // a padding block no reader knows
      put16(out, extra - 4);
      out.append(extra - 4, '\0');
    }
    out += body;
    put32(directory, 0x02014b50);
    put16(directory, 20);
    put16(directory, 20);
    put16(directory, e.flags);
    put16(directory, e.method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, body.size());
    put32(directory, e.stated != 0 ? 0xFFFFFFFF : e.data.size());
    put16(directory, e.name.size());
    put16(directory, e.stated != 0 ? 12 : 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, offset);
    directory += e.name;
    if (e.stated != 0) {
      put16(directory, 1);
      put16(directory, 8);
      put32(directory, e.stated & 0xFFFFFFFF);
      put32(directory, e.stated >> 32);
    }
  }
  uint64_t const directory_offset = out.size();
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, entries.size());
  put16(out, entries.size());
  put32(out, directory.size());
  put32(out, directory_offset);
  put16(out, comment.size());
  out += comment;
  return out;
}

// A DEFLATE stream of stored blocks: compressed as far as ZIP can tell.
inline std::string deflate_stored(std::string const& data) {
  std::string out;
  uint64_t at = 0;
  do {
    uint64_t n = data.size() - at < 65535 ? data.size() - at : 65535;
    out.push_back(at + n == data.size() ? 1 : 0);
    put16(out, n);
    put16(out, ~n & 0xFFFF);
    out += data.substr(at, n);
    at += n;
  } while (at < data.size());
  return out;
}

// A DEFLATE stream of size zero bytes, as small as DEFLATE allows: one
// dynamic block whose codes are a literal 0 and the end (2 bits each) and
// the length 258 with the distance 1 (1 bit each), so every 258 bytes cost
// two zero bits and 4 GiB fit in about 4 MiB.
inline std::string deflate_zeros(uint64_t size) {
  std::string out;
  uint64_t used = 0;
  auto bit = [&](uint32_t b) {
    if (used % 8 == 0) out.push_back(0);
    out.back() = static_cast<char>(out.back() | (b << (used % 8)));
    ++used;
  };
  auto field = [&](uint32_t value, int count) {  // least significant bit first
    for (int i = 0; i < count; ++i) bit((value >> i) & 1);
  };
  auto code = [&](uint32_t value, int length) {  // first code bit first
    for (int i = length - 1; i >= 0; --i) bit((value >> i) & 1);
  };
  field(1, 1);   // final
  field(2, 2);   // dynamic
  field(29, 5);  // 286 literal and length codes
  field(0, 5);   // 1 distance code
  field(14, 4);  // 18 code length code lengths, in the standard order:
  // 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1; 0, 1, 2 and 18 take 2 bits
  for (int length : {0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2}) field(length, 3);
  // Code length codes: 0 is 00, 1 is 01, 2 is 10, 18 is 11.
  auto zeros = [&](uint32_t count) {
    code(3, 2);
    field(count - 11, 7);
  };
  code(2, 2);  // literal 0: 2 bits
  zeros(138);  // 1..138
  zeros(117);  // 139..255
  code(2, 2);  // 256: 2 bits
  zeros(28);   // 257..284
  code(1, 2);  // 285: 1 bit
  code(1, 2);  // distance 0: 1 bit
  // Literal codes: 285 is 0, 0 is 10, 256 is 11; the distance is 0.
  code(2, 2);
  uint64_t const matches = (size - 1) / 258;
  for (uint64_t i = 0; i < matches; ++i) {
    if (used % 8 == 0 && matches - i >= 4) {
      uint64_t const bytes = (matches - i) / 4;
      out.append(bytes, '\0');
      used += 8 * bytes;
      i += 4 * bytes - 1;
      continue;
    }
    code(0, 2);
  }
  for (uint64_t i = 0; i < (size - 1) % 258; ++i) code(2, 2);
  code(3, 2);
  return out;
}

// The SHA-256 of bytes in lower-case hexadecimal, as qvk.json states it.
inline std::string sha_hex(std::string const& bytes) {
  uint8_t digest[32];
  core::sha256_digest(bytes.data(), bytes.size(), digest);
  static char const DIGITS[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) (out += DIGITS[b >> 4]) += DIGITS[b & 15];
  return out;
}

inline std::string read_file(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
inline void write_file(std::filesystem::path const& path, std::string const& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

#ifndef _WIN32
// A scratch folder of one test, removed with it.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvk-test-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    // The runs' home: the runner makes its cache folders below it, never
    // the home itself.
    std::filesystem::create_directory(dir / "home");
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  // Runs a shell command inside the folder; true on status 0.
  bool run(std::string const& command) const {
    return std::system(("cd '" + dir.string() + "' && (" + command + ") >/dev/null 2>&1").c_str()) == 0;
  }
};

#ifdef MARNEL_QVLOAD
struct Outcome {
  int status;
  std::string out, err;
};

// Runs the archive as a.qvk in the scratch folder through the Linux test
// loader (an empty archive: the a.qvk already there); its caches live in
// the folder's home (environment adds assignments after that one, "HOME="
// for no cache at all).
// before: shell commands run first, such as a ulimit.
inline Outcome run(Scratch const& scratch, std::string const& archive, std::string const& arguments = "",
                   std::string const& environment = "", std::string const& before = "") {
  if (!archive.empty()) write_file(scratch.dir / "a.qvk", archive);
  int const raw = std::system(("cd '" + scratch.dir.string() + "' && " + before +
                               " env -u QVRUN_PATH -u XDG_CACHE_HOME HOME='" + (scratch.dir / "home").string() + "' " +
                               environment + " " MARNEL_QVLOAD " a.qvk " + arguments + " >out 2>err")
                                  .c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(scratch.dir / "out"), read_file(scratch.dir / "err")};
}
#endif
#endif

}  // namespace archive_test
