// The issues the clangd engine shows in its status: what is wrong or
// withheld now (clangd paused, a module that fails, a file set aside), each
// under a code the editor and the tests know it by.
//
// It owns the list in the order the issues came, and keeps one issue of a
// code unless told to keep several (one per file). It calls nothing: the
// engine decides when an issue comes and goes and tells the host the status
// changed. Session thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace engine::clangd {

class StatusIssues {
 public:
  // Kept unless an issue of its code is there already.
  void add(Issue issue) {
    if (!has(issue.code)) list_.push_back(std::move(issue));
  }
  // In place of any issue of its code, as the newest.
  void replace(Issue issue) {
    remove(issue.code);
    list_.push_back(std::move(issue));
  }
  // Beside any of its code: for issues shown once per file.
  void append(Issue issue) { list_.push_back(std::move(issue)); }

  void remove(std::string_view code) {
    std::erase_if(list_, [&](Issue const& issue) { return issue.code == code; });
  }
  // How many went.
  template <typename Pred>
  std::size_t remove_if(Pred&& pred) {
    return std::erase_if(list_, std::forward<Pred>(pred));
  }

  bool has(std::string_view code) const {
    return std::ranges::any_of(list_, [&](Issue const& issue) { return issue.code == code; });
  }
  template <typename Pred>
  bool any_of(Pred&& pred) const {
    return std::ranges::any_of(list_, std::forward<Pred>(pred));
  }

  std::vector<Issue> const& all() const { return list_; }

 private:
  std::vector<Issue> list_;
};

}  // namespace engine::clangd
