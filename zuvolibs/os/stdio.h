// Byte-level access to this program's three standard streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zuvolibs/os/error.h"

namespace os::stdio {

// At most n bytes in one read; the empty text is the end of input.
std::expected<std::string, os::error> read_input(std::uint64_t n);
// As read_input, but no value when nothing came within the time, so that a
// reading thread can look whether its owner is going. Where the runtime
// cannot wait with a time limit, the read waits as read_input does.
std::expected<std::optional<std::string>, os::error> read_input_for(std::uint64_t n, std::chrono::milliseconds within);

std::expected<void, os::error> write_output(std::string_view bytes);
// Writes what standard output takes within the time: the bytes written,
// 0 when none could be (a reader that does not read); a writer that must
// end while its reader stalls looks between slices whether to stop.
std::expected<std::size_t, os::error> write_output_for(std::string_view bytes, std::chrono::milliseconds within);
std::expected<void, os::error> write_error(std::string_view bytes);

// The first failure of write_output in this process, if any. Output is often
// written by code that has nowhere to report a failure (help pages, for one),
// so the program entry asks here before it exits successfully.
std::optional<os::error> output_failure();

namespace detail {

// One read of at most n bytes from any runtime stream. The end of the
// stream and a closed other end are both the empty text; other failures
// carry `what`.
std::expected<std::string, os::error> read_once(std::uint64_t stream, std::uint64_t n, std::string_view what);
// As read_once, but no value when nothing came within the time; where the
// runtime cannot wait with a time limit, the read waits as read_once does.
std::expected<std::optional<std::string>, os::error> read_once_for(std::uint64_t stream, std::uint64_t n,
                                                                   std::chrono::milliseconds within,
                                                                   std::string_view what);

}  // namespace detail

}  // namespace os::stdio
