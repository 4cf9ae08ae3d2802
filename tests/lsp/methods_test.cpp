#include "lsp/methods.h"

#include <gtest/gtest.h>

#include <set>

#include "lsp/jsonrpc.h"

namespace {

using lsp::Method;
using lsp::traits_of;

TEST(MethodTable, finds_every_row_by_its_name_and_nothing_else) {
  std::set<std::string_view> names;
  for (lsp::MethodTraits const& traits : lsp::method_table()) {
    if (traits.id == Method::other) continue;
    EXPECT_TRUE(names.insert(traits.name).second) << traits.name;
    EXPECT_EQ(traits_of(traits.name).id, traits.id) << traits.name;
    EXPECT_EQ(&traits_of(traits.id), &traits) << traits.name;
  }
  for (std::string_view name : {"", "textDocument/Completion", "textDocument/completion ", "textDocument/references/x"})
    EXPECT_EQ(traits_of(name).id, Method::other) << name;
}

TEST(MethodTable, reads_the_method_of_a_message) {
  EXPECT_EQ(lsp::traits_of_message(lsp::make_request(1, "textDocument/hover", nullptr)).id, Method::hover);
  EXPECT_EQ(lsp::traits_of_message(lsp::json{{"method", 3}}).id, Method::other);
  EXPECT_EQ(lsp::traits_of_message(lsp::json::array()).id, Method::other);
}

TEST(MethodTable, binds_each_kept_kind_to_one_method) {
  for (auto kind :
       {lsp::KeptKind::completion, lsp::KeptKind::signature_help, lsp::KeptKind::hover, lsp::KeptKind::definition,
        lsp::KeptKind::declaration, lsp::KeptKind::type_definition, lsp::KeptKind::implementation}) {
    lsp::MethodTraits const& traits = traits_of(kind);
    EXPECT_EQ(traits.kept, kind) << traits.name;
    EXPECT_FALSE(traits.kept_name.empty()) << traits.name;
    EXPECT_TRUE(traits.answer_budget.has_value()) << traits.name;
  }
}

TEST(MethodTable, keeps_the_health_line_in_its_order) {
  std::vector<std::string_view> shown;
  for (lsp::MethodTraits const& traits : lsp::method_table())
    if (traits.health_line) shown.push_back(traits.name);
  EXPECT_EQ(shown, (std::vector<std::string_view>{"textDocument/completion", "textDocument/hover",
                                                  "textDocument/definition"}));
}

TEST(MethodTable, names_each_provider_once_with_the_editor_capability_that_registers_it) {
  std::set<std::string_view> providers;
  for (lsp::MethodTraits const& traits : lsp::method_table()) {
    EXPECT_EQ(traits.provider.empty(), traits.client_capability.empty()) << traits.name;
    if (traits.provider.empty()) continue;
    EXPECT_TRUE(traits.provider.ends_with("Provider")) << traits.name;
    EXPECT_TRUE(traits.name.starts_with("textDocument/")) << traits.name;
    EXPECT_TRUE(providers.insert(traits.provider).second) << traits.provider;
  }
  EXPECT_TRUE(providers.contains("typeHierarchyProvider"));
}

}  // namespace
