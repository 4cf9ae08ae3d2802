// Finding secrets and e-mail addresses in a text without knowing them in
// advance: access tokens by their well-known prefixes and shapes (JSON web
// tokens, 40-byte cloud access keys), passwords in URLs, authorization
// credentials, JSON members, assignments, command-line options and header
// lines whose names name a secret, PEM and OpenPGP private-key blocks, and
// e-mail addresses.
//
// The detectors are hand-written byte scanners that report byte ranges
// (spans); the redactor replaces them by "<redacted>" and the residue check
// runs the same detectors over redacted text. The server's log masks its
// lines with mask_secrets, so that the log and the diagnostic bundle hide
// secrets by one set of rules. Nothing here keeps state; any thread may call
// anything, and no input makes a detector fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bundle {

// Byte offsets into the scanned text, `end` exclusive.
struct Span {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;

  friend bool operator==(Span const&, Span const&) = default;
};

inline constexpr std::string_view REDACTED = "<redacted>";

// The secret detectors, run by find_secrets in this order.
void find_prefixed_tokens(std::string_view text, std::vector<Span>& spans);
void find_shaped_tokens(std::string_view text, std::vector<Span>& spans);
void find_url_credentials(std::string_view text, std::vector<Span>& spans);
void find_authorization_schemes(std::string_view text, std::vector<Span>& spans);
void find_json_secrets(std::string_view text, std::vector<Span>& spans);
void find_assigned_secrets(std::string_view text, std::vector<Span>& spans);
// The next word after an option whose last word names a secret (--passwd
// value, --api-key value); an option given with "=" is an assignment.
void find_option_secrets(std::string_view text, std::vector<Span>& spans);
void find_header_secrets(std::string_view text, std::vector<Span>& spans);
void find_private_keys(std::string_view text, std::vector<Span>& spans);
void find_secrets(std::string_view text, std::vector<Span>& spans);

void find_emails(std::string_view text, std::vector<Span>& spans);

// A span of one argument of an argument list.
struct ArgumentSpan {
  std::size_t argument = 0;
  Span span;

  friend bool operator==(ArgumentSpan const&, ArgumentSpan const&) = default;
};

// Secrets that an argument list gives by the arguments before them, which
// no single argument shows: the value after an option that names a secret
// (--password V), after an empty assignment (--token= V, -DAPI_KEY= V),
// after a bare name (password V, as .netrc has it, and name = V or
// name =V, as a credentials file has it) and after a header field
// (Authorization: Bearer V). The arguments a compiler hands on to its
// linker, assembler, preprocessor or front end (-Xlinker W, -Wl,W,W) are
// read as a list of their own, so -Wl,--password,V and -Xlinker
// --password -Xlinker V give V. A list of log lines gives the body of a
// private key logged one line an element, up to its end marker.
void find_argument_secrets(std::span<std::string const> arguments, std::vector<ArgumentSpan>& spans);

// Whether a name (of a variable, member, option or macro) names a secret,
// by its words: GITHUB_TOKEN, apiKey, x-api-key, client_secret; not
// tokens, author, keyboard. A name written in capitals (an environment
// variable, a macro) glues and shortens its words, so there PASS, KEY,
// SECRET or TOKEN anywhere in it counts: PELGO_PASS, APITOKEN,
// ZUVO_PUBLISH_KEY.
bool secret_name(std::string_view name);
// secret_name of a name that is not always written in capitals although it
// stands for one: an environment variable (whose names fold case on some
// systems) or a macro given with -D.
bool secret_variable_name(std::string_view name);
// Empty, a placeholder ("<..."), or null, true, false, none, "***".
bool harmless_value(std::string_view value);
// The first occurrence of the word at or after `from`, ASCII letters folded.
std::size_t find_folded(std::string_view text, std::string_view word, std::size_t from);

// The text with every span replaced by the placeholder; overlapping spans
// leave one placeholder, adjacent ones two.
std::string replace_spans(std::string_view text, std::vector<Span> spans, std::string_view placeholder);

// The text with what the secret detectors find replaced by "<redacted>";
// `count`, when given, grows by the number of spans found.
std::string mask_secrets(std::string_view text, std::uint64_t* count = nullptr);

// mask_secrets for one log message. A private-key block logged line by
// line (an engine's standard error) is followed across messages: from a
// message that opens one and does not close it, every message up to the
// one that closes it (at most 120) is its body and is hidden whole. Any
// thread; the block is followed process-wide, so a message of another
// thread logged meanwhile is hidden too.
std::string mask_log_message(std::string_view message);

}  // namespace bundle
