// Relocation and eager import binding, the export lookup and the walk over
// an image's bindings. Every table is read from the image in memory and
// every read and write is tested against the image's reservation or its
// writable segments first.
#include "runner/image/loader.h"
#include "runner/image/text.h"

namespace runner {

namespace {

constexpr char const* OUTSIDE = "a relocation writes outside the image's writable segments (SPEC 12.2)";
constexpr char const* TWICE = "a compact relocation goes back over addresses already relocated";

bool writable(WritableRange const* ranges, int count, uint64_t offset) {
  for (int i = 0; i < count; ++i)
    if (offset >= ranges[i].start && offset <= ranges[i].end && ranges[i].end - offset >= 8) return true;
  return false;
}

// A symbol's name is looked up only for imports: a large image has many
// thousands of relocations against its own definitions, whose value is
// their address, and finding each name's end cost a start milliseconds.
struct Symbol {
  uint8_t const* entry;  // null for index 0 or one beyond the table
  char const* name;      // "" when the name is beyond the string table or not looked up
};

char const* name_at(MappedImage const* image, uint64_t offset) {
  char const* name = name_in(image->strings, image->strings_size, offset);
  return name != nullptr ? name : "";
}

bool is_import(uint8_t const* entry) { return entry != nullptr && load16(entry + 6) == SHN_UNDEF; }

Symbol symbol_of(MappedImage const* image, uint64_t index) {
  if (index == 0 || index >= image->symbol_count) return {nullptr, ""};
  uint8_t const* entry = image->symbols + SYM_SIZE * index;
  return {entry, is_import(entry) ? name_at(image, load32(entry)) : ""};
}

bool is_import(Symbol const& s) { return is_import(s.entry); }

// The value of an import as binding computes it, or 0 with found false.
uint64_t resolve_import(MappedImage const* image, LoaderHost const* host, char const* name, bool* found) {
  *found = true;
  if (host->resolve != nullptr)
    if (uint64_t value = host->resolve(name, host->context)) return value;
  for (uint64_t i = 0; i < image->needed_count; ++i)
    if (uint64_t value = image_export(image->needed[i], name)) return value;
  *found = false;
  return 0;
}

// S for a relocation's symbol: 0 for index 0, the definition for a defined
// symbol, the binding for an import. -1 after a refusal.
int symbol_value(MappedImage const* image, LoaderHost const* host, Symbol const& s, uint64_t* value, char* message) {
  *value = 0;
  if (s.entry == nullptr) return 0;
  uint16_t section = load16(s.entry + 6);
  uint64_t st_value = load64(s.entry + 8);
  if (section != SHN_UNDEF) {
    *value = section == SHN_ABS ? st_value : image_base(image) + st_value;
    return 0;
  }
  bool found = false;
  *value = resolve_import(image, host, s.name, &found);
  if (found || (s.entry[4] >> 4) == STB_WEAK) return 0;
  text_compose(message, LOADER_MESSAGE, "the image imports '", s.name,
               "', which neither the implementation nor an image it needs provides");
  return -1;
}

int apply_table(MappedImage* image, ElfImage const& view, LoaderHost const* host, WritableRange const* ranges,
                int range_count, int mode, uint64_t table, uint64_t length, char* message) {
  if (table == UINT64_MAX || length < RELA_SIZE) return 0;
  if (!in_image(image, table, length)) {
    text_compose(message, LOADER_MESSAGE, "relocations beyond the file", nullptr, nullptr);
    return -1;
  }
  uint64_t base = image_base(image);
  for (uint64_t i = 0; i < length / RELA_SIZE; ++i) {
    uint8_t const* entry = image->base + table + RELA_SIZE * i;
    uint64_t offset = load64(entry);
    uint64_t info = load64(entry + 8);
    uint64_t addend = load64(entry + 16);
    auto type = static_cast<uint32_t>(info);
    uint64_t index = info >> 32;
    if (type == 0) continue;
    if (!writable(ranges, range_count, offset)) {
      text_compose(message, LOADER_MESSAGE, OUTSIDE, nullptr, nullptr);
      return -1;
    }
    if (mode != RELOCATE_PLAIN && !relocation_needs_symbol(view, type)) continue;
    if (index != 0 && index >= image->symbol_count) {
      text_compose(message, LOADER_MESSAGE, "a relocation names a symbol beyond the image's symbol table", nullptr,
                   nullptr);
      return -1;
    }
    Symbol s = symbol_of(image, index);
    if (mode == RELOCATE_SNAPSHOT && !is_import(s)) continue;
    uint64_t value = 0;
    bool relative = false, with_addend = true;
    if (image->x86_64) {
      if (type == 8)
        relative = true;
      else if (type == 6 || type == 7)
        with_addend = false;
      else if (type != 1)
        type = UINT32_MAX;
    } else {
      if (type == 1027)
        relative = true;
      else if (type != 257 && type != 1025 && type != 1026)
        type = UINT32_MAX;
    }
    if (type == UINT32_MAX) {
      text_compose(message, LOADER_MESSAGE, "a relocation type the format does not allow (SPEC 12.2)", nullptr,
                   nullptr);
      return -1;
    }
    if (relative) {
      value = base + addend;
    } else {
      if (symbol_value(image, host, s, &value, message) != 0) return -1;
      if (with_addend) value += addend;
    }
    store64(image->base + offset, value);
  }
  return 0;
}

int apply_relr(MappedImage* image, WritableRange const* ranges, int range_count, char* message) {
  if (image->relr == UINT64_MAX || image->relr_size < 8) return 0;
  if (!in_image(image, image->relr, image->relr_size)) {
    text_compose(message, LOADER_MESSAGE, "relocations beyond the file", nullptr, nullptr);
    return -1;
  }
  uint64_t base = image_base(image);
  uint64_t where = 0;
  // The table names addresses in ascending order; one at or below the last
  // relocated would add the base to a word a second time.
  uint64_t next = 0;
  auto relocate = [&](uint64_t offset) {
    if (offset < next) return TWICE;
    if (!writable(ranges, range_count, offset)) return OUTSIDE;
    store64(image->base + offset, load64(image->base + offset) + base);
    next = offset + 8;
    return static_cast<char const*>(nullptr);
  };
  for (uint64_t i = 0; i < image->relr_size / 8; ++i) {
    uint64_t word = load64(image->base + image->relr + 8 * i);
    if ((word & 1) == 0) {
      if (char const* refusal = relocate(word)) {
        text_compose(message, LOADER_MESSAGE, refusal, nullptr, nullptr);
        return -1;
      }
      where = word + 8;
      continue;
    }
    for (int k = 1; k < 64; ++k) {
      if (((word >> k) & 1) == 0) continue;
      uint64_t offset = where + 8 * static_cast<uint64_t>(k - 1);
      char const* refusal = offset < where ? OUTSIDE : relocate(offset);
      if (refusal != nullptr) {
        text_compose(message, LOADER_MESSAGE, refusal, nullptr, nullptr);
        return -1;
      }
    }
    // Past the end of the address space, what a bitmap names lies outside.
    where = where > UINT64_MAX - 63 * 8 ? UINT64_MAX : where + 63 * 8;
  }
  return 0;
}

// A candidate of the export lookup: defined, not local, named, non-zero.
uint64_t candidate(MappedImage const* image, uint64_t index, char const* name) {
  if (index == 0 || index >= image->symbol_count) return 0;
  uint8_t const* entry = image->symbols + SYM_SIZE * index;
  uint16_t section = load16(entry + 6);
  uint64_t name_offset = load32(entry);
  if (section == SHN_UNDEF || (entry[4] >> 4) == STB_LOCAL || name_offset == 0) return 0;
  if (!text_equal(name_at(image, name_offset), name)) return 0;
  uint64_t value = load64(entry + 8);
  if (value == 0 && section != SHN_ABS) return 0;
  return section == SHN_ABS ? value : image_base(image) + value;
}

// The words of a hash table, bounded by the image's reservation.
bool word_at(MappedImage const* image, uint8_t const* table, uint64_t index, uint32_t* out) {
  uint64_t offset = static_cast<uint64_t>(table - image->base);
  if (index > (UINT64_MAX - offset) / 4 || !in_image(image, offset + 4 * index, 4)) return false;
  *out = load32(table + 4 * index);
  return true;
}

}  // namespace

int relocate_image(MappedImage* image, ElfImage const& view, LoaderHost const* host, WritableRange const* ranges,
                   int range_count, int mode, char* message) {
  if (apply_table(image, view, host, ranges, range_count, mode, image->rela, image->rela_size, message) != 0) return -1;
  if (apply_table(image, view, host, ranges, range_count, mode, image->plt, image->plt_size, message) != 0) return -1;
  if (mode == RELOCATE_PLAIN && apply_relr(image, ranges, range_count, message) != 0) return -1;
  return 0;
}

uint64_t image_export(MappedImage const* image, char const* name) {
  if (image->symbols == nullptr) return 0;
  if (image->gnu_hash != nullptr) {
    uint32_t buckets = 0, symoffset = 0, bloom = 0;
    if (!word_at(image, image->gnu_hash, 0, &buckets) || !word_at(image, image->gnu_hash, 1, &symoffset) ||
        !word_at(image, image->gnu_hash, 2, &bloom) || buckets == 0)
      return 0;
    uint32_t h = 5381;
    for (char const* p = name; *p != 0; ++p) h = h * 33 + static_cast<uint8_t>(*p);
    uint64_t bucket_word = 4 + 2 * uint64_t{bloom} + h % buckets;
    uint32_t index = 0;
    if (!word_at(image, image->gnu_hash, bucket_word, &index) || index == 0 || index < symoffset) return 0;
    uint64_t chains = 4 + 2 * uint64_t{bloom} + buckets;
    for (uint64_t i = index; i < image->symbol_count; ++i) {
      uint32_t chain = 0;
      if (!word_at(image, image->gnu_hash, chains + (i - symoffset), &chain)) return 0;
      if ((chain | 1) == (h | 1))
        if (uint64_t value = candidate(image, i, name)) return value;
      if (chain & 1) break;
    }
    return 0;
  }
  if (image->hash != nullptr) {
    uint32_t buckets = 0, chains = 0;
    if (!word_at(image, image->hash, 0, &buckets) || !word_at(image, image->hash, 1, &chains) || buckets == 0) return 0;
    uint32_t h = 0;
    for (char const* p = name; *p != 0; ++p) {
      h = (h << 4) + static_cast<uint8_t>(*p);
      uint32_t top = h & 0xf0000000;
      if (top != 0) h ^= top >> 24;
      h &= ~top;
    }
    uint32_t index = 0;
    if (!word_at(image, image->hash, 2 + h % buckets, &index)) return 0;
    // A chain can be no longer than the table: a loop in a damaged one ends.
    for (uint64_t steps = 0; index != 0 && steps < chains; ++steps) {
      if (uint64_t value = candidate(image, index, name)) return value;
      if (!word_at(image, image->hash, 2 + uint64_t{buckets} + index, &index)) return 0;
    }
  }
  return 0;
}

int each_binding(MappedImage const* image, BindingVisit fn, void* argument) {
  uint64_t const tables[2][2] = {{image->rela, image->rela_size}, {image->plt, image->plt_size}};
  for (auto const& table : tables) {
    if (table[0] == UINT64_MAX || table[1] < RELA_SIZE || !in_image(image, table[0], table[1])) continue;
    for (uint64_t i = 0; i < table[1] / RELA_SIZE; ++i) {
      uint8_t const* entry = image->base + table[0] + RELA_SIZE * i;
      uint64_t info = load64(entry + 8);
      auto type = static_cast<uint32_t>(info);
      Symbol s = symbol_of(image, info >> 32);
      if (!is_import(s)) continue;
      bool found = false;
      uint64_t value = resolve_import(image, image->host, s.name, &found);
      bool no_addend = image->x86_64 && (type == 6 || type == 7);
      if (!no_addend) value += load64(entry + 16);
      if (int result = fn(image_base(image) + load64(entry), value, s.name, argument)) return result;
    }
  }
  return 0;
}

}  // namespace runner
