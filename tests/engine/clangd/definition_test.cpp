/*
 * Checks how a function's definition is found from source text. A name is judged as declared or
 * defined by what follows it, a declaration is read together with its scope and normalized
 * parameters, and the candidates found in a unit are compared with it. The last test puts a
 * module's units in the order to search, first by path and then by what their text defines.
 * Offsets differ between the calls: declaration_kind gets the one just past the name,
 * declared_function_at the one where the name starts.
 */
#include "engine/clangd/definition.h"

#include <gtest/gtest.h>

#include <map>

namespace engine::clangd {
namespace {

// Gives the offset just past the first occurrence of the word, such as 7 for add in "int add(int
// a, int b);". The word must occur, since npos plus a length wraps to a small offset.
std::size_t at(std::string_view text, std::string_view word) { return text.find(word) + word.size(); }

TEST(LexicalFinder, declaration_or_definition) {
  // A semicolon after the parameter list makes a declaration; a body, constructor initializers or
  // = delete make a definition. The if condition and the text that ends early stay undecided.
  // Semicolons in comments and braces in strings must not count. The name ::Widget keeps its
  // colons so that the search lands on the constructor, not on the class name before it.
  struct Case {
    std::string_view text, name;
    DeclarationKind kind;
  } const cases[] = {
      {"int add(int a, int b);", "add", DeclarationKind::declaration},
      {"auto f() -> int;", "f", DeclarationKind::declaration},
      {"void f() noexcept(true);", "f", DeclarationKind::declaration},
      {"int add(int a, int b) {", "add", DeclarationKind::definition},
      {"Widget::Widget() : size(0) {}", "::Widget", DeclarationKind::definition},
      {"void f() = delete;", "f", DeclarationKind::definition},
      {"if (add(1, 2)) {", "add", DeclarationKind::undecided},
      {"int f", "f", DeclarationKind::undecided},
      {"int f(/* ; */ int x // ;\n) { \"}\" }", "f", DeclarationKind::definition},
  };
  for (auto const& c : cases) EXPECT_EQ(declaration_kind(c.text, at(c.text, c.name)), c.kind) << c.text;
}

TEST(LexicalFinder, declared_function_and_its_scope) {
  // The module is called math but no namespace is, so the scope must come out empty.
  std::string_view const plain = "export module math;\nexport int add(int a, int b);\n";
  auto f = declared_function_at(plain, plain.find("add"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "add");
  EXPECT_TRUE(f->scope.empty());
  EXPECT_EQ(f->parameters, (std::vector<std::string>{"int", "int"}));

  // The scope lists the named blocks still open at add, outermost first. Unnamed namespaces add
  // nothing, closed blocks such as m drop out, and the brace inside the continued #define must not
  // count as open.
  struct Case {
    std::string_view text;
    std::vector<std::string> scope;
  } const cases[] = {
      {"export namespace math { int add(int a, int b); }", {"math"}},
      {"namespace a::b { int add(int a, int b); }", {"a", "b"}},
      {"export inline namespace stable { int add(int a, int b); }", {"stable"}},
      {"namespace { int add(int a, int b); }", {}},
      {"namespace m { } int add(int a, int b);", {}},
      {"template <typename T> class Box : public Base<T> { int add(int a, int b); };", {"Box"}},
      {"namespace n { enum class Mode { x }; class [[nodiscard]] Box { }; int add(int a, int b); }", {"n"}},
      {"#define F(x) \\\n  { x\nint add(int a, int b);", {}},
  };
  for (auto const& c : cases) {
    auto d = declared_function_at(c.text, c.text.find("add"));
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->scope, c.scope) << c.text;
  }
  // A function with a body is not taken as a declaration, nor is a name without a parameter list.
  // Offset 4 is where add starts in both texts.
  EXPECT_FALSE(declared_function_at("int add(int a) {}", 4));
  EXPECT_FALSE(declared_function_at("int add;", 4));
}

TEST(LexicalFinder, parameters_in_normal_form) {
  // Names and defaults go and spacing becomes uniform, so that parameters compare as strings.
  // Commas inside brackets do not split. A trailing identifier is taken for the name, so an
  // unnamed const T shrinks to const, while the names inside the function pointer and the array
  // stay.
  struct Case {
    std::string_view list;
    std::vector<std::string> parameters;
  } const cases[] = {
      {"const std::string & name", {"const std::string&"}},
      {"int *p", {"int*"}},
      {"unsigned long", {"unsigned long"}},
      {"std::vector<int> const& v = {}", {"std::vector<int> const&"}},
      {"Map<K,V> m", {"Map<K, V>"}},
      {"void (*cb)(int)", {"void (*cb) (int)"}},
      {"int x[10]", {"int x [10]"}},
      {"const T", {"const"}},
      {"void", {}},
      {"  ", {}},
      {"int,", {"int", ""}},
      {"int a = (1, 2), int b", {"int", "int"}},
      {"std::size_t", {"std::size_t"}},
  };
  for (auto const& c : cases) EXPECT_EQ(normalize_parameters(c.list), c.parameters) << c.list;
}

TEST(LexicalFinder, definitions_match_their_declaration) {
  std::string_view const interface = "export module math;\nexport namespace math {\nint add(int a, int b);\n}\n";
  auto declared = declared_function_at(interface, interface.find("add"));
  ASSERT_TRUE(declared);
  std::string_view const unit =
      "module math;\n"
      "// int math::add(int a, int b) { in a comment\n"
      "const char* s = \"int math::add(int a,int b) {\";\n"
      "long math::add(long a, long b) { return a + b; }\n"
      "int math::add(int a,int b) {\n  return a + b;\n}\n";
  // The mentions in the comment and the string are skipped, which leaves the long and the int
  // overload in text order.
  auto found = function_definitions(unit, "add");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_FALSE(same_function(*declared, found[0]));  // add(long, long)
  EXPECT_TRUE(same_function(*declared, found[1]));
  EXPECT_EQ(found[1].qualified_name, "math::add");
  // Positions count from zero and the end is exclusive: "int math::" takes ten characters on the
  // fifth line, so add spans 10 to 13.
  EXPECT_EQ(found[1].start_position, (base::Position{4, 10}));
  EXPECT_EQ(found[1].end_position, (base::Position{4, 13}));
  EXPECT_EQ(unit.substr(found[1].begin, found[1].end - found[1].begin), "add");

  // The definition sits one namespace deeper than the declared math::add and names its parameters
  // differently, yet it must still match.
  std::string_view const nested = "namespace app { namespace math { int add(int x, int y) { return 0; } } }";
  auto inner = function_definitions(nested, "add");
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].qualified_name, "app::math::add");
  EXPECT_TRUE(same_function(*declared, inner[0]));

  EXPECT_TRUE(function_definitions("Widget::~Widget() {}", "Widget").empty());
  EXPECT_EQ(function_definitions("Widget::~Widget() {}", "~Widget").size(), 1u);
  // The Box<T> qualifier does not reach the qualified name, which is left as plain size.
  EXPECT_EQ(function_definitions("std::size_t Box<T>::size() const { }", "size")[0].qualified_name, "size");
  std::string_view const raw = "auto s = R\"x(int add(int a, int b) { )x\";\n";
  EXPECT_TRUE(function_definitions(raw, "add").empty());

  // The declaration's parameter normalizes to const but the definition's keeps its T, so the pair
  // does not match.
  auto const t = declared_function_at("void f(const T);", 5);
  ASSERT_TRUE(t);
  EXPECT_FALSE(same_function(*t, function_definitions("void f(const T value) {}", "f")[0]));
}

TEST(LexicalFinder, unit_order) {
  // The unit flagged true goes last even though it lies in the interface's directory.
  std::vector<UnitOfModule> const units = {
      {"src/math-part.cppm", true}, {"lib/other.cpp", false}, {"src/math.cpp", false}};
  EXPECT_EQ(units_to_search("src/math.cppm", units, 4),
            (std::vector<std::string>{"src/math.cpp", "lib/other.cpp", "src/math-part.cppm"}));
  EXPECT_EQ(units_to_search("src/math.cppm", units, 1), std::vector<std::string>{"src/math.cpp"});

  std::vector<UnitOfModule> six;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> texts;
  for (std::string name : {"f", "e", "d", "c", "b", "a"}) {
    six.push_back({name + ".cpp", false});
    texts[name + ".cpp"] = (name == "e" || name == "b") ? "int add(int a) { return a; }" : "int sub(int a);";
  }
  texts.erase("a.cpp");  // unreadable
  auto read = [&](std::string_view path) -> std::optional<std::string> {
    auto it = texts.find(path);
    return it == texts.end() ? std::nullopt : std::optional(it->second);
  };
  // b and e define add and come first; f and d fill the two places left under the limit of 4.
  EXPECT_EQ(units_defining("add", six, read, 4), (std::vector<std::string>{"b.cpp", "e.cpp", "f.cpp", "d.cpp"}));
  EXPECT_EQ(units_defining("add", six, read, 1), std::vector<std::string>{"b.cpp"});
}

}  // namespace
}  // namespace engine::clangd
