// The file clangd names in the report its signal handler prints before it
// dies ("Signalled during AST worker action: Build AST", then an indented
// "Filename: /w/a.cpp"). Fed every standard-error line of one clangd, on the
// thread that reads them; not shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine::clangd {

class SignalReport {
 public:
  // The file, once per report, from the line that names it.
  std::optional<std::string> read(std::string_view line);

 private:
  bool in_report_ = false;
  bool named_ = false;
};

}  // namespace engine::clangd
