// Placeholders for what identifies the machine, its user and their secrets.
#include "bundle/redact.h"

#include <algorithm>
#include <cctype>

#include "base/home.h"
#include "base/text.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"

namespace bundle {

namespace {

// Shorter names would replace ordinary words ("a", "io").
constexpr std::size_t MIN_NAME = 3;

constexpr std::string_view SECRET_KEYS[] = {"token", "password", "passwd", "secret", "apikey", "api_key",
                                            "authorization", "credential"};

bool secret_key(std::string_view key) {
  std::string lower(key);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::ranges::any_of(SECRET_KEYS, [&](std::string_view s) { return lower.find(s) != std::string::npos; });
}

bool email_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-' || c == '+';
}

void add_unique(std::vector<std::string>& list, std::string value) {
  if (value.size() >= MIN_NAME && std::ranges::find(list, value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

LocalIdentity local_identity() {
  LocalIdentity identity;
  add_unique(identity.homes, base::home_directory());
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto value = os::env::get(name)) add_unique(identity.homes, *value);
  }
  for (const char* name : {"USER", "USERNAME", "LOGNAME"}) {
    if (auto value = os::env::get(name)) add_unique(identity.users, *value);
  }
  for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
    if (auto value = os::env::get(name)) add_unique(identity.hosts, *value);
  }
  if (auto hostname = os::fs::read("/etc/hostname", 4096)) add_unique(identity.hosts, std::string(base::trim(*hostname)));
  // The root directory is no home worth hiding and would match every path.
  std::erase_if(identity.homes, [](const std::string& home) { return home == "/" || home == "C:/"; });
  // Longest first, so a home inside another is replaced whole.
  std::ranges::sort(identity.homes, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return identity;
}

Redactor::Redactor(LocalIdentity identity, std::vector<std::string> roots)
    : roots_(std::move(roots)), identity_(std::move(identity)) {
  std::ranges::sort(roots_, [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string Redactor::replace_(std::string text, std::string_view needle, std::string_view placeholder,
                               std::string_view rule) {
  if (needle.empty()) return text;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + placeholder.size())) {
    text.replace(at, needle.size(), placeholder);
    ++hits_[std::string(rule)];
  }
  return text;
}

std::string Redactor::text(std::string_view input) {
  std::string out(input);
  for (const std::string& root : roots_) out = replace_(std::move(out), root, "<workspace>", "workspace");
  for (const std::string& home : identity_.homes) out = replace_(std::move(out), home, "<home>", "home");
  // E-mail addresses: a run of address characters on both sides of '@' with
  // a dot after it.
  for (std::size_t at = out.find('@'); at != std::string::npos; at = out.find('@', at + 1)) {
    std::size_t begin = at;
    while (begin > 0 && email_char(out[begin - 1])) --begin;
    std::size_t end = at + 1;
    while (end < out.size() && email_char(out[end])) ++end;
    const std::string_view domain(out.data() + at + 1, end - at - 1);
    if (begin == at || domain.find('.') == std::string_view::npos) continue;
    out.replace(begin, end - begin, "<email>");
    ++hits_["email"];
    at = begin;
  }
  std::uint64_t secrets = 0;
  out = mask_secret_assignments(out, &secrets);
  if (secrets != 0) hits_["secret"] += secrets;
  // Host names often begin with the user's name ("alicebox"): hosts first.
  for (const std::string& host : identity_.hosts) out = replace_(std::move(out), host, "<host>", "host");
  for (const std::string& user : identity_.users) out = replace_(std::move(out), user, "<user>", "user");
  return out;
}

lsp::json Redactor::walk_(lsp::json const& value, bool secret) {
  if (value.is_string()) {
    if (secret && !value.get_ref<const std::string&>().empty()) {
      ++hits_["secret"];
      return "<secret>";
    }
    return text(value.get_ref<const std::string&>());
  }
  if (value.is_array()) {
    lsp::json out = lsp::json::array();
    for (const auto& item : value) out.push_back(walk_(item, secret));
    return out;
  }
  if (value.is_object()) {
    lsp::json out = lsp::json::object();
    for (const auto& [key, item] : value.items()) out[text(key)] = walk_(item, secret || secret_key(key));
    return out;
  }
  return value;
}

lsp::json Redactor::value(lsp::json const& value) { return walk_(value, false); }

lsp::json Redactor::hits() const {
  lsp::json out = lsp::json::object();
  for (const auto& [rule, count] : hits_) out[rule] = count;
  return out;
}

std::vector<std::string> report_roots(lsp::json const& report) {
  std::vector<std::string> roots;
  if (auto const* list = lsp::find(report, "roots"); list != nullptr && list->is_array()) {
    for (const auto& root : *list) {
      if (auto text = lsp::string_at(root, "root"); text && text->size() > 1) roots.push_back(*text);
    }
  }
  return roots;
}

lsp::json redact_report(lsp::json const& report) {
  Redactor redactor(local_identity(), report_roots(report));
  return redactor.value(report);
}

namespace {

constexpr std::string_view SECRET_WORDS[] = {"token",      "password",    "passwd",     "pwd",    "secret",
                                             "secrets",    "apikey",      "credential", "credentials",
                                             "authorization", "privatekey", "accesskey"};
// Words that are secret when "key" follows them: API_KEY, accessKey.
constexpr std::string_view KEY_PREFIXES[] = {"api", "access", "private", "secret", "signing", "client"};

bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
}

// Words of a name: split at every byte that is no letter or digit and
// where a lower-case letter or digit meets an upper-case one.
std::vector<std::string> words_of(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (std::isalnum(c) == 0) {
      flush();
      continue;
    }
    if (std::isupper(c) != 0 && i > 0 && (std::islower(static_cast<unsigned char>(name[i - 1])) != 0 ||
                                         std::isdigit(static_cast<unsigned char>(name[i - 1])) != 0))
      flush();
    word.push_back(static_cast<char>(std::tolower(c)));
  }
  flush();
  return words;
}

bool home_boundary(std::string_view text, std::size_t end) {
  return end >= text.size() || text[end] == '/' || text[end] == '\\' || !name_char(text[end]);
}

std::string outgoing_text(std::string_view text, const std::vector<std::string>& homes) {
  std::string out = mask_secret_assignments(text);
  for (const std::string& home : homes) {
    for (std::size_t at = out.find(home); at != std::string::npos; at = out.find(home, at + 1)) {
      if (home_boundary(out, at + home.size())) out.replace(at, home.size(), "~");
    }
  }
  return out;
}

lsp::json outgoing_walk(lsp::json const& value, bool secret, const std::vector<std::string>& homes) {
  if (value.is_string()) {
    if (secret && !value.get_ref<const std::string&>().empty()) return "<secret>";
    return outgoing_text(value.get_ref<const std::string&>(), homes);
  }
  if (value.is_array()) {
    lsp::json out = lsp::json::array();
    for (const auto& item : value) out.push_back(outgoing_walk(item, secret, homes));
    return out;
  }
  if (value.is_object()) {
    lsp::json out = lsp::json::object();
    for (const auto& [key, item] : value.items())
      out[outgoing_text(key, homes)] = outgoing_walk(item, secret || secret_name(key), homes);
    return out;
  }
  return value;
}

}  // namespace

bool secret_name(std::string_view name) {
  // A macro definition names its macro after -D or /D.
  if (name.starts_with("-D") || name.starts_with("/D")) name.remove_prefix(2);
  const std::vector<std::string> words = words_of(name);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (std::ranges::find(SECRET_WORDS, words[i]) != std::end(SECRET_WORDS)) return true;
    if (words[i] == "key" && i > 0 && std::ranges::find(KEY_PREFIXES, words[i - 1]) != std::end(KEY_PREFIXES))
      return true;
  }
  return false;
}

std::string mask_secret_assignments(std::string_view text, std::uint64_t* hits) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    std::size_t begin = eq;
    while (begin > copied && (name_char(text[begin - 1]) || text[begin - 1] == '/')) --begin;
    if (begin == eq || !secret_name(text.substr(begin, eq - begin))) continue;
    std::size_t end = eq + 1;
    while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end])) == 0 &&
           std::string_view("\"',;&)]}>").find(text[end]) == std::string_view::npos)
      ++end;
    if (end == eq + 1) continue;
    out.append(text.substr(copied, eq + 1 - copied));
    out.append("<secret>");
    copied = end;
    eq = end - 1;
    if (hits != nullptr) ++*hits;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_outgoing_text(std::string_view text) { return outgoing_text(text, local_identity().homes); }

lsp::json redact_outgoing(lsp::json const& value) { return outgoing_walk(value, false, local_identity().homes); }

}  // namespace bundle
