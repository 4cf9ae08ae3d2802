// The action of a command that is not available in this build: it
// says so on standard error and exits with 2, so that scripts can tell it
// from a parse error (1) and from a negative answer.
#pragma once

#include <format>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "zuvolibs/cmdline/cmdline.h"
#include "zuvolibs/os/stdio.h"

namespace cli {

inline auto unavailable_action(std::string_view command, bool& handled, int& code) {
  return [name = std::string(command), &handled, &code](const cmdline::detail::ParsedArgs&) {
    handled = true;
    (void)os::stdio::write_error(
        std::format("{}: this command is not available in this build\n", name));
    code = EXIT_UNABLE;
  };
}

} // namespace cli
