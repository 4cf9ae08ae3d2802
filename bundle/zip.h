// The ZIP archive a diagnostic bundle is written as, built in memory without
// a compression library: a small DEFLATE encoder (one final block with the
// fixed Huffman codes, greedy matching over a hash chain), CRC-32, and the
// archive itself (local headers, central directory, end record; no Zip64, no
// data descriptors, no extra fields, no comments).
//
// Sizes and offsets are written as their low 32 bits and the member count as
// its low 16 bits: callers keep every member and the whole archive below
// 4 GiB and fewer than 65,536 members (the bundle's size cap keeps it far
// below). Everything here is a pure function; any thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bundle {

// One member: `data` is what the archive holds (the DEFLATE stream when
// `method` is 8, the bytes themselves when it is 0). Moved, never copied.
struct ZipEntry {
  std::string name;  // UTF-8, "/" as separator, written unchanged
  std::uint32_t crc32 = 0;
  std::uint64_t size = 0;  // uncompressed
  std::uint16_t method = 0;
  std::string data;

  ZipEntry() = default;
  ZipEntry(ZipEntry&&) = default;
  ZipEntry& operator=(ZipEntry&&) = default;
  ZipEntry(ZipEntry const&) = delete;
  ZipEntry& operator=(ZipEntry const&) = delete;
};

// The CRC of ZIP: reflected 0xEDB88320, all ones in, complemented out.
std::uint32_t crc32(std::string_view data);

// One complete raw DEFLATE stream (no zlib or gzip wrapper).
std::string deflate(std::string_view data);

// Deflated when that is strictly shorter than the data, else stored.
ZipEntry make_entry(std::string name, std::string_view data);

// What the member adds to the archive: its data, its name twice and the
// two headers.
std::uint64_t archive_size(ZipEntry const& entry);

using ZipTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The archive, members in list order, every member stamped with the DOS
// time and date of `time` read as UTC (years clamped to 1980..2107).
std::string zip_archive(std::span<ZipEntry const> entries, ZipTime time);

}  // namespace bundle
