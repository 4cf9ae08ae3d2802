// Validation of setting texts and resolution of the settings from defaults,
// environment, command line and the editor.
#include "config/settings.h"

#include <algorithm>
#include <format>
#include <limits>

#include "base/text.h"
#include "zuvolibs/os/env.h"

namespace config::settings {

namespace {

using nlohmann::json;

constexpr std::int64_t INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits with at most one K/M/G suffix whose bytes fit in 64 bits, or "unlimited".
bool is_size(std::string_view text) {
  if (text == "unlimited") return true;
  std::uint64_t multiplier = 1;
  std::string_view digits = text;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k': multiplier = 1024ULL; break;
      case 'M':
      case 'm': multiplier = 1024ULL * 1024; break;
      case 'G':
      case 'g': multiplier = 1024ULL * 1024 * 1024; break;
      default: break;
    }
    if (multiplier != 1) digits.remove_suffix(1);
  }
  auto value = base::parse_integer<std::uint64_t>(digits);
  return value && *value <= std::numeric_limits<std::uint64_t>::max() / multiplier;
}

// The member named by the whole key wins over walking the key's dotted
// segments through nested objects.
json const* find_dotted_or_nested(json const& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  json const* current = &object;
  for (std::string_view segment : base::split(key, '.')) {
    if (!current->is_object()) return nullptr;
    auto it = current->find(segment);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

// The row's value in an editor object: its key, else the first alias whose
// value is not an object (an object there is the group holding the setting).
json const* find_row_value(json const& object, Setting const& row) {
  if (json const* found = find_dotted_or_nested(object, row.key)) return found;
  for (std::string const& alias : row.aliases) {
    json const* found = find_dotted_or_nested(object, alias);
    if (found != nullptr && !found->is_object()) return found;
  }
  return nullptr;
}

// One wrapping object named after the product is taken off, never more.
json const& unwrap_marnel(json const& object) {
  if (auto it = object.find("marnel"); it != object.end() && it->is_object()) return *it;
  return object;
}

std::optional<std::string> json_to_text(Setting const& row, json const& value) {
  switch (row.kind) {
    case Kind::boolean:
      if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
      return std::nullopt;
    case Kind::seconds:
      if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
      if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
      if (value.is_string()) return value.get<std::string>();
      return std::nullopt;
    case Kind::list:
      if (value.is_string()) return value.get<std::string>();
      if (value.is_array()) {
        std::vector<std::string> items;
        for (json const& element : value) {
          if (!element.is_string()) return std::nullopt;
          items.push_back(element.get<std::string>());
        }
        return base::join(items, ",");
      }
      return std::nullopt;
    case Kind::enumeration:
    case Kind::string:
    case Kind::path:
    case Kind::bytes:
    case Kind::count:
      if (value.is_string()) return value.get<std::string>();
      return std::nullopt;
  }
  return std::nullopt;
}

Value const FALLBACK{};

}  // namespace

std::string_view origin_name(Origin origin) {
  switch (origin) {
    case Origin::default_value: return "default";
    case Origin::environment: return "environment";
    case Origin::command_line: return "command-line";
    case Origin::client: return "client";
    case Origin::client_updated: return "client-updated";
  }
  return "?";
}

namespace detail {

std::optional<std::string> validate(Setting const& row, std::string_view text, std::vector<Problem>& problems) {
  auto refuse = [&](std::string message) -> std::optional<std::string> {
    problems.push_back({row.key, std::move(message)});
    return std::nullopt;
  };
  switch (row.kind) {
    case Kind::boolean:
      if (text == "true" || text == "false") return std::string(text);
      return refuse(std::format("{} is not true or false; keeping the default", text));
    case Kind::enumeration:
      if (std::ranges::contains(row.values, text)) return std::string(text);
      return refuse(std::format("{} is not one of {}; keeping the default", text, base::join(row.values, ", ")));
    case Kind::string:
    case Kind::path: return std::string(text);
    case Kind::seconds: {
      std::optional<std::int64_t> number;
      if (is_digits(text)) number = base::parse_integer<std::int64_t>(text);
      if (!number) {
        return refuse(std::format("{} is not a non-negative number of seconds; keeping the default", text));
      }
      return std::to_string(*number);
    }
    case Kind::list: {
      std::vector<std::string> const items = base::split_items(text, ',');
      if (!row.values.empty()) {
        for (std::string const& item : items) {
          if (!std::ranges::contains(row.values, item)) {
            return refuse(std::format("{} is not one of {}; keeping the default", item, base::join(row.values, ", ")));
          }
        }
      }
      return base::join(items, ",");
    }
    case Kind::bytes:
      if (is_size(text)) return std::string(text);
      return refuse(std::format("{} is not a size (digits, K/M/G suffix, or unlimited); keeping the default", text));
    case Kind::count:
      if (is_digits(text)) return std::string(text);
      return refuse(std::format("{} is not a non-negative number; keeping the default", text));
  }
  return std::nullopt;
}

}  // namespace detail

Settings::Settings(std::span<Setting const> rows) : registry_rows(rows) {
  for (Setting const& row : rows) {
    Value entry{row.default_value, Origin::default_value};
    if (row.surface == Surface::environment) {
      if (auto text = os::env::get(row.key)) entry = {std::move(*text), Origin::environment};
    }
    entries.insert_or_assign(row.key, std::move(entry));
  }
}

Value const& Settings::value(std::string_view key) const {
  if (auto it = entries.find(key); it != entries.end()) return it->second;
  return FALLBACK;
}

std::string Settings::string_value(std::string_view key) const { return value(key).text; }

bool Settings::bool_value(std::string_view key) const { return value(key).text == "true"; }

std::int64_t Settings::seconds_value(std::string_view key) const {
  return base::read_leading_integer<std::int64_t>(value(key).text).value_or(0);
}

std::vector<std::string> Settings::list_value(std::string_view key) const {
  return base::split_items(value(key).text, ',');
}

void Settings::apply_command_line(cmdline::detail::ParsedArgs const& args) {
  for (Setting const& row : registry_rows) {
    if (row.surface == Surface::environment || row.commandLine.size() < 2) continue;
    std::string_view const name = std::string_view(row.commandLine).substr(2);
    Value& entry = entries[row.key];
    if (row.kind == Kind::boolean) {
      if (args.is_flag_set(name)) {
        entry = {row.commandLineNegated ? "false" : "true", Origin::command_line};
      }
      continue;
    }
    std::optional<std::string> given;
    if (row.kind == Kind::list && row.commandLineRepeatable) {
      cmdline::detail::OptionValue const option = args.option_or_empty(name);
      if (!option.values.empty()) given = base::join(option.values, ",");
    } else {
      given = args.value(name);
    }
    if (!given) continue;
    if (auto accepted = detail::validate(row, *given, problems)) {
      entry = {std::move(*accepted), Origin::command_line};
    }
  }
}

void Settings::apply_initialization_options(json const& params) {
  if (!params.is_object()) return;
  json const* options = &params;
  if (auto it = params.find("initializationOptions"); it != params.end() && it->is_object()) {
    options = &*it;
  }
  json const& object = unwrap_marnel(*options);
  for (Setting const& row : registry_rows) {
    if (row.surface == Surface::environment) continue;
    Value& entry = entries[row.key];
    if (entry.origin == Origin::command_line) continue;
    json const* found = find_row_value(object, row);
    if (found == nullptr || found->is_null()) continue;
    auto text = json_to_text(row, *found);
    if (!text) {
      problems.push_back(
          {row.key, std::format("initializationOptions carries {} as the wrong kind of value; keeping {}", row.key,
                                entry.text)});
      continue;
    }
    if (auto accepted = detail::validate(row, *text, problems)) {
      entry = {std::move(*accepted), Origin::client};
    }
  }
}

ChangeResult Settings::apply_configuration_change(json const& params) {
  ChangeResult result;
  json const* read = &params;
  if (params.is_object()) {
    if (auto it = params.find("settings"); it != params.end()) read = &*it;
  }
  if (!read->is_object()) return result;
  json const& object = unwrap_marnel(*read);
  for (Setting const& row : registry_rows) {
    if (row.surface == Surface::environment) continue;
    Value& entry = entries[row.key];
    if (entry.origin == Origin::command_line) continue;
    json const* found = find_row_value(object, row);
    if (found == nullptr) continue;

    std::string candidate;
    Origin origin = Origin::client_updated;
    if (found->is_null()) {
      candidate = row.default_value;
      origin = Origin::default_value;
    } else if (auto text = json_to_text(row, *found)) {
      candidate = std::move(*text);
    } else {
      problems.push_back(
          {row.key, std::format("didChangeConfiguration carries {} as the wrong kind of value; keeping {}", row.key,
                                entry.text)});
      continue;
    }
    // A refused value resets the setting to its default.
    std::string next = detail::validate(row, candidate, problems).value_or(row.default_value);
    bool const differs = next != entry.text;
    entry = {std::move(next), origin};
    if (!differs) continue;
    result.changed.push_back(row.key);
    if (row.applies == Applies::restart) result.restart.push_back(row.key);
    if (row.applies == Applies::reload) result.reload.push_back(row.key);
  }
  return result;
}

json Settings::to_json() const {
  json out = json::object();
  for (Setting const& row : registry_rows) {
    Value const& entry = value(row.key);
    json shown;
    switch (row.kind) {
      case Kind::boolean: shown = entry.text == "true"; break;
      case Kind::seconds:
        if (auto number = base::parse_integer<std::int64_t>(entry.text)) {
          shown = *number;
        } else {
          shown = entry.text;
        }
        break;
      case Kind::list: shown = base::split_items(entry.text, ','); break;
      default: shown = entry.text; break;
    }
    out[row.key] = json{{"value", std::move(shown)}, {"origin", origin_name(entry.origin)}};
  }
  json listed = json::array();
  for (Problem const& problem : problems) {
    listed.push_back(json{{"key", problem.key}, {"message", problem.message}});
  }
  out["problems"] = std::move(listed);
  return out;
}

namespace {

// What a setting's value must be, as a command-line error says it.
std::string expected_value(Setting const& row) {
  switch (row.kind) {
    case Kind::boolean: return "true or false";
    case Kind::enumeration: return "one of " + base::join(row.values, ", ");
    case Kind::seconds: return "a non-negative number of seconds";
    case Kind::count: return "a non-negative number";
    case Kind::bytes: return "a size (digits, K/M/G suffix, or unlimited)";
    case Kind::list: return "a comma-separated list of " + base::join(row.values, ", ");
    case Kind::string:
    case Kind::path: break;
  }
  return "a value";
}

}  // namespace

void add_command_line_options(cmdline::App& root) {
  for (Setting const& row : registry()) {
    if (row.surface != Surface::server || row.commandLine.empty()) continue;
    root.option(std::string_view(row.commandLine).substr(2))
        .global(true)
        .check([&row](std::string_view text) -> std::optional<std::string> {
          std::vector<Problem> ignored;
          if (detail::validate(row, text, ignored)) return std::nullopt;
          return expected_value(row);
        })
        .help(row.summary)
        .takes_value(row.kind != Kind::boolean)
        .multiple(row.kind == Kind::list && row.commandLineRepeatable);
  }
}

std::string cache_max_bytes(Settings const& settings) {
  Value const& explicit_budget = settings.value("cache.maxBytes");
  if (explicit_budget.origin != Origin::default_value) return explicit_budget.text;
  std::string const resources = settings.string_value("resources");
  if (resources == "performance") return "8G";
  if (resources == "economy") return "1G";
  return explicit_budget.text;
}

std::int64_t saturating_milliseconds(std::int64_t seconds) {
  constexpr std::int64_t LIMIT = INT64_MAX_VALUE / 1000;
  if (seconds > LIMIT) return INT64_MAX_VALUE;
  if (seconds < -LIMIT) return std::numeric_limits<std::int64_t>::min();
  return seconds * 1000;
}

}  // namespace config::settings
