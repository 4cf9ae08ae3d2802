// The secret and e-mail detectors: what each finds, and what it leaves.
#include "bundle/secrets.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Detector = void (*)(std::string_view, std::vector<bundle::Span>&);

// The texts a detector's spans cover.
std::vector<std::string> found(Detector detector, std::string_view text) {
  std::vector<bundle::Span> spans;
  detector(text, spans);
  std::vector<std::string> out;
  for (auto const& span : spans) out.emplace_back(text.substr(span.begin, span.end - span.begin));
  return out;
}

std::string const BODY16 = "abcdefghijklmnop";
using Texts = std::vector<std::string>;

TEST(SecretDetectors, each_finds_its_shape) {
  const struct {
    Detector detector;
    std::string text;
    Texts spans;
  } cases[] = {
      // Prefixed tokens: a boundary before, a body of 16 or more (exactly
      // 16 after the four capitals).
      {bundle::find_prefixed_tokens, "x ghp_" + BODY16 + " y", {"ghp_" + BODY16}},
      {bundle::find_prefixed_tokens, "-DBUILD_ID=ghp_" + BODY16, {"ghp_" + BODY16}},
      {bundle::find_prefixed_tokens, "-I/src/ghp_" + BODY16 + "/include", {"ghp_" + BODY16}},
      {bundle::find_prefixed_tokens, "\"ghp_" + BODY16 + "\"", {"ghp_" + BODY16}},
      {bundle::find_prefixed_tokens, "xghp_" + BODY16, {}},
      {bundle::find_prefixed_tokens, "_ghp_" + BODY16, {}},
      {bundle::find_prefixed_tokens, "ghp_" + BODY16.substr(1), {}},
      {bundle::find_prefixed_tokens, "AKIA" + std::string("ABCDEFGHIJKLMNOP"), {"AKIAABCDEFGHIJKLMNOP"}},
      {bundle::find_prefixed_tokens, "AKIA" + std::string("ABCDEFGHIJKLMNOPQ"), {}},
      {bundle::find_prefixed_tokens, "key sk-live-" + BODY16, {"sk-live-" + BODY16}},
      {bundle::find_prefixed_tokens, "pay sk_live_" + BODY16, {"sk_live_" + BODY16}},
      {bundle::find_prefixed_tokens, "xoxe-" + BODY16 + " xoxB-" + BODY16 + " xox-" + BODY16, {"xoxe-" + BODY16}},
      // hf_ takes 30 or more letters and digits: an identifier stays.
      {bundle::find_prefixed_tokens, "hf_" + BODY16 + BODY16, {"hf_" + BODY16 + BODY16}},
      {bundle::find_prefixed_tokens, "hf_" + BODY16 + "_" + BODY16 + " hf_" + BODY16, {}},
      {bundle::find_prefixed_tokens, "AIza" + BODY16 + BODY16 + "-_x", {"AIza" + BODY16 + BODY16 + "-_x"}},
      {bundle::find_prefixed_tokens, "AIza" + BODY16 + BODY16 + "-_", {}},
      // JSON web tokens, with or without a signature.
      {bundle::find_shaped_tokens,
       "id eyJhbGciOiJub25lIn0.eyJzdWIiOiIxMjM0In0.sig-_9 x",
       {"eyJhbGciOiJub25lIn0.eyJzdWIiOiIxMjM0In0.sig-_9"}},
      {bundle::find_shaped_tokens,
       "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxMjM0In0.",
       {"eyJhbGciOiJub25lIn0.eyJzdWIiOiIxMjM0In0."}},
      {bundle::find_shaped_tokens, "eyJhbGciOiJub25lIn0.notatoken.x xeyJhbGciOiJub25lIn0.eyJzdWIiOiIxMjM0In0.", {}},
      // 40-byte access keys; hashes and paths of that length stay.
      {bundle::find_shaped_tokens,
       "key wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY.",
       {"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"}},
      {bundle::find_shaped_tokens,
       "3f786850e387550fdab836ed7e6dc881de23001b 3F786850E387550FDAB836ED7E6DC881DE23001B",
       {}},
      {bundle::find_shaped_tokens,
       "include/boost/Asio/Detail/Impl/Socket12x Xcode/DerivedData/MyApp2/Build/Products1",
       {}},
      {bundle::find_shaped_tokens,
       "x_wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEYs",
       {}},
      // Passwords in URLs.
      {bundle::find_url_credentials, "http://proxy:3128/x", {}},
      {bundle::find_url_credentials, "http://user@proxy/x", {}},
      {bundle::find_url_credentials, "https_proxy=http://ann:s3cret@proxy.example:3128", {"ann:s3cret"}},
      {bundle::find_url_credentials, "git://@host:1/x", {}},
      // Authorization schemes.
      {bundle::find_authorization_schemes, "Bearer abc", {}},
      {bundle::find_authorization_schemes, "xBearer abcdefghijk", {}},
      {bundle::find_authorization_schemes, "(Bearer abc123defgh)", {"abc123defgh"}},
      {bundle::find_authorization_schemes, "Basic dXNlcjpwYXNz==", {"dXNlcjpwYXNz=="}},
      // JSON members.
      {bundle::find_json_secrets, R"({"apiKey": "sk1234abcd"})", {"sk1234abcd"}},
      {bundle::find_json_secrets, R"({"apiKey": null, "token": "<redacted>", "secret": "none"})", {}},
      {bundle::find_json_secrets, R"({"keys": "abc", "author": "x"})", {}},
      {bundle::find_json_secrets, R"({"password":"a\"b"})", {R"(a\"b)"}},
      {bundle::find_json_secrets, "{\"token\": \"abc\ndef\"}", {}},
      {bundle::find_json_secrets, R"({"ZUVO_PUBLISH_KEY": "k1", "PATH": "/bin"})", {"k1"}},
      // JSON held in a JSON string.
      {bundle::find_json_secrets, R"({"log": "{\"password\": \"pw1\", \"user\": \"x\"}"})", {"pw1"}},
      // Assignments.
      {bundle::find_assigned_secrets, "PASSWORD=hunter2 next", {"hunter2"}},
      {bundle::find_assigned_secrets, "clang++ -DAPI_KEY=abc123 a.cpp", {"abc123"}},
      {bundle::find_assigned_secrets, "LEVEL=3 TOKEN=", {}},
      {bundle::find_assigned_secrets, "--password=x&y", {"x"}},
      // Names in capitals and compiler definitions are judged by stem.
      {bundle::find_assigned_secrets, "PELGO_PASS=a1 ZUVO_PUBLISH_KEY=b2 DBPASSWD=c3", {"a1", "b2", "c3"}},
      {bundle::find_assigned_secrets, "-DAPITOKEN=d4 -Ddb_pass=e5 -DAPPSECRET=f6", {"d4", "e5", "f6"}},
      {bundle::find_assigned_secrets, "-DNDEBUG=1 -DVERSION_MAJOR=3 -std=c++20 pelgo_pass=x LANG=C", {}},
      {bundle::find_assigned_secrets,
       R"("a
PELGO_PASS=g7")",
       {"g7"}},
      // Options that take a secret as their next word.
      {bundle::find_option_secrets, "mount --passwd hunter2 /mnt", {"hunter2"}},
      {bundle::find_option_secrets, "t --api-key k1 -pass 'a b' --token <redacted>", {"k1", "a b"}},
      {bundle::find_option_secrets,
       R"("x
--password pw9")",
       {"pw9"}},
      {bundle::find_option_secrets, "--token-file /t --passwd --verbose --jobs 8 x--passwd y --passwd=z", {}},
      // In a JSON array of arguments the value is the next element, also
      // across lines and inside a JSON string.
      {bundle::find_option_secrets,
       R"({"arguments":["tool","--password","pw1","--token", "tk2","-password","pw3","--pass","pw4"]})",
       {"pw1", "tk2", "pw3", "pw4"}},
      {bundle::find_option_secrets, "[\n  \"--api-key\",\n  \"k5\",\n  \"--passwd\",\n  \"p6\"\n]", {"k5", "p6"}},
      {bundle::find_option_secrets, R"({"log": "[\"--token\",\"tk7\"]"})", {"tk7"}},
      // Not a value: an option next, a placeholder, a member name, a longer
      // element, an option that names no secret.
      {bundle::find_option_secrets,
       R"(["--token","--verbose","--passwd","<redacted>","--jobs","8","run --token","x"])",
       {}},
      {bundle::find_option_secrets, R"({"flag": "--token", "next": 1})", {}},
      // Handed on to the linker: the next piece of a -Wl, list, or what
      // the next -Xlinker hands on.
      {bundle::find_option_secrets, "cc -Wl,--password,wl1,-O1 x", {"wl1"}},
      {bundle::find_option_secrets, "cc -Xlinker --password -Xlinker xl2 a.o", {"xl2"}},
      {bundle::find_option_secrets, "cc -Wl,--token-file,/t -Wl,--password,<redacted>", {}},
      // An option left empty takes the next word; in JSON an empty value
      // is the end of its string, no value.
      {bundle::find_assigned_secrets, "tool --password= eq3 -c", {"eq3"}},
      {bundle::find_assigned_secrets, "tool --password= -c", {}},
      {bundle::find_assigned_secrets, R"(["-DAPI_KEY=","-c","password=", "x"])", {}},
      {bundle::find_assigned_secrets, "[\n  \"--token=\",\n  \"x\"\n]", {}},
      {bundle::find_header_secrets, R"(["Authorization:","Bearer"])", {}},
      // Quoted values are what their quotes hold.
      {bundle::find_assigned_secrets, "TOKEN=\"two words\" rest", {"two words"}},
      {bundle::find_assigned_secrets, "password='hunter 2'", {"hunter 2"}},
      {bundle::find_assigned_secrets, R"("cmd": "export TOKEN=\"a b\"")", {"a b"}},
      {bundle::find_assigned_secrets, "TOKEN=\"<redacted>\"", {}},
      // Header lines.
      {bundle::find_header_secrets, "X-Api-Key:   value  \nnext", {"value  "}},
      {bundle::find_header_secrets, "my-password: hunter2", {}},
      {bundle::find_header_secrets, "Authorization: Bearer abc", {"Bearer abc"}},
      {bundle::find_header_secrets, "password: 'hunter2'", {"hunter2"}},
      {bundle::find_header_secrets, "password: \"hunter2\"", {"hunter2"}},
      {bundle::find_header_secrets, R"({"log":"password: hunter2"})", {"hunter2"}},
      {bundle::find_header_secrets, "password: <redacted>", {}},
      {bundle::find_header_secrets,
       "Cookie: sid=a1; theme=dark\nSet-Cookie: sid=b2; Path=/",
       {"sid=a1; theme=dark", "sid=b2; Path=/"}},
      // PEM private keys: the body between the markers, to the end when cut.
      {bundle::find_private_keys,
       "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIEab\n-----END RSA PRIVATE KEY-----\nb",
       {"\nMIIEab\n"}},
      {bundle::find_private_keys, "-----BEGIN PRIVATE KEY-----\\nMIIE", {"\\nMIIE"}},
      {bundle::find_private_keys, "-----BEGIN CERTIFICATE-----\nMIIE\n-----END CERTIFICATE-----", {}},
      {bundle::find_private_keys,
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBG\n-----END PGP PRIVATE KEY BLOCK-----",
       {"\n\nlQOYBG\n"}},
      {bundle::find_private_keys, "-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQIN\n-----END PGP PUBLIC KEY BLOCK-----", {}},
  };
  for (auto const& c : cases) EXPECT_EQ(found(c.detector, c.text), c.spans) << c.text;
}

TEST(SecretDetectors, argument_lists_give_secrets_by_the_argument_before) {
  using Words = std::vector<std::string>;
  const struct {
    Words arguments;
    Texts secrets;
  } cases[] = {
      {{"tool", "--password", "p1", "-password", "p2", "--api-key", "k3"}, {"p1", "p2", "k3"}},
      {{"tool", "--password=", "p4", "-DAPI_KEY=", "k5", "password=", "p6"}, {"p4", "k5", "p6"}},
      {{"machine", "h", "login", "u", "password", "p7"}, {"p7"}},
      {{"aws_secret_access_key", "=", "s8", "aws_session_token", "=s9"}, {"s8", "s9"}},
      {{"-H", "Authorization:", "Bearer", "c10", "-H", "X-Api-Key:", "k11"}, {"Bearer", "c10", "k11"}},
      {{"-Wl,-O1,--password,w12,--as-needed"}, {"w12"}},
      {{"-Xlinker", "--password", "-Xlinker", "x13", "-Xclang", "--token", "-Xclang", "t14"}, {"x13", "t14"}},
      // Not secrets: an option next, a placeholder, names that name none,
      // an option given whole, a file named after a secret.
      {{"--password", "--verbose", "--token", "<redacted>", "--token-file", "/t", "--password=x", "y"}, {}},
      {{"-DAPI_KEY=", "-c", "token.cpp", "b.cpp", "keyboard", "x", "--jobs", "8"}, {}},
      {{"-Xlinker", "--password", "plain", "-Wl,--token"}, {}},
      // A private key logged line by line: the lines between its markers.
      {{"-----BEGIN RSA PRIVATE KEY-----", "MIIEab", "cd==", "-----END RSA PRIVATE KEY----- done", "after"},
       {"MIIEab", "cd=="}},
  };
  for (auto const& c : cases) {
    std::vector<bundle::ArgumentSpan> spans;
    bundle::find_argument_secrets(c.arguments, spans);
    Texts got;
    for (auto const& one : spans)
      got.push_back(c.arguments[one.argument].substr(one.span.begin, one.span.end - one.span.begin));
    std::string joined;
    for (auto const& word : c.arguments) joined += word + " ";
    EXPECT_EQ(got, c.secrets) << joined;
  }
}

TEST(SecretDetectors, json_member_names_are_at_most_63_bytes) {
  std::string const long_name = std::string(59, 'x') + "Token";  // 64 bytes
  EXPECT_EQ(found(bundle::find_json_secrets, "{\"" + long_name + "\": \"abc\"}"), Texts{});
  EXPECT_EQ(found(bundle::find_json_secrets, "{\"" + long_name.substr(1) + "\": \"abc\"}"), Texts{"abc"});
}

TEST(SecretNames, by_their_words) {
  for (std::string_view name : {"GITHUB_TOKEN", "apiKey", "x-api-key", "client_secret", "sessionKey", "APIKey",
                                "db.password", "SSH_AUTH_SOCK", "PELGO_PASS", "ZUVO_PUBLISH_KEY", "APITOKEN"})
    EXPECT_TRUE(bundle::secret_name(name)) << name;
  for (std::string_view name : {"tokens", "author", "keyboard", "private", "semanticTokens", "BUILD_ID", "PATH",
                                "LC_ALL", "cacheKey", "pelgo_pass"})
    EXPECT_FALSE(bundle::secret_name(name)) << name;
}

TEST(Emails, whole_addresses_only) {
  const struct {
    std::string text;
    Texts spans;
  } cases[] = {
      {"mail Ann.Lee@example.org now", {"Ann.Lee@example.org"}},
      {"git@github.com:o/r.git", {}},
      {"a@b.c", {}},
      {"a@host.123", {}},
      {".ann@example.org", {}},
      {"ann.@example.org", {}},
      {"npm@10.2.4", {}},
  };
  for (auto const& c : cases) EXPECT_EQ(found(bundle::find_emails, c.text), c.spans) << c.text;
}

TEST(ReplaceSpans, overlapping_spans_leave_one_placeholder) {
  std::string const text = "0123456789abcdefghijklmnop";
  EXPECT_EQ(bundle::replace_spans(text, {{5, 10}, {8, 20}}, "<r>"), "01234<r>klmnop");
  EXPECT_EQ(bundle::replace_spans(text, {{10, 12}, {5, 10}}, "<r>"), "01234<r><r>cdefghijklmnop");
  EXPECT_EQ(bundle::replace_spans(text, {}, "<r>"), text);
}

TEST(MaskSecrets, hides_what_the_server_log_must_not_keep) {
  std::string const token = "ghp_" + BODY16 + "qrst";
  std::uint64_t count = 0;
  std::string const masked = bundle::mask_secrets(
      "clangd -DTOKEN=" + token + " -DNDEBUG=1 https://u:pw@proxy:3128 Authorization: Bearer abcdefgh12", &count);
  EXPECT_EQ(masked.find(token), std::string::npos) << masked;
  EXPECT_EQ(masked.find("pw@"), std::string::npos) << masked;
  EXPECT_NE(masked.find("-DNDEBUG=1"), std::string::npos);
  EXPECT_GE(count, 3u);
  EXPECT_EQ(bundle::mask_secrets("nothing to hide here"), "nothing to hide here");
}

TEST(MaskSecrets, a_private_key_logged_line_by_line_is_hidden_to_its_end) {
  EXPECT_EQ(bundle::mask_log_message("clangd: -----BEGIN RSA PRIVATE KEY-----"),
            "clangd: -----BEGIN RSA PRIVATE KEY-----");
  EXPECT_EQ(bundle::mask_log_message("MIIEpQIBAAKCAQEA"), "<redacted>");
  EXPECT_EQ(bundle::mask_log_message("clangd: -----END RSA PRIVATE KEY----- done"),
            "<redacted>-----END RSA PRIVATE KEY----- done");
  EXPECT_EQ(bundle::mask_log_message("an ordinary line"), "an ordinary line");
  EXPECT_EQ(bundle::mask_log_message("-----BEGIN PGP PRIVATE KEY BLOCK-----"), "-----BEGIN PGP PRIVATE KEY BLOCK-----");
  EXPECT_EQ(bundle::mask_log_message("lQOYBGPg"), "<redacted>");
  EXPECT_EQ(bundle::mask_log_message("-----END PGP PRIVATE KEY BLOCK-----"),
            "<redacted>-----END PGP PRIVATE KEY BLOCK-----");
  EXPECT_EQ(bundle::mask_log_message("an ordinary line"), "an ordinary line");
}

}  // namespace
