// A ZIP archive built in memory, its entries stored as they are.
//
// The bundle is small (a report, a few JSON files and logs under a cap of
// tens of MiB), so the archive is assembled whole and written in one go.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bundle {

std::uint32_t crc32(std::string_view bytes);

class ZipWriter {
 public:
  // Names use "/" and are stored as UTF-8.
  void add(std::string_view name, std::string_view bytes);
  // The whole archive; the writer may be used again afterwards.
  std::string finish() const;
  std::uint64_t size_so_far() const { return data_.size(); }

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
  };
  std::string data_;
  std::vector<Entry> entries_;
};

}  // namespace bundle
