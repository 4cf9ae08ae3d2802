// Whether a small edit can leave a source's scan as it was, judged from the
// edit and the line it lands on, without scanning the whole text again.
//
// The answer is conservative: true only for an edit that replaces identifier
// characters and blanks by identifier characters and blanks, on a line that
// holds no module, import or export keyword (before or after the edit), no
// preprocessor mark or digraph and no raw literal, that is no splice, and on
// which no declaration or import of the scan stands; the edit does not border
// a quote, a backslash or a mark that could join it into a comment delimiter
// or bracket. Such an edit cannot make or unmake a token the scanner reads,
// change where a comment or literal ends, or move a position the scan holds.
// The module-name rewrite for clangd reads only lines with those keywords, so
// it too is unchanged. Pure; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "project/scan.h"

namespace project {

struct LineEdit {
  std::size_t offset = 0;    // where the edit begins in the text after it
  std::int32_t line = -1;    // its line (as positions count them); negative when unknown
  std::string_view removed;  // the bytes it replaced
  std::size_t inserted = 0;  // how many bytes it put at `offset`
};

bool edit_keeps_scan(std::string_view after, LineEdit const& edit, ScanResult const& before);

}  // namespace project
