// The model cache file, input stamps and the model's JSON form.
#include "project/modelcache.h"

#include <algorithm>
#include <format>
#include <map>

#include "base/glob.h"
#include "base/log.h"
#include "base/path.h"
#include "base/sha256.h"
#include "project/infer.h"
#include "project/providers.h"
#include "spec/jsonread.h"
#include "zuvolibs/os/fs.h"

namespace project {

namespace {

using json = nlohmann::json;

constexpr std::uint64_t DIGEST_LIMIT = 1048576;
// A cached model of a very large project stays far below this.
constexpr std::uint64_t CACHE_FILE_LIMIT = 512u << 20;

bool is_pattern(std::string_view path) { return path.find_first_of("*?[") != std::string_view::npos; }

// Typed reads that refuse a member of another type instead of throwing.
struct Reader {
  json const& object;
  std::string error;

  template <class T, class Test>
  T get(std::string_view key, T fallback, Test test) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!test(*it)) {
      if (error.empty()) error = std::format("\"{}\" has the wrong type", key);
      return fallback;
    }
    return it->template get<T>();
  }
  std::string text(std::string_view key, std::string fallback = {}) {
    return get<std::string>(key, std::move(fallback), [](json const& v) { return v.is_string(); });
  }
  std::int64_t integer(std::string_view key, std::int64_t fallback) {
    return get<std::int64_t>(key, fallback, [](json const& v) { return v.is_number_integer(); });
  }
  std::uint64_t unsigned_integer(std::string_view key, std::uint64_t fallback) {
    return get<std::uint64_t>(key, fallback, [](json const& v) { return v.is_number_unsigned(); });
  }
  bool boolean(std::string_view key, bool fallback) {
    return get<bool>(key, fallback, [](json const& v) { return v.is_boolean(); });
  }
};

std::optional<SourceKind> source_from_name(std::string_view name) {
  for (int i = 0; i <= 6; ++i) {
    auto kind = static_cast<SourceKind>(i);
    if (to_string(kind) == name) return kind;
  }
  return std::nullopt;
}

json issues_to_json(std::vector<ModelIssue> const& issues) {
  json out = json::array();
  for (ModelIssue const& issue : issues) out.push_back({{"code", issue.code}, {"message", issue.message}});
  return out;
}

std::vector<ModelIssue> issues_from_json(json const& value) {
  std::vector<ModelIssue> out;
  if (!value.is_array()) return out;
  for (json const& element : value) {
    if (!element.is_object()) continue;
    out.push_back({spec::string_or(element, "code"), spec::string_or(element, "message"), ""});
  }
  return out;
}

// Converts an ordered JSON value into a plain one, whose objects sort their
// members by name.
json plain(nlohmann::ordered_json const& value) {
  if (value.is_object()) {
    json out = json::object();
    for (auto const& [key, member] : value.items()) out[key] = plain(member);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (auto const& element : value) out.push_back(plain(element));
    return out;
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  return nullptr;
}

// The files watch patterns stand for now, below the fixed part of each
// pattern. Patterns that share that part (an inferred model's eight) share
// one walk of the tree.
class PatternExpander {
 public:
  std::vector<std::string> expand(std::string const& pattern) {
    auto style = base::host_path_style();
    std::string generic = pattern;
    std::ranges::replace(generic, '\\', '/');
    auto first = generic.find_first_of("*?[{");
    auto slash = generic.rfind('/', first);
    if (slash == std::string::npos) return {};
    std::string directory = base::normalize_path(generic.substr(0, slash == 0 ? 1 : slash), style);
    auto [walk, added] = walks_.try_emplace(directory);
    if (added) {
      for (std::string file : base::files_under(directory, {}, SKIPPED_DIRECTORIES)) {
        std::string spelled = file;
        std::ranges::replace(spelled, '\\', '/');
        walk->second.emplace_back(std::move(file), std::move(spelled));
      }
    }
    std::vector<std::string> found;
    bool fold = base::host_folds_case();
    for (auto const& [file, spelled] : walk->second) {
      if (base::glob_match(generic, spelled, fold)) found.push_back(file);
    }
    return found;
  }

 private:
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> walks_;
};

// The extra path, the joined inputs and the files their patterns match now,
// sorted, without repeats.
std::vector<std::string> input_list(std::string_view root, std::span<std::string const> inputs,
                                    std::string_view extra) {
  auto style = base::host_path_style();
  std::vector<std::string> list;
  PatternExpander expander;
  if (!extra.empty()) list.emplace_back(extra);
  for (std::string const& input : inputs) {
    std::string path = base::is_absolute_path(input, style) ? input : base::join_path(root, input, style);
    if (is_pattern(path)) {
      auto matched = expander.expand(path);
      list.insert(list.end(), matched.begin(), matched.end());
    }
    list.push_back(std::move(path));
  }
  std::ranges::sort(list);
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

json stamp_to_json(InputStamp const& stamp) {
  return {{"path", stamp.path},
          {"present", stamp.present},
          {"size", stamp.size},
          {"modified", stamp.modified},
          {"content", stamp.content}};
}

}  // namespace

json derived_options_to_json(spec::Database const& database) {
  json sets = json::array();
  json units = json::array();
  for (std::size_t i = 0; i < database.sets.size(); ++i) {
    spec::Set const& set = database.sets[i];
    if (set.options_derived) sets.push_back(i);
    for (std::size_t j = 0; j < set.translation_units.size(); ++j) {
      if (set.translation_units[j].options_derived) units.push_back(json::array({i, j}));
    }
  }
  return {{"sets", std::move(sets)}, {"units", std::move(units)}};
}

json model_to_json(ProjectModel const& model) {
  json facts = json::object();
  for (auto const& [id, f] : model.facts) facts[id] = toolchain::facts_to_json(f);
  json out = json::object();
  out["facts"] = std::move(facts);
  out["root"] = model.root;
  out["source"] = to_string(model.source);
  out["detected"] = to_string(model.detected);
  out["level"] = model.level;
  out["tier"] = model.tier;
  out["usesKit"] = model.uses_kit;
  out["watch"] = model.watch;
  out["buildTrees"] = model.build_trees;
  out["issues"] = issues_to_json(model.issues);
  out["notices"] = issues_to_json(model.notices);
  out["profile"] = {
      {"kind", model.kind}, {"compiler", model.compiler}, {"stdlib", model.stdlib}, {"target", model.target}};
  TargetSelection const& t = model.target_selection;
  out["targetSelection"] = {{"mode", t.mode},
                            {"requestedTarget", t.requested_target},
                            {"source", t.source},
                            {"reason", t.reason},
                            {"evidencePath", t.evidence_path}};
  out["database"] = plain(spec::to_json(model.database));
  out["optionsDerived"] = derived_options_to_json(model.database);
  return out;
}

std::expected<ProjectModel, base::Error> model_from_json(json const& value) {
  if (!value.is_object()) return base::fail("model-cache", "the cached model is not an object");
  auto database_member = value.find("database");
  if (database_member == value.end()) return base::fail("model-cache", "the cached model has no database");
  auto database = spec::from_json(*database_member, "");
  if (!database) return std::unexpected(database.error());

  ProjectModel model;
  Reader read{value, {}};
  model.root = read.text("root");
  std::string source = read.text("source", "inferred");
  model.source = source_from_name(source).value_or(SourceKind::inferred);
  model.detected = source_from_name(read.text("detected", std::string(to_string(model.source)))).value_or(model.source);
  model.level = static_cast<std::int32_t>(read.integer("level", 2));
  model.tier = static_cast<std::int32_t>(read.integer("tier", tier_of(model.source)));
  model.uses_kit = read.boolean("usesKit", false);
  model.database = std::move(*database);

  if (auto derived = value.find("optionsDerived"); derived != value.end() && derived->is_object()) {
    auto& sets = model.database.sets;
    if (auto list = derived->find("sets"); list != derived->end() && list->is_array()) {
      for (json const& element : *list) {
        if (element.is_number_unsigned() && element.get<std::uint64_t>() < sets.size()) {
          sets[element.get<std::size_t>()].options_derived = true;
        }
      }
    }
    if (auto list = derived->find("units"); list != derived->end() && list->is_array()) {
      for (json const& element : *list) {
        if (!element.is_array() || element.size() != 2 || !element[0].is_number_unsigned() ||
            !element[1].is_number_unsigned()) {
          continue;
        }
        auto i = element[0].get<std::uint64_t>();
        auto j = element[1].get<std::uint64_t>();
        if (i < sets.size() && j < sets[i].translation_units.size())
          sets[i].translation_units[j].options_derived = true;
      }
    }
  }
  if (auto watch = value.find("watch"); watch != value.end()) {
    if (!watch->is_array()) return base::fail("model-cache", "the cached model's \"watch\" has the wrong type");
    for (json const& element : *watch) {
      if (element.is_string()) model.watch.push_back(element.get<std::string>());
    }
  }
  if (auto trees = value.find("buildTrees"); trees != value.end() && trees->is_array()) {
    for (json const& element : *trees) {
      // The cache is a file like any other: what it names is judged again.
      if (element.is_string() && may_be_build_tree(element.get_ref<std::string const&>()))
        model.build_trees.push_back(element.get<std::string>());
    }
  }
  model.target_selection.mode.clear();
  if (auto selection = value.find("targetSelection"); selection != value.end() && selection->is_object()) {
    model.target_selection.mode = spec::string_or(*selection, "mode");
    model.target_selection.requested_target = spec::string_or(*selection, "requestedTarget");
    model.target_selection.source = spec::string_or(*selection, "source");
    model.target_selection.reason = spec::string_or(*selection, "reason");
    model.target_selection.evidence_path = spec::string_or(*selection, "evidencePath");
  }
  if (auto issues = value.find("issues"); issues != value.end()) model.issues = issues_from_json(*issues);
  if (auto notices = value.find("notices"); notices != value.end()) model.notices = issues_from_json(*notices);
  if (auto profile = value.find("profile"); profile != value.end() && profile->is_object()) {
    model.kind = spec::string_or(*profile, "kind");
    model.compiler = spec::string_or(*profile, "compiler");
    model.stdlib = spec::string_or(*profile, "stdlib");
    model.target = spec::string_or(*profile, "target");
  }
  if (auto facts = value.find("facts"); facts != value.end() && facts->is_object()) {
    for (auto const& [id, entry] : facts->items()) {
      if (auto f = toolchain::facts_from_json(entry)) model.facts.emplace(id, std::move(*f));
    }
  }
  if (!read.error.empty()) return base::fail("model-cache", std::format("the cached model's {}", read.error));
  return model;
}

std::string cache_file_name(SourceKind kind) { return std::format("model.{}.json", to_string(kind)); }

std::expected<void, base::Error> save_model(std::string_view directory, CachedModel const& cached) {
  json inputs = json::array();
  for (InputStamp const& stamp : cached.inputs) inputs.push_back(stamp_to_json(stamp));
  json envelope = {{"inputs", std::move(inputs)},
                   {"version", 3},
                   {"fingerprint", cached.fingerprint},
                   {"producer", cached.producer},
                   {"producerVersion", cached.producer_version},
                   {"savedAtMs", cached.saved_at_ms},
                   {"producerMs", cached.producer_ms},
                   {"model", model_to_json(cached.model)}};
  // Text that is not UTF-8 (a path in another encoding) is written with
  // replacement characters rather than ending the process.
  std::string text = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string path = base::join_path(directory, cache_file_name(cached.model.detected), base::host_path_style());
  // The producer's answer is saved on the session thread as the editor opens
  // its first files; a cache emptied by a power loss is refused on reading
  // and the model loaded again, so the disk is not waited for.
  if (auto written = os::fs::write_atomic(os::fs::from_utf8(path), text, os::fs::durability::unflushed); !written) {
    return base::fail("write-file", written.error());
  }
  return {};
}

std::optional<CachedModel> load_model(std::string_view directory, SourceKind kind) {
  std::string path = base::join_path(directory, cache_file_name(kind), base::host_path_style());
  auto text = os::fs::read(os::fs::from_utf8(path), CACHE_FILE_LIMIT);
  if (!text) return std::nullopt;
  auto value = spec::parse_strict(*text);
  if (!value || !value->is_object()) return std::nullopt;
  Reader read{*value, {}};
  if (read.integer("version", 0) != 3 || !read.error.empty()) return std::nullopt;
  auto model_member = value->find("model");
  if (model_member == value->end()) return std::nullopt;
  auto model = model_from_json(*model_member);
  if (!model) {
    base::log::info("the cached {} model cannot be read ({}); it is ignored", to_string(kind), model.error().message);
    return std::nullopt;
  }
  // A fallback model (detected as one kind, built as another) is kept under
  // the kind detection found.
  if (model->detected != kind && model->source != kind) return std::nullopt;
  // A build tree is kept only where the project or its provider's own
  // build folder lies: a cache file, whoever wrote it, opens nothing else.
  auto const style = base::host_path_style();
  bool const fold = base::host_folds_case();
  std::vector<std::string> own;
  for (std::string_view folder : {std::string_view(model->root)}) own.emplace_back(folder);
  for (BuildSystemProvider const* provider : registered_providers())
    own.push_back(base::join_path(directory, provider->id(), style));
  std::erase_if(model->build_trees, [&](std::string const& tree) {
    std::string const normal = base::normalize_path(tree, style);
    std::string const resolved = base::canonical_path(normal);
    return model->root.empty() || std::ranges::none_of(own, [&](std::string const& folder) {
             std::string const real = base::canonical_path(folder);
             return base::is_within(normal, folder, fold) &&
                    base::is_within(resolved, real.empty() ? folder : real, fold);
           });
  });
  CachedModel cached;
  cached.model = std::move(*model);
  cached.fingerprint = read.text("fingerprint");
  cached.producer = read.text("producer");
  cached.producer_version = read.text("producerVersion");
  cached.saved_at_ms = read.integer("savedAtMs", 0);
  cached.producer_ms = read.integer("producerMs", 0);
  if (auto inputs = value->find("inputs"); inputs != value->end() && inputs->is_array()) {
    for (json const& element : *inputs) {
      if (!element.is_object()) continue;
      Reader stamp{element, {}};
      InputStamp s{stamp.text("path"), stamp.boolean("present", false), stamp.unsigned_integer("size", 0),
                   stamp.integer("modified", 0), stamp.text("content")};
      if (!stamp.error.empty()) return std::nullopt;
      cached.inputs.push_back(std::move(s));
    }
  }
  if (!read.error.empty()) return std::nullopt;
  return cached;
}

std::string inputs_fingerprint(std::string_view root, std::span<std::string const> inputs, std::string_view extra,
                               std::string_view producer, std::string_view producer_version) {
  std::string text = std::format("producer\t{}\t{}\n", producer, producer_version);
  if (!producer.empty()) {
    if (auto stamp = base::file_stamp(producer))
      text += std::format("producer-file\t{}\t{}\n", stamp->size, stamp->modified);
  }
  for (std::string const& path : input_list(root, inputs, extra)) {
    auto stamp = is_pattern(path) ? std::nullopt : base::file_stamp(path);
    text += stamp ? std::format("{}\t{}\t{}\n", path, stamp->size, stamp->modified) : std::format("{}\tabsent\n", path);
  }
  return base::sha256_hex(text);
}

std::vector<InputStamp> input_stamps(std::string_view root, std::span<std::string const> inputs, std::string_view extra,
                                     std::string_view producer) {
  std::vector<InputStamp> stamps;
  if (!producer.empty()) {
    InputStamp s;
    s.path = producer;
    if (auto stamp = base::file_stamp(producer)) {
      s.present = true;
      s.size = stamp->size;
      s.modified = stamp->modified;
    }
    stamps.push_back(std::move(s));
  }
  for (std::string const& path : input_list(root, inputs, extra)) {
    InputStamp s;
    s.path = path;
    if (!is_pattern(path)) {
      if (auto stamp = base::file_stamp(path)) {
        s.present = true;
        s.size = stamp->size;
        s.modified = stamp->modified;
        if (stamp->size <= DIGEST_LIMIT) {
          if (auto content = os::fs::read(os::fs::from_utf8(path), DIGEST_LIMIT))
            s.content = base::sha256_hex(*content);
        }
      }
    }
    stamps.push_back(std::move(s));
  }
  return stamps;
}

InputComparison compare_inputs(std::span<InputStamp const> cached, std::span<InputStamp const> current) {
  std::map<std::string_view, InputStamp const*> before;
  std::map<std::string_view, InputStamp const*> after;
  for (InputStamp const& s : cached) before.try_emplace(s.path, &s);
  for (InputStamp const& s : current) after.try_emplace(s.path, &s);
  InputComparison result;
  auto say = [&](std::string message) {
    if (result.reason.empty()) result.reason = std::move(message);
  };
  for (auto const& [path, old] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      say(std::format("{} is no longer an input", path));
      continue;
    }
    InputStamp const& now = *it->second;
    if (*old == now) continue;
    if (old->present != now.present) {
      say(std::format("{} {}", path, now.present ? "appeared" : "was removed"));
    } else if (!old->content.empty() && now.content == old->content && old->size == now.size) {
      ++result.same_content;
    } else if (old->size == now.size) {
      say(std::format("{} changed (modified again{})", path, old->content.empty() ? "" : ", other content"));
    } else {
      say(std::format("{} changed ({} -> {} bytes)", path, old->size, now.size));
    }
  }
  for (auto const& [path, now] : after) {
    if (!before.contains(path)) say(std::format("{} is a new input", path));
  }
  result.unchanged = result.reason.empty();
  return result;
}

}  // namespace project
