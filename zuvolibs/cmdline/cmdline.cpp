// Declaration builders, level-by-level parsing, help pages and running of the
// command-line application tree.
#include "zuvolibs/cmdline/cmdline.h"

#include <charconv>
#include <cstdint>
#include <format>

#include "zuvolibs/os/stdio.h"

namespace cmdline {

namespace {

// Help goes to standard output and errors to standard error; a failed write
// has nowhere better to be reported.
void print(std::string_view text) { (void)os::stdio::write_output(text); }
void print_error(std::string_view text) { (void)os::stdio::write_error(text); }

// Text already at or past the width comes back unchanged, never cut. The width counts bytes, not
// displayed characters.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

// The end pointer must reach the end of the text, so "12x" is refused, and from_chars itself
// refuses a leading space or plus sign. The front test is what refuses "-0", which would otherwise
// parse as 0. 2147483647 is the largest value accepted; 2147483648 gives a range error.
ValueCheck whole_number() {
  return [](std::string_view text) -> std::optional<std::string> {
    std::int32_t number = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    bool const digits = !text.empty() && text.front() != '-';
    if (digits && error == std::errc() && end == text.data() + text.size()) return std::nullopt;
    return "a non-negative whole number";
  };
}

// The returned check owns its list, so it can outlive the caller's vector. The match is exact, so
// "JSON" is refused where "json" is listed.
ValueCheck one_of(std::vector<std::string> values) {
  return [values = std::move(values)](std::string_view text) -> std::optional<std::string> {
    for (std::string const& value : values) {
      if (value == text) return std::nullopt;
    }
    // Built only on refusal. parse_impl_ sets the result into its message, giving for example
    // "option --format takes one of json, text, not 'xml'".
    std::string list;
    for (std::string const& value : values) list += (list.empty() ? "" : ", ") + value;
    return "one of " + list;
  };
}

namespace detail {

// Zero means that no letter was declared, so such an option matches no letter at all.
bool Option::matches_short(char letter) const { return short_name != 0 && letter == short_name; }

// The empty test matters for a word such as "--=x", whose name part is empty: without it that word
// would match the first option declared with a short letter alone.
bool Option::matches_long(std::string_view name) const { return !long_name.empty() && name == long_name; }

// An option with both spellings has one key, so -o and --output are recorded together under
// "output", and looking up "o" finds nothing.
std::string Option::key() const {
  if (!long_name.empty()) return long_name;
  return std::string(1, short_name);
}

ParsedArgs::~ParsedArgs() = default;

// Options are looked up before positional arguments, so a given option hides an argument of the
// same name.
std::optional<std::string> ParsedArgs::value(std::string_view name) const {
  if (auto it = options.find(name); it != options.end()) {
    OptionValue const& entry = it->second;
    // An entry with a zero count and no values is treated as not given, and the search goes on to
    // the positional names. Both fields are tested because a `multiple` option fills its values
    // and leaves the count at 0.
    if (entry.count > 0 || !entry.values.empty()) {
      return entry.values.empty() ? std::string() : entry.values.back();
    }
  }
  for (std::size_t k = 0; k < positional_names.size(); ++k) {
    if (positional_names[k] != name) continue;
    // finish_parse_ adds one entry for each declared argument, so an argument left out without a
    // default gives no value here rather than the text of a neighbour.
    if (k < named_.size()) return named_[k];
    // A result filled in field by field has no per-argument texts: its
    // positionals are read by position.
    if (k < positionals.size()) return positionals[k];
    return std::nullopt;
  }
  return std::nullopt;
}

OptionValue ParsedArgs::option_or_empty(std::string_view name) const {
  if (auto it = options.find(name); it != options.end()) return it->second;
  return {};
}

bool ParsedArgs::is_flag_set(std::string_view name) const {
  auto it = options.find(name);
  return it != options.end() && (it->second.count > 0 || !it->second.values.empty());
}

// The reference points into the result this object owns, so it must not be used after that result
// is destroyed.
std::optional<std::reference_wrapper<ParsedArgs const>> ParsedArgs::subcommand() const {
  if (!subcommand_) return std::nullopt;
  return std::cref(*subcommand_);
}

}  // namespace detail

// ---------------------------------------------------------------- builders

OptBuilder::OptBuilder(App* app, std::string_view long_name) : app_(app) { option_.long_name = std::string(long_name); }

// The source is marked as added, so that of the two builders only the new one declares the option
// when it is destroyed.
OptBuilder::OptBuilder(OptBuilder&& other) noexcept
    : app_(other.app_), added_(other.added_), option_(std::move(other.option_)) {
  other.added_ = true;
}

// Options reach the node in the order their builders are destroyed, and that order decides which
// duplicate wins and how the help page is sorted. The builder holds a plain pointer, so the node
// must stay alive and in place until this has run.
OptBuilder::~OptBuilder() {
  if (app_ != nullptr && !added_) {
    added_ = true;
    app_->options_.push_back(std::move(option_));
  }
}

OptBuilder& OptBuilder::help(std::string_view text) {
  option_.help = std::string(text);
  return *this;
}
OptBuilder& OptBuilder::takes_value(bool on) {
  option_.takes_value = on;
  return *this;
}
OptBuilder& OptBuilder::multiple(bool on) {
  option_.multiple = on;
  return *this;
}
// Parsing reads this mark only on the node whose parse is called; on an option of a subcommand it
// changes nothing.
OptBuilder& OptBuilder::global(bool on) {
  option_.global = on;
  return *this;
}
OptBuilder& OptBuilder::short_name(char letter) {
  option_.short_name = letter;
  return *this;
}
// Shown between angle brackets on the help page; parsing does not read it.
OptBuilder& OptBuilder::value_name(std::string_view text) {
  option_.value_name = std::string(text);
  return *this;
}
OptBuilder& OptBuilder::check(ValueCheck check) {
  option_.check = std::move(check);
  return *this;
}

ArgBuilder::ArgBuilder(App* app, std::string_view name) : app_(app) { arg_.name = std::string(name); }

// Ownership of the declaration passes on as in OptBuilder: the moved-from builder adds nothing.
ArgBuilder::ArgBuilder(ArgBuilder&& other) noexcept
    : app_(other.app_), added_(other.added_), arg_(std::move(other.arg_)) {
  other.added_ = true;
}

// The order of destruction fixes each argument's position, and parsing assigns texts by that
// position.
ArgBuilder::~ArgBuilder() {
  if (app_ != nullptr && !added_) {
    added_ = true;
    app_->args_.push_back(std::move(arg_));
  }
}

ArgBuilder& ArgBuilder::help(std::string_view text) {
  arg_.help = std::string(text);
  return *this;
}
// A required argument's default is not used: finish_parse_ reports the argument as missing before
// it looks at the default.
ArgBuilder& ArgBuilder::required(bool on) {
  arg_.required = on;
  return *this;
}
// An empty text is the same as no default, so the argument then has no value when left out.
ArgBuilder& ArgBuilder::default_value(std::string_view text) {
  arg_.default_value = std::string(text);
  return *this;
}
ArgBuilder& ArgBuilder::multiple(bool on) {
  arg_.multiple = on;
  return *this;
}

// -------------------------------------------------------------------- node

App::App(std::string_view name) : name_(name) {}
App::~App() = default;

App& App::version(std::string_view text) {
  version_ = std::string(text);
  return *this;
}

App& App::description(std::string_view text) {
  description_ = std::string(text);
  return *this;
}

// Adding a child can make the vector grow and move the earlier ones, so a pointer or reference to
// a child held from before must not be used afterwards.
App& App::subcommand(App child) {
  subcommands_.push_back(std::move(child));
  return *this;
}

// ----------------------------------------------------------------- parsing

std::expected<detail::ParsedArgs, detail::ParseError> App::parse(int argc, char const* const* argv) const {
  // The views point into argv, which must stay unchanged during the parse; what ends up in the
  // result is copied into strings.
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);

  // Collected once, before any level is parsed, so that each subcommand can recognise these
  // options and all levels write to one set of values.
  detail::GlobalState globals;
  for (detail::Option const& option : options_) {
    if (!option.global) continue;
    globals.keys.insert(option.key());
    globals.options.push_back(option);
  }
  return parse_impl_(name_, arguments, globals);
}

std::expected<detail::ParsedArgs, detail::ParseError> App::parse_impl_(std::string_view display_name,
                                                                       std::span<std::string_view const> arguments,
                                                                       detail::GlobalState& globals) const {
  detail::ParsedArgs result;
  detail::OptionMap local;
  std::vector<std::string> positionals;
  bool after_dashes = false;

  // Files one occurrence under the option's key. Given twice, a flag has count 2; a value option
  // given 1 then 2 keeps only "2" with count 1; a `multiple` one keeps both values with count 0. A
  // key that is global goes to the shared state even when the option was declared at this level.
  auto record = [&](detail::Option const& option, std::optional<std::string_view> value) {
    std::string const key = option.key();
    detail::OptionValue& entry = globals.keys.contains(key) ? globals.values[key] : local[key];
    if (!value) {
      ++entry.count;
    } else if (option.multiple) {
      entry.values.emplace_back(*value);
    } else {
      entry.count = 1;
      entry.values.assign(1, std::string(*value));
    }
  };

  // A word that is no option goes to the next declared argument, or to the
  // last one when that takes many; any other has no place at this level.
  auto takes_another = [&] { return positionals.size() < args_.size() || (!args_.empty() && args_.back().multiple); };
  constexpr std::string_view UNEXPECTED = "unexpected argument";
  auto refuse = [&](std::string_view what, std::string_view word) {
    return std::unexpected(detail::ParseError::make_error(std::format("{}: {}", what, word), usage_line(display_name)));
  };
  // Where commands are chosen, a word that fits nothing is most likely a
  // command misspelt.
  auto refuse_word = [&](std::string_view word) {
    return refuse(!subcommands_.empty() && !after_dashes ? "unknown command" : UNEXPECTED, word);
  };

  // A value its option cannot read is refused where it stands, never
  // read as a default.
  auto refuse_value = [&](detail::Option const& option, std::string_view spelled,
                          std::string_view value) -> std::optional<detail::ParseError> {
    // An option without a check takes any text; calling an empty std::function would throw.
    if (!option.check) return std::nullopt;
    auto wrong = option.check(value);
    if (!wrong) return std::nullopt;
    return detail::ParseError::make_error(std::format("option {} takes {}, not '{}'", spelled, *wrong, value),
                                          usage_line(display_name));
  };

  // This level's options are searched before the global ones, so a local declaration wins. Neither
  // list changes during the loop, so the returned pointer stays valid while it is used.
  auto find = [&](auto&& matches) -> detail::Option const* {
    for (detail::Option const& option : options_) {
      if (matches(option)) return &option;
    }
    for (detail::Option const& option : globals.options) {
      if (matches(option)) return &option;
    }
    return nullptr;
  };

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view const a = arguments[i];
    // This test stands before all others, so after "--" words such as "--help" or a command's name
    // are plain arguments.
    if (after_dashes) {
      if (!takes_another()) return refuse_word(a);
      positionals.emplace_back(a);
      continue;
    }
    // Handled as soon as it is met, before finish_parse_ looks for missing arguments, so help
    // works without the required ones. Errors in earlier words are still reported first.
    if (a == "--help" || a == "-h") {
      print_help(display_name);
      return std::unexpected(detail::ParseError::make_help());
    }
    // A level without a version text lets the word fall through to the option lookup, where it is
    // unknown unless declared.
    if (a == "--version" && !version_.empty()) {
      print(std::format("{}\n", version_));
      return std::unexpected(detail::ParseError::make_version());
    }
    if (a == "--") {
      // It only says that the words after it are arguments; a level that
      // takes none has no use for it.
      if (args_.empty()) return refuse(UNEXPECTED, a);
      after_dashes = true;
      continue;
    }
    // Commands are tried before positional arguments: a word equal to a command's name selects it
    // even when an argument still has room. A word that matches no command goes on to the tests
    // below.
    if (!subcommands_.empty() && (a.empty() || a.front() != '-')) {
      App const* selected = nullptr;
      for (App const& child : subcommands_) {
        if (child.name_ == a) {
          selected = &child;
          break;
        }
      }
      if (selected != nullptr) {
        // The child parses all the remaining words, with its path in the display name ("tool sub")
        // so that its usage line and help name the right level.
        auto child = selected->parse_impl_(std::format("{} {}", display_name, selected->name_),
                                           arguments.subspan(i + 1), globals);
        if (!child) return std::unexpected(std::move(child.error()));
        result.subcommand_name_ = selected->name_;
        result.subcommand_ = std::make_unique<detail::ParsedArgs>(std::move(*child));
        // The child has consumed the rest, so the loop must end. This level is still finished
        // below, so its own required arguments must stand before the command's name.
        break;
      }
    }
    // Takes empty and one-character words, including a lone "-", as arguments, and so guarantees
    // that the next test can read a[0] and a[1].
    if (a.size() < 2) {
      if (!takes_another()) return refuse_word(a);
      positionals.emplace_back(a);
      continue;
    }
    if (a.size() == 2 && a[0] == '-' && a[1] != '-') {
      char const c = a[1];
      detail::Option const* option = find([c](detail::Option const& o) { return o.matches_short(c); });
      if (option == nullptr) {
        return std::unexpected(detail::ParseError::make_error(std::format("unknown option: -{}", c)));
      }
      if (option->takes_value) {
        if (i + 1 >= arguments.size()) {
          return std::unexpected(detail::ParseError::make_error(std::format("option -{} requires a value", c)));
        }
        // The next word is taken as the value whatever it looks like, so in "-o --help" the value
        // is "--help". The increment keeps the loop from reading it again.
        std::string_view const value = arguments[++i];
        if (auto refused = refuse_value(*option, a, value)) return std::unexpected(std::move(*refused));
        record(*option, value);
      } else {
        record(*option, std::nullopt);
      }
      continue;
    }
    if (a.starts_with("--")) {
      std::string_view const body = a.substr(2);
      // Split at the first equals sign: "--define=a=b" has the name "define" and the value "a=b".
      // "--define=" has an inline value that is empty, which differs from having none, so the next
      // word is not consumed.
      std::size_t const equals = body.find('=');
      std::string_view const name = body.substr(0, equals);
      std::optional<std::string_view> inline_value;
      if (equals != std::string_view::npos) inline_value = body.substr(equals + 1);

      detail::Option const* option = find([name](detail::Option const& o) { return o.matches_long(name); });
      if (option == nullptr) {
        return std::unexpected(detail::ParseError::make_error(std::format("unknown option: --{}", name)));
      }
      if (option->takes_value) {
        if (!inline_value && i + 1 >= arguments.size()) {
          return std::unexpected(detail::ParseError::make_error(std::format("option --{} requires a value", name)));
        }
        std::string_view const value = inline_value ? *inline_value : arguments[++i];
        if (auto refused = refuse_value(*option, std::format("--{}", name), value))
          return std::unexpected(std::move(*refused));
        record(*option, value);
      } else {
        record(*option, std::nullopt);
      }
      continue;
    }
    // Reached by words of two or more characters that are not options by form, including those
    // with one dash and several letters: "-abc" is not split into flags.
    if (!takes_another()) return refuse_word(a);
    positionals.emplace_back(a);
  }

  result.positionals = std::move(positionals);
  result.options = std::move(local);
  // The innermost level completes first and so receives the global values;
  // the levels above see their keys and counts only.
  for (auto& [key, global] : globals.values) {
    // record sends every global key to the shared state, so `local` has no entry under this key
    // that could be overwritten.
    detail::OptionValue& entry = result.options[key];
    entry.count = global.count;
    entry.values = std::move(global.values);
    global.values.clear();
  }
  return finish_parse_(std::move(result));
}

// Matches the texts to the declared arguments by position and fills in defaults. Texts beyond the
// last declared argument, which only a `multiple` one allows, stay in `positionals` alone.
std::expected<detail::ParsedArgs, detail::ParseError> App::finish_parse_(detail::ParsedArgs result) const {
  // Taken before the loop, which may append defaults to `positionals`; a later size would count
  // those as given.
  std::size_t const given = result.positionals.size();
  for (std::size_t k = 0; k < args_.size(); ++k) {
    detail::Arg const& arg = args_[k];
    result.positional_names.push_back(arg.name);
    if (k < given) {
      result.named_.emplace_back(result.positionals[k]);
    } else if (arg.required) {
      return std::unexpected(detail::ParseError::make_error(std::format("required argument '{}' missing", arg.name)));
    } else if (!arg.default_value.empty()) {
      result.named_.emplace_back(arg.default_value);
      // Appended only while there is no gap, so a position stays a position.
      if (result.positionals.size() == k) result.positionals.push_back(arg.default_value);
    } else {
      result.named_.emplace_back(std::nullopt);
    }
  }
  return result;
}

// ----------------------------------------------------------------- running

void App::run(detail::ParsedArgs const& args) const {
  // Without a selected subcommand this node's own action runs, if it has one; otherwise nothing
  // happens.
  if (!args.has_subcommand()) {
    if (action_) action_(args);
    return;
  }
  for (App const& child : subcommands_) {
    if (child.name_ != args.subcommand_name()) continue;
    auto selected = args.subcommand();
    // The child's action gets the child's own result, not this level's. It is called directly
    // rather than through run, so a deeper selection is left to that action.
    if (selected && child.action_) child.action_(selected->get());
    return;
  }
}

int App::run(int argc, char const* const* argv) const {
  auto parsed = parse(argc, argv);
  if (!parsed) return finish_failed_parse(parsed.error());
  run(*parsed);
  return 0;
}

int App::finish_failed_parse(detail::ParseError const& error) {
  constexpr int PARSE_ERROR = 1;
  // Help and version text was already printed during the parse, so there is nothing left to write
  // and the exit code is 0.
  if (!error.is_error()) return 0;
  std::string text = std::format("Error: {}\n", error.message);
  if (!error.usage.empty()) text += error.usage + "\n";
  print_error(text);
  return PARSE_ERROR;
}

std::string App::usage_line(std::string_view display_name) const {
  std::string_view const n = display_name.empty() ? std::string_view(name_) : display_name;
  std::string line = std::format("Usage: {} [OPTIONS]", n);
  for (detail::Arg const& arg : args_) {
    std::string const spelled = std::format("<{}>{}", arg.name, arg.multiple ? "..." : "");
    line += arg.required ? " " + spelled : " [" + spelled + "]";
  }
  if (!subcommands_.empty()) line += " [COMMAND]";
  line += std::format("; {} --help {}", n, subcommands_.empty() ? "lists its options" : "lists the commands");
  return line;
}

// An empty display name falls back to the node's own name. The page is built whole and written
// with one call.
void App::print_help(std::string_view display_name) const {
  std::string_view const n = display_name.empty() ? std::string_view(name_) : display_name;
  std::string page;
  if (!version_.empty()) page += std::format("{} {}\n", n, version_);
  if (!description_.empty()) page += std::format("\n{}\n\n", description_);
  page += "USAGE:\n";
  page += std::format("    {} [OPTIONS]\n", n);
  for (detail::Arg const& arg : args_) page += std::format("    {} <{}>\n", n, arg.name);
  if (!options_.empty()) {
    page += "\nOPTIONS:\n";
    for (detail::Option const& option : options_) {
      std::string column;
      if (option.short_name != 0) column += std::format("-{}, ", option.short_name);
      if (!option.long_name.empty()) column += "--" + option.long_name;
      if (!option.value_name.empty()) column += std::format(" <{}>", option.value_name);
      // "-o, --output <FILE>" is 19 characters and gets one space of padding; a longer column is
      // kept whole and pushes its help text to the right.
      page += std::format("    {} {}\n", padded(std::move(column), 20), option.help);
    }
  }
  if (!subcommands_.empty()) {
    page += "\nSUBCOMMANDS:\n";
    for (App const& child : subcommands_) {
      page += std::format("    {} {}\n", padded(child.name_, 12), child.description_);
    }
  }
  print(page);
}

}  // namespace cmdline
