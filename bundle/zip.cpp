// DEFLATE with the fixed codes, CRC-32 and the ZIP archive layout.
#include "bundle/zip.h"

#include "core/crc32.h"
#include "core/deflate.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace bundle {

namespace {

// Both the farthest distance DEFLATE can refer back and the length of the prev ring. It must stay
// a power of two, because positions are reduced with WINDOW - 1 as a mask.
constexpr std::size_t WINDOW = 32768;
// Tied to the shift by 17 in hash, which leaves 15 bits, so slots 0 to 32767.
constexpr std::size_t HASH_SLOTS = 32768;
constexpr std::size_t MIN_MATCH = 3;
constexpr std::size_t MAX_MATCH = 258;
// The head and 47 links: at most 48 candidates per position.
constexpr int MAX_STEPS = 46;

// Appends values least significant bit first.
class BitWriter {
 public:
  explicit BitWriter(std::size_t reserve) { out_.reserve(reserve); }

  // value must have no bits set above its given count, or they would spill into what follows.
  // Fewer than 8 bits are pending on entry, so 32 more fit easily in the 64 bit buffer.
  void put(std::uint32_t value, int bits) {
    buffer_ |= static_cast<std::uint64_t>(value) << pending_;
    pending_ += bits;
    while (pending_ >= 8) {
      out_.push_back(static_cast<char>(buffer_ & 0xFF));
      buffer_ >>= 8;
      pending_ -= 8;
    }
  }

  // Huffman codes go most significant bit first.
  void put_code(std::uint32_t code, int bits) {
    // Mirrors the code because put sends the lowest bit first: the 3 bit code 110 becomes 011.
    std::uint32_t reversed = 0;
    for (int i = 0; i < bits; ++i) reversed |= ((code >> i) & 1U) << (bits - 1 - i);
    put(reversed, bits);
  }

  // Fills the last byte up with zero bits. The text is moved out, so the writer is spent
  // afterwards.
  std::string finish() {
    if (pending_ > 0) out_.push_back(static_cast<char>(buffer_ & 0xFF));
    buffer_ = 0;
    pending_ = 0;
    return std::move(out_);
  }

 private:
  std::string out_;
  std::uint64_t buffer_ = 0;
  int pending_ = 0;
};

// The fixed code has four ranges: 65 becomes 0x71 in 8 bits, 200 becomes 0x1C8 in 9, 256 becomes 0
// in 7, and 280 becomes 0xC0 in 8.
void write_literal_length(BitWriter& bits, std::uint32_t symbol) {
  if (symbol <= 143) {
    bits.put_code(0x30 + symbol, 8);
  } else if (symbol <= 255) {
    bits.put_code(0x190 + (symbol - 144), 9);
  } else if (symbol <= 279) {
    bits.put_code(symbol - 256, 7);
  } else {
    bits.put_code(0xC0 + (symbol - 280), 8);
  }
}

// Finds the last base not above the value and sends the remainder as extra bits. Length 20 gives
// symbol 269 with remainder 1, and distance 10 gives code 6 with remainder 1. Extra bits go
// through put, since they are plain numbers and not mirrored.
void write_match(BitWriter& bits, std::size_t length, std::size_t distance) {
  std::size_t code = 0;
  while (code + 1 < core::DEFLATE_LENGTH_BASE.size() && core::DEFLATE_LENGTH_BASE[code + 1] <= length) ++code;
  write_literal_length(bits, static_cast<std::uint32_t>(257 + code));
  if (core::DEFLATE_LENGTH_EXTRA[code] > 0)
    bits.put(static_cast<std::uint32_t>(length - core::DEFLATE_LENGTH_BASE[code]), core::DEFLATE_LENGTH_EXTRA[code]);
  std::size_t dcode = 0;
  while (dcode + 1 < core::DEFLATE_DISTANCE_BASE.size() && core::DEFLATE_DISTANCE_BASE[dcode + 1] <= distance) ++dcode;
  bits.put_code(static_cast<std::uint32_t>(dcode), 5);
  if (core::DEFLATE_DISTANCE_EXTRA[dcode] > 0)
    bits.put(static_cast<std::uint32_t>(distance - core::DEFLATE_DISTANCE_BASE[dcode]),
             core::DEFLATE_DISTANCE_EXTRA[dcode]);
}

// Lowest byte first, as ZIP requires whatever the host's byte order.
void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint64_t value) {
  put16(out, static_cast<std::uint32_t>(value & 0xFFFF));
  put16(out, static_cast<std::uint32_t>((value >> 16) & 0xFFFF));
}

constexpr std::uint32_t UTF8_NAMES = 0x0800;
constexpr std::uint32_t VERSION_NEEDED = 20;
constexpr std::uint32_t MADE_BY_UNIX = 0x0314;
// The Unix mode of a regular file with permissions 0644, in the upper half of the external
// attributes.
constexpr std::uint32_t REGULAR_FILE_0644 = 0x81A40000U;
constexpr std::uint64_t LOCAL_HEADER = 30;
constexpr std::uint64_t CENTRAL_HEADER = 46;
constexpr std::uint64_t END_RECORD = 22;

struct DosStamp {
  std::uint32_t time = 0;
  std::uint32_t date = 0;
};

DosStamp dos_stamp(ZipTime time) {
  constexpr std::int64_t DAY_MICROS = 86'400'000'000;
  std::int64_t const micros = time.time_since_epoch().count();
  std::int64_t days = micros / DAY_MICROS;
  std::int64_t rest = micros % DAY_MICROS;
  // Division rounds toward zero, so times before 1970 need a correction: -1 microsecond becomes
  // day -1 with 86399999999 left.
  if (rest < 0) {
    rest += DAY_MICROS;
    --days;
  }
  std::int64_t const second_of_day = rest / 1'000'000;
  auto const hour = static_cast<std::uint32_t>(second_of_day / 3600);
  auto const minute = static_cast<std::uint32_t>(second_of_day / 60 % 60);
  auto const second = static_cast<std::uint32_t>(second_of_day % 60);
  std::chrono::year_month_day const civil{std::chrono::sys_days{std::chrono::days{days}}};
  // The format has 7 bits for years since 1980, which ends at 2107.
  int const year = std::clamp(static_cast<int>(civil.year()), 1980, 2107);
  DosStamp stamp;
  // Seconds are stored halved to fit 5 bits: 13:45:31 becomes 26624 + 1440 + 15 = 28079, and the
  // odd second is lost.
  stamp.time = hour << 11 | minute << 5 | second / 2;
  stamp.date = static_cast<std::uint32_t>(year - 1980) << 9 | static_cast<unsigned>(civil.month()) << 5 |
               static_cast<unsigned>(civil.day());
  return stamp;
}

}  // namespace

std::uint32_t crc32(std::string_view data) { return core::crc32_compute(0, data.data(), data.size()); }

// Greedy: takes the longest match found at a position, or else writes one literal. For "aaaaaa"
// that is a literal and then a match of length 5 at distance 1. Empty input still gives two bytes,
// the block header and the end symbol.
std::string deflate(std::string_view data) {
  std::size_t const len = data.size();
  BitWriter bits(len / 3 + 16);
  bits.put(3, 3);  // BFINAL 1, BTYPE 01: one block with the fixed codes

  // head holds the latest position for a hash, and prev links a position to the one before it with
  // the same hash; -1 ends a chain.
  auto head = std::make_unique<std::int64_t[]>(HASH_SLOTS);
  auto prev = std::make_unique<std::int64_t[]>(WINDOW);
  std::fill_n(head.get(), HASH_SLOTS, -1);
  std::fill_n(prev.get(), WINDOW, -1);
  auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])); };
  auto hash = [&](std::size_t p) {
    // Reads three bytes, so callers must make sure that many remain.
    std::uint32_t const key = byte(p) << 16 | byte(p + 1) << 8 | byte(p + 2);
    return static_cast<std::size_t>((key * 0x9E3779B1U) >> 17);
  };
  auto insert = [&](std::size_t p) {
    std::size_t const h = hash(p);
    // The old head has to be saved as the link before it is overwritten.
    prev[p & (WINDOW - 1)] = head[h];
    head[h] = static_cast<std::int64_t>(p);
  };

  std::size_t p = 0;
  while (p < len) {
    std::size_t best = 0;
    std::size_t best_distance = 0;
    if (len - p >= MIN_MATCH) {
      std::int64_t candidate = head[hash(p)];
      if (candidate >= 0 && p - static_cast<std::size_t>(candidate) <= WINDOW) {
        // Keeps the comparison inside the data. The source may run past p into the match itself,
        // which DEFLATE allows.
        std::size_t const limit = std::min(len - p, MAX_MATCH);
        for (int steps = 0;;) {
          auto const from = static_cast<std::size_t>(candidate);
          std::size_t count = 0;
          while (count < limit && data[from + count] == data[p + count]) ++count;
          // The chain runs from near to far, so on equal lengths the nearer one stays.
          if (count > best) {
            best = count;
            best_distance = p - from;
          }
          if (count == limit) break;
          std::int64_t const next = prev[from & (WINDOW - 1)];
          // Links must lead to strictly older positions, which ensures that the walk ends.
          if (next < 0 || next >= candidate || steps > MAX_STEPS) break;
          ++steps;
          if (p - static_cast<std::size_t>(next) > WINDOW) break;
          candidate = next;
        }
      }
    }
    if (best >= MIN_MATCH) {
      write_match(bits, best, best_distance);
      // Positions inside the match are recorded as well, so later text can match from the middle
      // of it.
      for (std::size_t q = p; q < p + best; ++q) {
        if (len - q >= MIN_MATCH) insert(q);
      }
      p += best;
    } else {
      write_literal_length(bits, byte(p));
      if (len - p >= MIN_MATCH) insert(p);
      ++p;
    }
  }
  write_literal_length(bits, 256);
  return bits.finish();
}

ZipEntry make_entry(std::string name, std::string_view data) {
  ZipEntry entry;
  entry.name = std::move(name);
  entry.crc32 = crc32(data);
  entry.size = data.size();
  std::string packed = deflate(data);
  // Packed data is used only when strictly smaller. An empty member would grow to two bytes and is
  // stored with method 0.
  if (packed.size() < data.size()) {
    entry.method = 8;
    entry.data = std::move(packed);
  } else {
    entry.method = 0;
    entry.data = std::string(data);
  }
  return entry;
}

// The name counts twice, as it stands in both headers: 1000 bytes named manifest.json take 1000 +
// 26 + 76 = 1102. This must match what zip_archive writes, since write_bundle budgets with it.
std::uint64_t archive_size(ZipEntry const& entry) {
  return entry.data.size() + 2 * entry.name.size() + LOCAL_HEADER + CENTRAL_HEADER;
}

std::string zip_archive(std::span<ZipEntry const> entries, ZipTime time) {
  DosStamp const stamp = dos_stamp(time);
  std::uint64_t total = END_RECORD;
  for (ZipEntry const& entry : entries) total += archive_size(entry);
  std::string out;
  out.reserve(static_cast<std::size_t>(total));

  std::vector<std::uint64_t> offsets;
  offsets.reserve(entries.size());
  // From "version needed" to the extra field's length, both headers agree.
  auto shared_fields = [&](ZipEntry const& entry) {
    // These fields make 26 bytes. The signature brings the local header to 30, and the central
    // one's further fields bring it to 46.
    put16(out, VERSION_NEEDED);
    put16(out, UTF8_NAMES);
    put16(out, entry.method);
    put16(out, stamp.time);
    put16(out, stamp.date);
    put32(out, entry.crc32);
    put32(out, entry.data.size());
    put32(out, entry.size);
    put16(out, static_cast<std::uint32_t>(entry.name.size()));
    put16(out, 0);  // extra field
  };
  for (ZipEntry const& entry : entries) {
    // Taken before the header is written, because the directory must point at the local header's
    // first byte.
    offsets.push_back(out.size());
    put32(out, 0x04034B50U);
    shared_fields(entry);
    out += entry.name;
    out += entry.data;
  }
  std::uint64_t const directory = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ZipEntry const& entry = entries[i];
    put32(out, 0x02014B50U);
    put16(out, MADE_BY_UNIX);
    shared_fields(entry);
    put16(out, 0);  // comment
    put16(out, 0);  // disk number start
    put16(out, 0);  // internal attributes
    put32(out, REGULAR_FILE_0644);
    put32(out, offsets[i]);
    out += entry.name;
  }
  std::uint64_t const directory_size = out.size() - directory;
  put32(out, 0x06054B50U);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice, for this disk and for the whole archive, which are the same here.
  put16(out, static_cast<std::uint32_t>(entries.size() & 0xFFFF));
  put16(out, static_cast<std::uint32_t>(entries.size() & 0xFFFF));
  put32(out, directory_size);
  put32(out, directory);
  put16(out, 0);
  return out;
}

}  // namespace bundle
