// How far a kept answer can be trusted, the reply composed from it, and the
// note that says where it came from.
#include <algorithm>
#include <format>
#include <set>
#include <span>

#include "lsp/jsontext.h"
#include "orchestrator/routing/answer.h"

namespace orchestrator::answer {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ident(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The first byte ignoring case, then the prefix as a subsequence.
bool prefix_match(std::string_view prefix, std::string_view candidate) {
  if (prefix.empty()) return true;
  if (candidate.empty() || lower(candidate[0]) != lower(prefix[0])) return false;
  std::size_t i = 0;
  for (char c : candidate) {
    if (i < prefix.size() && lower(c) == lower(prefix[i])) ++i;
  }
  return i == prefix.size();
}

bool starts_with_folded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

json position_json(base::Position position) { return json{{"line", position.line}, {"character", position.character}}; }

json range_json(base::Position start, base::Position end) {
  return json{{"start", position_json(start)}, {"end", position_json(end)}};
}

void mark_doubt(json& item, Marks marks, std::string_view source) {
  if (marks == Marks::off) return;
  json& details = item["labelDetails"];
  if (!details.is_object()) details = json::object();
  json const* description = lsp::find(details, "description");
  std::string old = description != nullptr && description->is_string() ? description->get<std::string>() : "";
  details["description"] = old.empty() ? std::string("\u00b7") : old + "\u2009\u00b7";
  std::string note = marks == Marks::verbose ? std::format("_marnel: {} answer, being checked_", source)
                                             : std::string("_from an earlier answer, being checked_");
  json* documentation = item.contains("documentation") ? &item["documentation"] : nullptr;
  if (documentation != nullptr && documentation->is_object()) {
    json const* value = lsp::find(*documentation, "value");
    std::string text = value != nullptr && value->is_string() ? value->get<std::string>() : "";
    (*documentation)["kind"] = "markdown";
    (*documentation)["value"] = text + "\n\n" + note;
  } else if (documentation != nullptr && documentation->is_string()) {
    item["documentation"] = json{{"kind", "markdown"}, {"value", documentation->get<std::string>() + "\n\n" + note}};
  } else {
    item["documentation"] = json{{"kind", "markdown"}, {"value", note}};
  }
}

}  // namespace

std::string label_of(json const& item) {
  std::string text;
  if (item.is_object()) {
    json const* filter = lsp::find(item, "filterText");
    json const* label = lsp::find(item, "label");
    if (filter != nullptr && filter->is_string() && !filter->get_ref<std::string const&>().empty()) {
      text = filter->get<std::string>();
    } else if (label != nullptr && label->is_string()) {
      text = label->get<std::string>();
    }
  }
  auto part = [](char c) { return ident(c) || c == '~'; };
  auto begin = std::ranges::find_if(text, part);
  auto end = std::find_if_not(begin, text.end(), part);
  return {begin, end};
}

bool provider_changed(Entry const& entry, Now const& now) {
  return !entry.provider.empty() && now.generation_of && now.generation_of(entry.provider) != entry.provider_generation;
}

Certainty certainty_of(Entry const& entry, Source source, Now const& now) {
  if (entry.fingerprint != now.fingerprint) return Certainty::uncertain;
  if (provider_changed(entry, now)) return Certainty::uncertain;
  auto by_generation = [&] {
    return entry.elsewhere_generation == now.elsewhere_generation ? Certainty::certain : Certainty::uncertain;
  };
  switch (source) {
    case Source::cache_k2: return entry.provider.empty() ? Certainty::uncertain : Certainty::certain;
    case Source::cache_k1: return entry.local_hash != now.local_hash ? Certainty::uncertain : by_generation();
    case Source::cache_k3: return by_generation();
    default: return Certainty::uncertain;
  }
}

namespace {

// The edit ranges and members a kept item gets where it is served again.
void shape_item(json& item, json const& insert_range, json const& replace_range, Certainty certainty) {
  if (!item.is_object()) return;
  json* edit = item.contains("textEdit") ? &item["textEdit"] : nullptr;
  if (edit != nullptr && edit->is_object()) {
    if (edit->contains("insert")) {
      (*edit)["insert"] = insert_range;
      (*edit)["replace"] = replace_range;
    } else {
      (*edit)["range"] = insert_range;
    }
  }
  item.erase("additionalTextEdits");
  if (certainty != Certainty::certain) {
    item["preselect"] = false;
    item.erase("commitCharacters");
  }
}

// One member of a written object changed: its value written instead (put in
// at its place when absent and `insert`), the member written with `inner`
// when it is an object, or, with neither, left out.
struct Override {
  std::string_view key;
  json const* value = nullptr;
  std::span<Override const> inner = {};
  bool insert = false;
};

// The object as write_text writes it, with the overrides (sorted by key)
// applied while writing, so that the object itself is neither copied nor
// changed.
void write_overridden(json const& object, std::span<Override const> overrides, std::string& out) {
  out += '{';
  bool first = true;
  auto key_of = [&](std::string_view key) {
    if (!first) out += ',';
    first = false;
    lsp::append_string_text(key, out);
    out += ':';
  };
  auto o = overrides.begin();
  auto put_absent = [&](std::string_view before) {
    for (; o != overrides.end() && (before.empty() ? true : o->key < before); ++o) {
      if (!o->insert || o->value == nullptr) continue;
      key_of(o->key);
      lsp::append_text(*o->value, out);
    }
  };
  for (auto const& [key, value] : object.get_ref<json::object_t const&>()) {
    if (!key.empty()) put_absent(key);
    if (o != overrides.end() && o->key == key) {
      Override const& change = *o++;
      if (change.value != nullptr) {
        key_of(key);
        lsp::append_text(*change.value, out);
      } else if (!change.inner.empty()) {
        key_of(key);
        if (value.is_object()) {
          write_overridden(value, change.inner, out);
        } else {
          lsp::append_text(value, out);
        }
      }
      continue;
    }
    key_of(key);
    lsp::append_text(value, out);
  }
  put_absent({});
  out += '}';
}

// Walks the kept items as compose_completion shapes them, handing each
// reply item to `take` (a kept one as const, already shaped unless `shaped`
// is false) in the reply's order; gives the labels and the doubtful count.
template <class Take>
std::pair<std::set<std::string>, std::uint64_t> walk_completion(Entry const& entry, Source source, Certainty certainty,
                                                                Context const& context, Marks marks,
                                                                std::optional<std::vector<std::string>> const& members,
                                                                bool changed, json const& insert_range,
                                                                json const& replace_range, Take take) {
  bool use_members =
      (context.place == Context::Place::member || context.place == Context::Place::arrow) && members.has_value();
  std::string_view source_name = name_of(source);
  std::uint64_t doubtful = 0;
  std::vector<json> demoted;
  std::set<std::string> labels;
  if (json const* kept = items_of(entry.result)) {
    for (json const& kept_item : *kept) {
      std::string label = label_of(kept_item);
      if (!prefix_match(context.word, label)) continue;
      labels.insert(label);
      bool const demote = use_members && !label.empty() && !std::ranges::contains(*members, label);
      bool const mark = marks == Marks::verbose || (changed && !use_members);
      if (!demote && !mark) {
        take(kept_item, false);
        continue;
      }
      json item = kept_item;
      shape_item(item, insert_range, replace_range, certainty);
      if (demote) {
        json const* sort = item.is_object() ? lsp::find(item, "sortText") : nullptr;
        item["sortText"] = "~" + (sort != nullptr && sort->is_string() ? sort->get<std::string>() : label);
        mark_doubt(item, marks, source_name);
        ++doubtful;
        demoted.push_back(std::move(item));
        continue;
      }
      mark_doubt(item, marks, source_name);
      if (marks != Marks::verbose) ++doubtful;
      take(item, true);
    }
  }
  if (use_members) {
    for (std::string const& name : *members) {
      if (!prefix_match(context.word, name) || labels.contains(name)) continue;
      labels.insert(name);
      json item{{"label", name},      {"kind", 5},          {"sortText", "0" + name},
                {"filterText", name}, {"preselect", false}, {"textEdit", {{"range", insert_range}, {"newText", name}}}};
      mark_doubt(item, marks, "outline");
      ++doubtful;
      take(item, true);
    }
  }
  for (json const& item : demoted) take(item, true);
  return {std::move(labels), doubtful};
}

struct Place {
  json insert_range;
  json replace_range;
};

Place place_of(Context const& context, std::string_view text, base::Position cursor) {
  std::size_t begin = std::min<std::size_t>(context.word_begin, text.size());
  std::size_t ident_end = begin;
  while (ident_end < text.size() && ident(text[ident_end])) ++ident_end;
  base::Position start = base::position_at(text, begin);
  base::Position end = base::position_at(text, ident_end);
  return {range_json(start, cursor), range_json(start, end)};
}

bool complete_list(Entry const& entry, Certainty certainty, Context const& context, std::uint64_t doubtful) {
  return certainty == Certainty::certain && entry.complete && starts_with_folded(context.word, entry.word) &&
         doubtful == 0;
}

}  // namespace

Composed compose_completion(Entry const& entry, Source source, Certainty certainty, Context const& context,
                            std::string_view text, base::Position cursor, Marks marks,
                            std::optional<std::vector<std::string>> const& members, bool changed) {
  Place const place = place_of(context, text, cursor);
  Composed out;
  json items = json::array();
  auto [labels, doubtful] =
      walk_completion(entry, source, certainty, context, marks, members, changed, place.insert_range,
                      place.replace_range, [&](json const& item, bool shaped) {
                        items.push_back(item);
                        if (!shaped) shape_item(items.back(), place.insert_range, place.replace_range, certainty);
                      });
  out.doubtful = doubtful;
  out.result = json{{"isIncomplete", !complete_list(entry, certainty, context, doubtful)}, {"items", std::move(items)}};
  return out;
}

ComposedText compose_completion_text(Entry const& entry, Source source, Certainty certainty, Context const& context,
                                     std::string_view text, base::Position cursor, Marks marks,
                                     std::optional<std::vector<std::string>> const& members, bool changed) {
  Place const place = place_of(context, text, cursor);
  json const no_preselect = false;
  bool const certain = certainty == Certainty::certain;
  // Sorted by key, as the members of an object are.
  Override const insert_edit[] = {{"insert", &place.insert_range, {}, true},
                                  {"replace", &place.replace_range, {}, true}};
  Override const range_edit[] = {{"range", &place.insert_range, {}, true}};
  ComposedText out;
  auto [labels, doubtful] =
      walk_completion(entry, source, certainty, context, marks, members, changed, place.insert_range,
                      place.replace_range, [&](json const& item, bool shaped) {
                        if (out.count++ != 0) out.items += ',';
                        if (shaped || !item.is_object()) {
                          lsp::append_text(item, out.items);
                          return;
                        }
                        std::span<Override const> edit = range_edit;
                        if (json const* text_edit = lsp::find(item, "textEdit");
                            text_edit != nullptr && text_edit->is_object() && text_edit->contains("insert"))
                          edit = insert_edit;
                        Override const changes[] = {{"additionalTextEdits"},
                                                    {"commitCharacters", nullptr, {}, false},
                                                    {"preselect", &no_preselect, {}, true},
                                                    {"textEdit", nullptr, edit, false}};
                        if (certain) {
                          Override const kept[] = {changes[0], changes[3]};
                          write_overridden(item, kept, out.items);
                        } else {
                          write_overridden(item, changes, out.items);
                        }
                      });
  out.labels = std::move(labels);
  out.doubtful = doubtful;
  out.incomplete = !complete_list(entry, certainty, context, doubtful);
  return out;
}

std::string_view ComposedText::head() const {
  return incomplete ? R"({"isIncomplete":true,"items":[)" : R"({"isIncomplete":false,"items":[)";
}

Composed compose_hover(Entry const& entry, Source source, Certainty certainty, Context const& context,
                       std::string_view text, Marks marks) {
  Composed out{entry.result, 0};
  if (!out.result.is_object()) out.result = json::object();
  out.result["range"] =
      range_json(base::position_at(text, context.word_begin), base::position_at(text, context.word_end));
  json* contents = out.result.contains("contents") ? &out.result["contents"] : nullptr;
  if (marks == Marks::verbose && contents != nullptr && contents->is_object()) {
    json const* value = lsp::find(*contents, "value");
    std::string old = value != nullptr && value->is_string() ? value->get<std::string>() : "";
    (*contents)["value"] = std::format("{}\n\n---\n_marnel: {} answer ({})_", old, name_of(source), name_of(certainty));
  }
  return out;
}

Composed compose_signature(Entry const& entry, Context const& context) {
  Composed out{entry.result, 0};
  if (!out.result.is_object()) out.result = json::object();
  out.result["activeParameter"] = context.argument;
  return out;
}

std::optional<json> compose_jump(Entry const& entry, Certainty certainty, std::optional<json> const& location) {
  if (certainty == Certainty::certain) return entry.result;
  return location;
}

namespace {

std::set<std::string> labels_of(json const& result) {
  std::set<std::string> out;
  if (json const* items = items_of(result)) {
    for (json const& item : *items) out.insert(label_of(item));
  }
  return out;
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> difference(json const& served, json const& fresh) {
  return difference(labels_of(served), fresh);
}

std::pair<std::uint64_t, std::uint64_t> difference(std::set<std::string> const& a, json const& fresh) {
  std::set<std::string> b = labels_of(fresh);
  auto missing = [](std::set<std::string> const& from, std::set<std::string> const& in) {
    return static_cast<std::uint64_t>(
        std::ranges::count_if(from, [&](std::string const& l) { return !in.contains(l); }));
  };
  return {missing(a, b), missing(b, a)};
}

json to_json(Provenance const& provenance) {
  bool authoritative = provenance.certainty == Certainty::authoritative;
  json out{{"authoritative", authoritative},
           {"certainty", name_of(provenance.certainty)},
           {"source", name_of(provenance.source)}};
  if (!authoritative) {
    out["ageMs"] = provenance.age_ms;
    out["enginePending"] = provenance.engine_pending;
    out["providerChanged"] = provenance.provider_changed;
  }
  if (!provenance.note.empty()) out["note"] = provenance.note;
  return out;
}

std::string note_for(Kind kind, Provenance const& provenance) {
  if (provenance.certainty == Certainty::authoritative) return {};
  std::int64_t age = std::max<std::int64_t>(provenance.age_ms, 0);
  std::string ago = age < 60000 ? std::format("{} s ago", age / 1000) : std::format("{} min ago", age / 60000);
  bool plural = kind == Kind::completion || kind == Kind::signature_help;
  std::string_view subject = kind == Kind::completion       ? "The completions"
                             : kind == Kind::signature_help ? "The signatures"
                             : kind == Kind::hover          ? "The hover"
                                                            : "The location";
  std::string_view come = plural ? "come" : "comes";
  if (provenance.source == Source::outline) {
    return std::format(
        "{} {} placed by reading the file's text, not by the compiler; the compiler's answer was not in yet.", subject,
        plural ? "were" : "was");
  }
  if (provenance.provider_changed) {
    return std::format("{} {} from an answer kept {}; the file that defines what {} about changed since.", subject,
                       come, ago, plural ? "they are" : "it is");
  }
  if (provenance.certainty == Certainty::uncertain) {
    return std::format("{} {} from an answer kept {}; files changed since, so it may be out of date.", subject, come,
                       ago);
  }
  return std::format("{} {} from an answer kept {}; nothing it depends on changed since.", subject, come, ago);
}

}  // namespace orchestrator::answer
