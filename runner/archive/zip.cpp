// Reading a ZIP archive's directory in place. Every offset and size comes
// from the archive and may be anything: each is compared with what is left
// of the bytes by subtraction, so no sum of them can wrap.
#include "runner/archive/zip.h"

#include "runner/image/text.h"

#include <cstring>

namespace runner {
namespace {

constexpr uint32_t END_SIGNATURE = 0x06054b50;
constexpr uint32_t LOCATOR_SIGNATURE = 0x07064b50;
constexpr uint32_t END64_SIGNATURE = 0x06064b50;
constexpr uint32_t ENTRY_SIGNATURE = 0x02014b50;
constexpr uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr uint64_t END_BYTES = 22;
constexpr uint64_t LOCATOR_BYTES = 20;
constexpr uint64_t END64_BYTES = 56;
constexpr uint64_t ENTRY_BYTES = 46;
constexpr uint64_t LOCAL_BYTES = 30;
constexpr uint64_t MAX_COMMENT = 65535;
constexpr uint32_t SATURATED = 0xFFFFFFFF;

uint16_t read16(uint8_t const* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t read32(uint8_t const* p) {
  return static_cast<uint32_t>(read16(p)) | static_cast<uint32_t>(read16(p + 2)) << 16;
}
uint64_t read64(uint8_t const* p) {
  return static_cast<uint64_t>(read32(p)) | static_cast<uint64_t>(read32(p + 4)) << 32;
}

int refuse(char* message, char const* text) {
  if (message != nullptr) text_compose(message, ZIP_MESSAGE, text, nullptr, nullptr);
  return -1;
}

// True when [offset, offset + length) lies inside size bytes.
bool fits(uint64_t size, uint64_t offset, uint64_t length) { return offset <= size && size - offset >= length; }

struct directory {
  uint64_t count;
  uint64_t size;
  uint64_t offset;
};

int find_directory(uint8_t const* bytes, uint64_t size, directory* out, char* message) {
  char const* const no_end = "not a ZIP archive: no end of central directory record";
  if (size < END_BYTES) return refuse(message, no_end);
  uint64_t const lowest = size - END_BYTES > MAX_COMMENT ? size - END_BYTES - MAX_COMMENT : 0;
  uint64_t p = size - END_BYTES;
  for (;; --p) {
    if (read32(bytes + p) == END_SIGNATURE && read16(bytes + p + 20) == size - END_BYTES - p) break;
    if (p == lowest) return refuse(message, no_end);
  }
  uint8_t const* end = bytes + p;
  uint16_t const count = read16(end + 10);
  uint32_t const dir_size = read32(end + 12);
  uint32_t const dir_offset = read32(end + 16);
  *out = {count, dir_size, dir_offset};
  if (count == 0xFFFF || dir_size == SATURATED || dir_offset == SATURATED) {
    if (p < LOCATOR_BYTES || read32(bytes + p - LOCATOR_BYTES) != LOCATOR_SIGNATURE)
      return refuse(message, "a ZIP64 archive without its locator");
    uint64_t const at = read64(bytes + p - LOCATOR_BYTES + 8);
    if (!fits(size, at, END64_BYTES) || read32(bytes + at) != END64_SIGNATURE)
      return refuse(message, "the ZIP64 end of central directory record is not where its locator says");
    *out = {read64(bytes + at + 32), read64(bytes + at + 40), read64(bytes + at + 48)};
  }
  if (!fits(size, out->offset, out->size)) return refuse(message, "the central directory lies beyond the archive");
  return 0;
}

// Takes the ZIP64 values of the fields saturated in the entry itself.
void read_zip64(uint8_t const* extra, uint64_t length, ZipMember* member, uint32_t compressed, uint32_t uncompressed,
                uint32_t local) {
  uint64_t pos = 0;
  while (length - pos >= 4) {
    uint16_t const id = read16(extra + pos);
    uint64_t const data_size = read16(extra + pos + 2);
    pos += 4;
    if (length - pos < data_size) return;
    if (id == 1) {
      uint8_t const* data = extra + pos;
      uint64_t left = data_size;
      uint64_t* const fields[3] = {&member->uncompressed_size, &member->compressed_size, &member->local_header_offset};
      bool const saturated[3] = {uncompressed == SATURATED, compressed == SATURATED, local == SATURATED};
      for (int i = 0; i < 3; ++i) {
        if (!saturated[i] || left < 8) continue;
        *fields[i] = read64(data);
        data += 8;
        left -= 8;
      }
    }
    pos += data_size;
  }
}

}  // namespace

int zip_open(void const* archive, uint64_t size, ZipVisit visit, void* context, char* message) {
  auto const* bytes = static_cast<uint8_t const*>(archive);
  directory dir{};
  if (find_directory(bytes, size, &dir, message) != 0) return -1;
  uint64_t pos = dir.offset;
  uint64_t const dir_end = dir.offset + dir.size;  // fits: checked against size
  for (uint64_t n = 0; n < dir.count; ++n) {
    if (dir_end - pos < ENTRY_BYTES || read32(bytes + pos) != ENTRY_SIGNATURE)
      return refuse(message, "a central directory entry is malformed");
    uint8_t const* entry = bytes + pos;
    uint64_t const name_length = read16(entry + 28);
    uint64_t const extra_length = read16(entry + 30);
    uint64_t const comment_length = read16(entry + 32);
    if (dir_end - pos - ENTRY_BYTES < name_length + extra_length + comment_length)
      return refuse(message, "a central directory entry extends beyond the directory");
    uint32_t const compressed = read32(entry + 20);
    uint32_t const uncompressed = read32(entry + 24);
    uint32_t const local = read32(entry + 42);
    ZipMember member{};
    member.name = reinterpret_cast<char const*>(entry + ENTRY_BYTES);
    member.name_length = name_length;
    member.local_header_offset = local;
    member.compressed_size = compressed;
    member.uncompressed_size = uncompressed;
    member.method = read16(entry + 10);
    member.crc32 = read32(entry + 16);
    read_zip64(entry + ENTRY_BYTES + name_length, extra_length, &member, compressed, uncompressed, local);
    if ((read16(entry + 8) & 1) != 0) return refuse(message, "an encrypted member: qvk members are not encrypted");
    if (!fits(size, member.local_header_offset, LOCAL_BYTES) ||
        read32(bytes + member.local_header_offset) != LOCAL_SIGNATURE)
      return refuse(message, "a member's local header is not where the directory says");
    uint8_t const* header = bytes + member.local_header_offset;
    uint64_t const header_size = LOCAL_BYTES + read16(header + 26) + read16(header + 28);
    if (!fits(size, member.local_header_offset, header_size))
      return refuse(message, "a member's bytes extend beyond the archive");
    member.data_offset = member.local_header_offset + header_size;
    if (!fits(size, member.data_offset, member.compressed_size))
      return refuse(message, "a member's bytes extend beyond the archive");
    if (visit != nullptr) {
      if (int const result = visit(&member, context); result != 0) return result;
    }
    pos += ENTRY_BYTES + name_length + extra_length + comment_length;
  }
  return 0;
}

namespace {

struct search {
  char const* name;
  uint64_t length;
  ZipMember* out;
};

int match(ZipMember const* member, void* context) {
  auto* wanted = static_cast<search*>(context);
  if (member->name_length != wanted->length || std::memcmp(member->name, wanted->name, wanted->length) != 0) return 0;
  *wanted->out = *member;
  return 1;
}

}  // namespace

int zip_find_member(void const* bytes, uint64_t size, char const* name, ZipMember* out, char* message) {
  search wanted{name, std::strlen(name), out};
  int const result = zip_open(bytes, size, match, &wanted, message);
  if (result < 0) return -1;
  return result == 1 ? 0 : 1;
}

}  // namespace runner
