// Bounded lines of a child's standard error.
#include "lsp/errorlines.h"

#include <format>

#include "base/text.h"

namespace lsp {

void ErrorLines::feed(std::string_view bytes, std::function<void(std::string)> const& deliver) {
  while (!bytes.empty()) {
    std::size_t newline = bytes.find('\n');
    take_(bytes.substr(0, newline));
    if (newline == std::string_view::npos) return;
    deliver(end_line_(true));
    bytes.remove_prefix(newline + 1);
  }
}

std::optional<std::string> ErrorLines::finish() {
  if (length_ == 0) return std::nullopt;
  return end_line_(false);
}

std::optional<std::uint64_t> ErrorLines::notice_due(Clock::time_point now) {
  if (length_ <= bound_ + 1) return std::nullopt;
  if (told_ && now - *told_ < NOTICE_PERIOD) return std::nullopt;
  told_ = now;
  return length_;
}

void ErrorLines::take_(std::string_view piece) {
  if (piece.empty()) return;
  length_ += piece.size();
  ends_in_return_ = piece.back() == '\r';
  if (head_.size() <= bound_) head_.append(piece.substr(0, bound_ + 1 - head_.size()));
}

std::string ErrorLines::end_line_(bool strip_return) {
  std::uint64_t length = length_;
  if (strip_return && ends_in_return_) --length;
  std::string line;
  if (length <= bound_) {
    // The whole line is at hand.
    head_.resize(static_cast<std::size_t>(length));
    line = std::move(head_);
  } else {
    line = std::format("{} [cut: the line has {} bytes]",
                       base::whole_characters(std::string_view(head_).substr(0, bound_)), length);
  }
  head_ = std::string();
  length_ = 0;
  ends_in_return_ = false;
  return line;
}

}  // namespace lsp
