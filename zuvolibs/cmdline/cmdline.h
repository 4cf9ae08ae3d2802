// The command-line application builder and parser used by every command.
//
// A command line is declared as a tree of App nodes: the root application,
// its subcommands and theirs. Each node holds its options, positional
// arguments, subcommands and an action. App::run parses argv level by level
// (options of the root marked global are accepted at every depth), prints
// help, version and error text, and runs the action of the selected level.
// Only one level is dispatched: a node with subcommands of its own picks
// among them in its own action.
//
// Every word of a command line is an option, an option's value, a command
// or an argument of the level it stands in. Any other word is an error
// where it stands, with the usage line of that level: a misspelt command
// is never passed over to run the command named after it, and a word no
// argument takes is never dropped.
//
// Nothing is validated at declaration time; duplicate names are kept and the
// first declared wins at lookup. Parsing and running happen on the calling
// thread and read the tree only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cmdline {

class App;

// What an option's value must be: no value when the text is one, otherwise
// what the option takes ("a whole number", "one of json, text"). A value
// that fails its check is an error of the level it stands in.
using ValueCheck = std::function<std::optional<std::string>(std::string_view value)>;

// Decimal digits of a number that fits in 32 bits, and nothing else: what
// the options count (seconds, units, results, tokens) is never below zero,
// so a sign is refused rather than read as "none" or "already over".
ValueCheck whole_number();
// One of the texts, byte for byte.
ValueCheck one_of(std::vector<std::string> values);

namespace detail {

// One declared option. Its key (under which values are recorded) is the long
// name, or the short letter as a one-character text when there is no long name.
struct Option {
  char short_name = 0;
  std::string long_name;
  std::string help;
  bool takes_value = false;
  bool multiple = false;
  bool global = false;
  std::string value_name;
  ValueCheck check;

  [[nodiscard]] bool matches_short(char letter) const;
  [[nodiscard]] bool matches_long(std::string_view name) const;
  [[nodiscard]] std::string key() const;
};

// One declared positional argument; `name` is also its lookup key. Only the
// last argument of a level may be `multiple`: it then takes every further
// positional text, and `value` reads the first of them.
struct Arg {
  std::string name;
  std::string help;
  bool required = false;
  std::string default_value;
  bool multiple = false;
};

// What was given for one option key. `count` counts flags; a value option
// without `multiple` records count 1; values of a `multiple` option leave it.
struct OptionValue {
  std::int32_t count = 0;
  std::vector<std::string> values;
};

using OptionMap = std::map<std::string, OptionValue, std::less<>>;

// The parse result of one level. It owns the result of the selected
// subcommand, so it can be moved but not copied.
class ParsedArgs {
 public:
  ParsedArgs() = default;
  ParsedArgs(ParsedArgs&&) noexcept = default;
  ParsedArgs& operator=(ParsedArgs&&) noexcept = default;
  ParsedArgs(ParsedArgs const&) = delete;
  ParsedArgs& operator=(ParsedArgs const&) = delete;
  ~ParsedArgs();

  OptionMap options;
  std::vector<std::string> positionals;
  std::vector<std::string> positional_names;

  // The option's last value (the empty text for a given flag); otherwise the
  // positional argument of that name; otherwise no value.
  [[nodiscard]] std::optional<std::string> value(std::string_view name) const;
  [[nodiscard]] OptionValue option_or_empty(std::string_view name) const;
  [[nodiscard]] bool is_flag_set(std::string_view name) const;

  [[nodiscard]] bool has_subcommand() const { return !subcommand_name_.empty(); }
  [[nodiscard]] std::string_view subcommand_name() const { return subcommand_name_; }
  [[nodiscard]] std::optional<std::reference_wrapper<ParsedArgs const>> subcommand() const;

 private:
  friend class cmdline::App;

  std::string subcommand_name_;
  std::unique_ptr<ParsedArgs> subcommand_;
  // Each declared argument's text (given or its default), by declaration
  // position; kept apart from `positionals` so that an argument left out
  // without a default does not shift the defaults of later ones.
  std::vector<std::optional<std::string>> named_;
};

// Why a parse stopped: help or version text was printed, or an error. An
// error about a word that has no place carries the usage line of its level.
struct ParseError {
  enum class Kind : std::uint8_t { help = 0, version = 1, error = 2 };

  Kind kind = Kind::error;
  std::string message;
  std::string usage;

  static ParseError make_help() { return {Kind::help, {}, {}}; }
  static ParseError make_version() { return {Kind::version, {}, {}}; }
  static ParseError make_error(std::string message, std::string usage = {}) {
    return {Kind::error, std::move(message), std::move(usage)};
  }
  [[nodiscard]] bool is_error() const { return kind == Kind::error; }
};

// The state one parse shares across its levels: the root's global options.
struct GlobalState {
  std::set<std::string, std::less<>> keys;
  std::vector<Option> options;
  OptionMap values;
};

}  // namespace detail

// Builds one option; adds it to its node when the builder goes out of scope,
// so a declaration is one statement: app.option("x").takes_value(true).help("...");
class OptBuilder {
 public:
  OptBuilder(App* app, std::string_view long_name);
  OptBuilder(OptBuilder&& other) noexcept;
  OptBuilder(OptBuilder const&) = delete;
  OptBuilder& operator=(OptBuilder const&) = delete;
  OptBuilder& operator=(OptBuilder&&) = delete;
  ~OptBuilder();

  OptBuilder& help(std::string_view text);
  OptBuilder& takes_value(bool on);
  OptBuilder& multiple(bool on);
  OptBuilder& global(bool on);
  OptBuilder& short_name(char letter);
  OptBuilder& value_name(std::string_view text);
  OptBuilder& check(ValueCheck check);

 private:
  App* app_ = nullptr;
  bool added_ = false;
  detail::Option option_;
};

// Builds one positional argument; adds it on destruction like OptBuilder.
class ArgBuilder {
 public:
  ArgBuilder(App* app, std::string_view name);
  ArgBuilder(ArgBuilder&& other) noexcept;
  ArgBuilder(ArgBuilder const&) = delete;
  ArgBuilder& operator=(ArgBuilder const&) = delete;
  ArgBuilder& operator=(ArgBuilder&&) = delete;
  ~ArgBuilder();

  ArgBuilder& help(std::string_view text);
  ArgBuilder& required(bool on);
  ArgBuilder& default_value(std::string_view text);
  ArgBuilder& multiple(bool on);

 private:
  App* app_ = nullptr;
  bool added_ = false;
  detail::Arg arg_;
};

// One node of the command tree. It owns its subcommands; it moves but is not
// copied, and a subcommand added to it is moved in.
class App {
 public:
  using Action = std::function<void(detail::ParsedArgs const&)>;

  explicit App(std::string_view name);
  App(App&&) noexcept = default;
  App& operator=(App&&) noexcept = default;
  App(App const&) = delete;
  App& operator=(App const&) = delete;
  ~App();

  App& version(std::string_view text);
  App& description(std::string_view text);
  App& subcommand(App child);
  template <typename F>
  App& action(F f) {
    action_ = Action(std::move(f));
    return *this;
  }
  OptBuilder option(std::string_view long_name) { return OptBuilder(this, long_name); }
  ArgBuilder arg(std::string_view name) { return ArgBuilder(this, name); }

  [[nodiscard]] std::string const& name() const { return name_; }
  [[nodiscard]] std::string const& version() const { return version_; }
  [[nodiscard]] std::string const& description() const { return description_; }
  [[nodiscard]] std::span<detail::Arg const> args() const { return args_; }
  [[nodiscard]] std::span<detail::Option const> options() const { return options_; }
  [[nodiscard]] std::span<App const> subcommands() const { return subcommands_; }
  [[nodiscard]] bool has_action() const { return static_cast<bool>(action_); }

  // argv[0] is not read; the root's own name is its display name.
  [[nodiscard]] std::expected<detail::ParsedArgs, detail::ParseError> parse(int argc, char const* const* argv) const;
  // Parses and runs; the result is the exit code: 1 after a parse error
  // (printed as "Error: ..." on standard error, then the usage line when
  // the error has one, so that a command's output is never mistaken for
  // it), otherwise 0. Help and version text go to standard output.
  int run(int argc, char const* const* argv) const;
  // Runs the action of the level `args` selects below this node, one level deep.
  void run(detail::ParsedArgs const& args) const;
  // What run does with a parse that stopped: prints an error as above and
  // gives 1; gives 0 after help or version.
  static int finish_failed_parse(detail::ParseError const& error);
  void print_help(std::string_view display_name) const;
  // "Usage: NAME [OPTIONS] <argument> [COMMAND]; NAME --help lists ...",
  // one line without a line break.
  [[nodiscard]] std::string usage_line(std::string_view display_name) const;

 private:
  friend class OptBuilder;
  friend class ArgBuilder;

  std::expected<detail::ParsedArgs, detail::ParseError> parse_impl_(std::string_view display_name,
                                                                    std::span<std::string_view const> arguments,
                                                                    detail::GlobalState& globals) const;
  std::expected<detail::ParsedArgs, detail::ParseError> finish_parse_(detail::ParsedArgs result) const;

  std::string name_;
  std::string version_;
  std::string description_;
  std::vector<detail::Arg> args_;
  std::vector<detail::Option> options_;
  std::vector<App> subcommands_;
  Action action_;
};

}  // namespace cmdline
