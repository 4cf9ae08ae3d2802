// Stored ZIP entries with CRC-32, a central directory and its end record.
#include "bundle/zip.h"

#include <array>

namespace bundle {

namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr auto CRC_TABLE = make_crc_table();

void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// 1980-01-01 00:00: bundles carry their time in the report, and a fixed
// stamp keeps two archives of the same content byte for byte alike.
constexpr std::uint32_t DOS_TIME = 0;
constexpr std::uint32_t DOS_DATE = (0 << 9) | (1 << 5) | 1;
constexpr std::uint32_t UTF8_NAMES = 1U << 11;

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFU;
  for (unsigned char b : bytes) c = CRC_TABLE[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

void ZipWriter::add(std::string_view name, std::string_view bytes) {
  Entry entry{std::string(name), crc32(bytes), static_cast<std::uint32_t>(bytes.size()),
              static_cast<std::uint32_t>(data_.size())};
  put32(data_, 0x04034B50);
  put16(data_, 20);  // version needed
  put16(data_, UTF8_NAMES);
  put16(data_, 0);   // stored
  put16(data_, DOS_TIME);
  put16(data_, DOS_DATE);
  put32(data_, entry.crc);
  put32(data_, entry.size);
  put32(data_, entry.size);
  put16(data_, static_cast<std::uint32_t>(entry.name.size()));
  put16(data_, 0);
  data_ += entry.name;
  data_ += bytes;
  entries_.push_back(std::move(entry));
}

std::string ZipWriter::finish() const {
  std::string out = data_;
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  for (const Entry& entry : entries_) {
    put32(out, 0x02014B50);
    put16(out, 20);  // made by
    put16(out, 20);  // needed
    put16(out, UTF8_NAMES);
    put16(out, 0);
    put16(out, DOS_TIME);
    put16(out, DOS_DATE);
    put32(out, entry.crc);
    put32(out, entry.size);
    put32(out, entry.size);
    put16(out, static_cast<std::uint32_t>(entry.name.size()));
    put16(out, 0);  // extra
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, entry.offset);
    out += entry.name;
  }
  const auto directory_size = static_cast<std::uint32_t>(out.size()) - directory_offset;
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries_.size()));
  put16(out, static_cast<std::uint32_t>(entries_.size()));
  put32(out, directory_size);
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

}  // namespace bundle
