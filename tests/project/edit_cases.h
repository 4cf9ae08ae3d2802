// Sources and small edits for the tests that check a keystroke's shortcut
// against reading the whole text again: every one-byte insertion of an
// identifier byte or a blank, and every removal or replacement of one byte,
// at every offset of sources with the constructs whose reading hangs on a
// neighbouring byte (module lines, literals, comments, digraphs, splices,
// attributes, a byte-order mark).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace edit_cases {

inline std::vector<std::string> sources() {
  return {
      "module;\n#include <x.h>\nexport module a.b:p;\nimport std;\nexport import :q;\nint f(int v) { return v + 1; }\n",
      "\xEF\xBB\xBFimport\n  c\n  ;\nint x = 1'0; char y = 'a'; auto s = u8\"t\\\"u\";\nauto r = R\"d(import z;)d\";\n",
      "/* import w; */ int a;\n// import v;\nint b /x* c */;\n#define M \\\n  importx\nint d = 0 %: 1;\n",
      "export module m [[\n  deprecated\n]];\nint e() { return 2; } // tail\nexport int g;\nimport q.\nr;\n",
      "int h;\nimport std\nint i = 3;\n",
      "import c // ;\n;\nimport d\n\n  ;\nint j = 4;\nimport e [[a]];\nint k;\n",
      "int plain(int a, int b) {\n  int total = a * b;\n  return total - a;\n}\n",
  };
}

struct Edit {
  std::string after;
  std::size_t offset = 0;
  std::int32_t line = 0;
  std::string removed;
  std::size_t inserted = 0;
};

template <typename F>
void for_each_edit(std::string const& text, F&& f) {
  static constexpr std::string_view bytes[] = {"x", "R", "8", " ", "\xC3\xA9", "_"};
  for (std::size_t at = 0; at <= text.size(); ++at) {
    auto line = static_cast<std::int32_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
    auto edit = [&](std::size_t removed, std::string_view with) {
      if (at + removed > text.size()) return;
      Edit e{text, at, line, text.substr(at, removed), with.size()};
      if (e.removed.find('\n') != std::string::npos) return;
      e.after.replace(at, removed, with);
      f(e);
    };
    for (std::string_view b : bytes) {
      edit(0, b);
      edit(1, b);
    }
    edit(1, "");
    edit(2, "");
  }
}

}  // namespace edit_cases
