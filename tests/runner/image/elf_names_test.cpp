// A dynamic string table's name compared in place: equal only to the whole
// name that ends inside the table.
#include "runner/image/elf.h"

#include <gtest/gtest.h>

namespace {

TEST(DynamicNames, a_name_is_equal_only_when_whole_and_ended_inside_the_table) {
  // "qv\0qvrun\0tail" with no end after "tail".
  static constexpr char TABLE[] = {'q', 'v', 0, 'q', 'v', 'r', 'u', 'n', 0, 't', 'a', 'i', 'l'};
  struct Case {
    uint64_t offset;
    char const* name;
    bool equal;
  } const cases[] = {
      {0, "qv", true},   {3, "qvrun", true}, {0, "q", false},      {0, "qvrun", false},
      {5, "run", true},  {2, "", true},      {9, "tail", false},   {13, "", false},
      {1000, "", false}, {3, "qvru", false}, {3, "qvrunx", false},
  };
  for (Case const& c : cases)
    EXPECT_EQ(runner::dynamic_name_is(TABLE, sizeof TABLE, c.offset, c.name), c.equal)
        << "offset " << c.offset << ", name '" << c.name << "'";
}

}  // namespace
