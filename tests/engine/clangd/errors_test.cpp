// What clangd's error replies become for the workspace.
#include "engine/clangd/errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace engine::clangd {
namespace {

TEST(ClangdErrors, only_a_well_formed_error_is_passed_on) {
  struct Case {
    json error;
    bool well_formed;
  };
  // A well-formed error has an integer code that fits in 32 signed bits and a string message,
  // which may be empty; data is optional. The limits are tried at the edge: -2147483648 passes,
  // 2147483648 does not, and neither does 1.5.
  std::vector<Case> const cases = {
      {{{"code", -32801}, {"message", "content modified"}}, true},
      {{{"code", 1}, {"message", ""}, {"data", {1, 2}}}, true},
      {{{"code", -2147483648LL}, {"message", "x"}}, true},
      {{{"code", "bad"}, {"message", nullptr}}, false},
      {{{"code", 1}, {"message", nullptr}}, false},
      {{{"code", 1.5}, {"message", "x"}}, false},
      {{{"code", 2147483648LL}, {"message", "x"}}, false},
      {{{"message", "x"}}, false},
      {"text", false},
      {nullptr, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.error.dump());
    EXPECT_EQ(is_well_formed_error(c.error), c.well_formed);
    Answer answer = answer_for_error(c.error, "textDocument/references");
    EXPECT_EQ(answer.kind, Answer::Kind::error);
    if (c.well_formed) {
      // The whole object is compared, so an optional data member has to come through too.
      EXPECT_EQ(answer.payload, c.error);
    } else {
      // The extra parentheses keep the commas inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(answer.payload, (json{{"code", -32603}, {"message", "clangd answered with a malformed error"}}));
      // A question asked while typing goes on to the next engine instead.
      EXPECT_EQ(answer_for_error(c.error, "textDocument/hover").kind, Answer::Kind::declined);
    }
  }
}

}  // namespace
}  // namespace engine::clangd
