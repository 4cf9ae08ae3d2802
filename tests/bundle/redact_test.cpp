// The redactor: its prepared state, the passes in their order, and the
// residue check, on the identities the cases name.
#include "bundle/redact.h"

#include "zuvolibs/os/env.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using bundle::Identity;
using bundle::Redactor;
using bundle::Residue;

Identity ann() {
  Identity identity;
  identity.home_directories = {"/home/ann"};
  identity.user_names = {"ann", "Ann Lee"};
  identity.host_names = {"buildbox.example.org"};
  identity.workspace_roots = {"/home/ann/proj"};
  return identity;
}

TEST(Redactor, the_passes_on_ann) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"/home/ann/proj/a.cpp", "<workspace>/a.cpp"},
      {"/home/ann/notes", "~/notes"},
      {"/home/ann2/x", "/home/<user-2>/x"},
      {"-I/home/ann/include", "-I~/include"},
      {"x/home/ann", "x/home/<user>"},
      {"file:///home/ann/x", "file://~/x"},
      {"%2Fhome%2Fann%2Fx", "~%2Fx"},
      {"/home/bob/src", "/home/<user-2>/src"},
      {"/home/bob and more", "/home/<user-2> and more"},
      {"/home/public/x /home/$USER/x /home/<user>/x", "/home/public/x /home/$USER/x /home/<user>/x"},
      {"C:\\Users\\Default User\\x", "C:\\Users\\Default User\\x"},
      {"C:\\Users\\Kim Lark\\x", "C:\\Users\\<user-2>\\x"},
      {"hello ann", "hello ann"},
      {"/srv/ann/x", "/srv/<user>/x"},
      {"Ann Lee wrote", "<user> wrote"},
      {R"({"Ann Lee": 1})", R"({"Ann Lee": 1})"},
      {"buildbox.example.org:8080", "<host>:8080"},
      {"buildbox-2", "<host>-2"},
      {"mybuildbox", "mybuildbox"},
      {"C:\\PROGRA~1\\ANNLEE~1\\x", "C:\\PROGRA~1\\<user>\\x"},
      {"xANNLEE~1 ANNLEE~ ANNLEE~1a", "xANNLEE~1 ANNLEE~ ANNLEE~1a"},
      {"mail ann.lee@example.org", "mail <redacted>"},
      {"TOKEN=\"hunter 22\" and password: 'swordfish'", "TOKEN=\"<redacted>\" and password: '<redacted>'"},
  };
  for (auto const& c : cases) {
    Redactor redactor(ann());
    EXPECT_EQ(redactor.redact(c.in), c.out) << c.in;
  }
}

TEST(Redactor, counts_per_rule_and_a_clean_text_comes_back_as_it_was) {
  Redactor redactor(ann());
  std::string const plain = "nothing to see: 1 + 2 = 3, \xC3\xA9t\xC3\xA9";
  EXPECT_EQ(redactor.redact(plain), plain);
  EXPECT_TRUE(redactor.hits().empty());
  (void)redactor.redact("/home/ann/proj/x /home/ann/y ghp_abcdefghijklmnopqr");
  EXPECT_EQ(redactor.hits().at("workspace-root"), 1u);
  EXPECT_EQ(redactor.hits().at("home-directory"), 1u);
  EXPECT_EQ(redactor.hits().at("secret"), 1u);
  EXPECT_FALSE(redactor.hits().contains("email"));
}

TEST(Redactor, json_is_redacted_string_by_string) {
  Redactor redactor(ann());
  lsp::json const value = lsp::json::parse(R"({
    "Ann Lee": {"/home/ann/notes": "/home/ann/proj/a.cpp"},
    "password": "hunter22", "apiKey": null, "tokens": ["t1"], "secrets": ["s1", "<redacted>"],
    "arguments": ["clang++", "-DAPI_KEY=", "-c", "--password=", "pw3", "-Wl,--password,pw4", "password", "pw5"],
    "credentials": {"path": "/etc/x"}
  })");
  lsp::json const expected = lsp::json::parse(R"({
    "Ann Lee": {"~/notes": "<workspace>/a.cpp"},
    "password": "<redacted>", "apiKey": null, "tokens": ["t1"], "secrets": ["<redacted>", "<redacted>"],
    "arguments": ["clang++", "-DAPI_KEY=", "-c", "--password=", "<redacted>", "-Wl,--password,<redacted>",
                  "password", "<redacted>"],
    "credentials": {"path": "/etc/x"}
  })");
  EXPECT_EQ(redactor.redact_json(value), expected);
  EXPECT_EQ(redactor.hits().at("secret"), 5u);
}

TEST(Redactor, prepared_state) {
  // An empty identity still hides secrets, addresses and profile folders.
  Redactor empty(Identity{});
  EXPECT_EQ(empty.redact("/home/zed/x a@b.org"), "/home/<user-2>/x <redacted>");

  Identity roots;
  roots.workspace_roots = {"", "/w/a"};
  EXPECT_EQ(Redactor(roots).redact("/w/a/x"), "<workspace-2>/x");
  roots.workspace_roots = {"/w", "/w/sub"};
  EXPECT_EQ(Redactor(roots).redact("/w/sub/x /w/y"), "<workspace-2>/x <workspace>/y");

  Identity windows;
  windows.home_directories = {"C:/Users/John Smith"};
  Redactor w(windows);
  EXPECT_EQ(w.redact("C:\\Users\\John Smith\\a /mnt/c/Users/John Smith/b C:\\Users\\JOHNSM~1\\c"), "~\\a ~/b ~\\c");
  windows.home_directories = {"C:/Users/ann"};
  EXPECT_EQ(Redactor(windows).redact_json(lsp::json{{"path", "C:\\Users\\ann\\x"}}), (lsp::json{{"path", "~\\x"}}));

  Identity users;
  users.user_names = {"ann"};
  Redactor other(users);
  EXPECT_EQ(other.redact("/home/bob, /home/carl, /home/Bob"), "/home/<user-2>, /home/<user-3>, /home/<user-2>");

  Identity env;
  env.secret_values = {"plain-value-42", "no"};
  EXPECT_EQ(Redactor(env).redact("log: plain-value-42 said no"), "log: <redacted> said no");
}

TEST(Redactor, spellings_names_and_short_names) {
  EXPECT_EQ(bundle::spellings_of("/private/var/ann"), (std::vector<std::string>{"/private/var/ann", "/var/ann"}));
  EXPECT_EQ(bundle::spellings_of("/tmp"), (std::vector<std::string>{"/tmp", "/private/tmp"}));
  EXPECT_EQ(bundle::spellings_of("/tmpx"), (std::vector<std::string>{"/tmpx"}));
  EXPECT_FALSE(bundle::distinctive_name("bob"));
  EXPECT_FALSE(bundle::distinctive_name("Admin"));
  EXPECT_TRUE(bundle::distinctive_name("annabel"));
  const struct {
    std::string name;
    std::optional<std::string> prefix;
  } cases[] = {{"Program Files", "PROGRA"}, {"verylongname", "VERYLO"}, {"a.b.c", "ABC"},   {"x.y", "XY"},
               {"bob", std::nullopt},       {"ab", std::nullopt},       {".", std::nullopt}};
  for (auto const& c : cases) EXPECT_EQ(bundle::short_name_prefix(c.name), c.prefix) << c.name;
}

Identity annabel() {
  Identity identity;
  identity.home_directories = {"/home/annabel"};
  identity.user_names = {"annabel"};
  return identity;
}

TEST(Residue, what_the_rules_would_still_replace) {
  Redactor redactor(annabel());
  EXPECT_EQ(redactor.residue(redactor.redact("/home/annabel/x\npassword: hunter2x"), 8), std::vector<Residue>{});

  std::string const twice = "see /home/annabel/x and /home/annabel/y";
  EXPECT_EQ(redactor.residue(twice, 8),
            (std::vector<Residue>{{"home-directory", 4}, {"home-directory", 4}, {"user-name", 10}}));
  // Glued to other text the passes leave the spelling; so does the check.
  EXPECT_EQ(redactor.residue("x/home/annabel", 8), (std::vector<Residue>{{"user-name", 7}}));
  EXPECT_EQ(redactor.residue("/home/annabelle", 8), std::vector<Residue>{});
  EXPECT_EQ(redactor.residue("password: '<redacted>'", 8), std::vector<Residue>{});
  EXPECT_EQ(redactor.residue("password: 'abc123'", 8), (std::vector<Residue>{{"secret", 11}}));
  EXPECT_EQ(redactor.residue("/home/annabel", 0), std::vector<Residue>{});

  std::string mails;
  for (int i = 0; i < 20; ++i) mails += "u" + std::to_string(i) + "@example.org ";
  auto const first = redactor.residue("/home/annabel " + mails, 8);
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first[0].rule, "home-directory");
  EXPECT_EQ(first[2].rule, "user-name");
  EXPECT_EQ(first[3].rule, "email");

  Identity lee;
  lee.user_names = {"Ann Lee"};
  // The pass leaves a glued short name, and the check with it.
  EXPECT_EQ(Redactor(lee).residue("xANNLEE~1", 8), std::vector<Residue>{});
  EXPECT_EQ(Redactor(lee).residue("C:\\ANNLEE~1\\x", 8), (std::vector<Residue>{{"short-name", 3}}));
}

// Whatever the text, redaction leaves nothing its own rules would still
// replace: an ordinary log never makes a bundle fail.
TEST(Residue, none_after_redaction_of_any_mix) {
  std::vector<std::string> const pieces = {"/home/ann/proj/src/a.cpp",
                                           "/home/ann",
                                           "-I/home/ann/include",
                                           "C:\\Users\\ann\\x",
                                           "Ann Lee",
                                           "ann",
                                           "ANNLEE~1",
                                           "buildbox",
                                           "buildbox.example.org",
                                           "/home/bob/x",
                                           "ann@example.org",
                                           "git@github.com:o/r",
                                           "TOKEN=abc",
                                           "TOKEN=\"a b\"",
                                           "password: 'x y'",
                                           "Authorization: Bearer abcdefghij",
                                           "\"apiKey\": \"sk9\"",
                                           "https://u:p@h:1/",
                                           "ghp_abcdefghijklmnopqrst",
                                           "AKIAABCDEFGHIJKLMNOP",
                                           "-----BEGIN EC PRIVATE KEY-----",
                                           "-----END EC PRIVATE KEY-----",
                                           "semanticTokens",
                                           "%2Fhome%2Fann",
                                           "file:///home/ann/x",
                                           " ",
                                           "\n",
                                           "\"",
                                           "'",
                                           "/",
                                           "\\",
                                           "=",
                                           ":",
                                           "<",
                                           ">",
                                           "~1",
                                           "x",
                                           "-",
                                           ".",
                                           "%",
                                           "I[12:00:00.000] <-- textDocument/hover(3)",
                                           "\xC3\xA9",
                                           "/mnt/c/Users/ann",
                                           "/private/tmp/x",
                                           "{",
                                           "}"};
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int const count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    Redactor redactor(ann());
    std::string const redacted = redactor.redact(text);
    auto const left = redactor.residue(redacted, 8);
    ASSERT_TRUE(left.empty()) << "text: " << text << "\nredacted: " << redacted << "\nrule: " << left[0].rule << " at "
                              << left[0].offset;
  }
  // The same pieces as the strings and member names of JSON, written as a
  // bundle writes its JSON members.
  for (int round = 0; round < 1500; ++round) {
    auto some = [&] {
      std::string text;
      int const count = 1 + static_cast<int>(random() % 3);
      for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
      return text;
    };
    lsp::json list = lsp::json::array();
    int const count = 1 + static_cast<int>(random() % 10);
    for (int i = 0; i < count; ++i) list.push_back(some());
    lsp::json const value = {{some(), list}, {"lines", list}, {some(), some()}};
    Redactor redactor(ann());
    lsp::json const done = redactor.redact_json(value);
    std::string const redacted = done.dump(2, ' ', false, lsp::json::error_handler_t::replace);
    auto const left = redactor.residue_json(done, redacted, 8);
    ASSERT_TRUE(left.empty()) << "value: " << value.dump() << "\nredacted: " << redacted << "\nrule: " << left[0].rule
                              << " at " << left[0].offset;
  }
}

// What goes to the editor: secrets masked, the home folder "~" only where
// it stands as whole path components.
TEST(RedactOutgoing, the_home_folder_only_as_whole_components) {
  os::env::detail::ScopedVariables env{{"HOME", "/root"}};
  lsp::json const value = {{"paths", {"/root/x", "/rootfs/x", "/srv/root/x", "-I/root/include", "x/root"}},
                           {"password", {{"user", "me"}}},
                           {"line", "TOKEN=\"two words\""}};
  EXPECT_EQ(bundle::redact_outgoing(value),
            (lsp::json{{"paths", {"~/x", "/rootfs/x", "/srv/root/x", "-I~/include", "x/root"}},
                       {"password", {{"user", "<redacted>"}}},
                       {"line", "TOKEN=\"<redacted>\""}}));
  EXPECT_EQ(bundle::redact_outgoing_text("cd /root; ls /root2"), "cd ~; ls /root2");
}

}  // namespace
