// Files the workspace must not edit (the build tool's own interface sources):
// edits of them are refused, and a workspace edit that touches one is
// replaced by the refusal.
#include "base/path.h"
#include "orchestrator/routing/routing.h"
#include "orchestrator/workspaceimpl.h"

namespace orchestrator {

namespace {

bool is_int(json const* value) { return value != nullptr && value->is_number_integer(); }

// Rejects missing, non-integer and negative coordinates, so that point() may read both members
// unchecked.
bool valid_position(json const* position) {
  if (position == nullptr || !position->is_object()) return false;
  json const* line = lsp::find(*position, "line");
  json const* character = lsp::find(*position, "character");
  return is_int(line) && is_int(character) && line->get<std::int64_t>() >= 0 && character->get<std::int64_t>() >= 0;
}

// Pairs compare by line first and character second, so 3:9 comes before 4:0. The members must
// exist and be integers: call it only on a position that valid_position() accepted.
std::pair<std::int64_t, std::int64_t> point(json const& position) {
  return {position["line"].get<std::int64_t>(), position["character"].get<std::int64_t>()};
}

// The order of the tests matters: point() runs only after both ends have passed. An empty range,
// with start equal to end, is valid.
bool valid_range(json const* range) {
  if (range == nullptr || !range->is_object()) return false;
  json const* start = lsp::find(*range, "start");
  json const* end = lsp::find(*range, "end");
  return valid_position(start) && valid_position(end) && point(*start) <= point(*end);
}

// Both ranges must have passed valid_range() first. Shared ends count as within: 5:0 to 5:9 lies
// within 5:0 to 7:1.
bool range_within(json const& inner, json const& outer) {
  return point(inner["start"]) >= point(outer["start"]) && point(inner["end"]) <= point(outer["end"]);
}

}  // namespace

// True means the job has been finished here and must not be used again; false leaves it open for
// the caller to go on with.
bool Workspace::Impl::refuse_edit(std::uint64_t id) {
  Job& job = jobs.at(id);
  switch (job.view.traits->read_only) {
    case lsp::ReadOnlyAnswer::asked: return false;
    case lsp::ReadOnlyAnswer::empty_list: finish_job(id, json::array(), std::nullopt); return true;
    case lsp::ReadOnlyAnswer::null: finish_job(id, nullptr, std::nullopt); return true;
    case lsp::ReadOnlyAnswer::error: finish_job_with_error(id, ReadOnlyFiles::refusal(job.path)); return true;
  }
  return false;
}

// Confirms in two rounds that a rename's symbol lives outside the read-only files. The first round
// asks for the definition, the second (`retry`) for the declaration, and only when both pass does
// ask_next() carry the job on. `stamp` is the closed file's stamp, taken in the first round and
// handed to the second; any doubt ends the job with an error.
void Workspace::Impl::preflight_rename(std::uint64_t id, bool retry, std::optional<os::fs::stamp> stamp) {
  Job& job = jobs.at(id);
  std::string uri = uri_of_params(job.params);
  Document const* document = uri.empty() ? nullptr : documents.find(uri);
  json const* position = lsp::find(job.params, "position");
  if (core_engine == nullptr || position == nullptr || !position->is_object() ||
      !is_int(lsp::find(*position, "line")) || !is_int(lsp::find(*position, "character"))) {
    finish_job_with_error(id, ReadOnlyFiles::unconfirmed_rename("the symbol's document or compiler is unavailable"));
    return;
  }
  // A stamp on the second round means the document was closed during the first. If it is open now,
  // its text may differ from what the first answer was about.
  if (retry && document != nullptr && stamp) {
    finish_job_with_error(
        id, ReadOnlyFiles::unconfirmed_rename("the closed document was opened while resolving the symbol"));
    return;
  }
  std::optional<std::int64_t> version;
  // An open document is pinned by its version, a closed one by its file stamp. The second round
  // keeps the first round's stamp, so a change on disk between the rounds still shows.
  if (document != nullptr) {
    version = document->version;
  } else if (!retry) {
    stamp = base::file_stamp(job.path);
    if (!stamp) {
      finish_job_with_error(id, ReadOnlyFiles::unconfirmed_rename("the closed document has no stable file stamp"));
      return;
    }
  } else if (!stamp) {
    finish_job_with_error(id, ReadOnlyFiles::unconfirmed_rename("the closed document has no stable file stamp"));
    return;
  }
  // Taken before asking and compared when the answer comes: a project loaded in between could
  // resolve the symbol elsewhere.
  auto model_then = model_road.model();
  std::int32_t generation_then = model_road.load_generation();
  job.preflight = true;
  lsp::MethodTraits const& asked = lsp::traits_of(retry ? lsp::Method::declaration : lsp::Method::definition);
  std::string_view method = asked.name;
  // Set in the first round only and counted from the job's start, so both rounds share one budget.
  // With a 10 second budget, a first round that took 7 leaves 3 for the second.
  if (!retry)
    job.deadline =
        job.started + lsp::traits_of(lsp::Method::definition).answer_budget.value_or(std::chrono::seconds(10));

  // The request view points at these parameters, so the reply holds a share of them to keep them
  // alive while the engine works. `newName` belongs to the rename alone and is dropped from the
  // lookup.
  auto params = std::make_shared<json>(job.params);
  params->erase("newName");
  json message = lsp::make_request(job.id, method, *params);
  engine::RequestView view{asked, method, params.get(), job.path, job.text};
  // Captures the id and not the job, which may have ended before the answer comes; the lookup
  // below then finds nothing and the answer is dropped.
  auto reply = [this, id, uri, version, generation_then, model_then, retry, stamp, params](engine::Answer answer) {
    if (closing) return;
    Job* found = jobs.find(id);
    if (found == nullptr || !found->preflight) return;
    Job& job = *found;
    if (!job.deadline || steady_now() >= *job.deadline) {
      finish_job_with_error(id, ReadOnlyFiles::unconfirmed_rename("symbol ownership lookup timed out"));
      return;
    }
    // Tested before the general check for a result, so that a cancelled request ends as cancelled
    // and not as an unconfirmed rename.
    if (answer.kind == engine::Answer::Kind::cancelled) {
      finish_job_cancelled(id);
      return;
    }
    Document const* now_open = documents.find(uri);
    // Stays false when the document was opened or closed meanwhile. For an open document the text
    // is compared too, since one closed and opened again may carry the same version number.
    bool unchanged = false;
    if (version) {
      unchanged = now_open != nullptr && now_open->version == *version && now_open->text == job.text;
    } else if (now_open == nullptr && stamp) {
      unchanged = base::file_stamp(job.path) == stamp;
    }
    if (!unchanged || model_road.load_generation() != generation_then || model_road.model() != model_then) {
      finish_job_with_error(
          id, ReadOnlyFiles::unconfirmed_rename("the document or project changed while resolving the symbol"));
      return;
    }
    if (answer.kind != engine::Answer::Kind::result) {
      finish_job_with_error(id, ReadOnlyFiles::unconfirmed_rename("the compiler did not resolve the symbol"));
      return;
    }
    std::vector<std::string> paths;
    // Accepts both shapes the protocol allows, a link with `targetUri` or a plain location with
    // `uri`, and collects the path of each valid one.
    auto location = [&](json const& value) {
      if (!value.is_object()) return false;
      json const* target = lsp::find(value, "targetUri");
      json const* uri_value = target;
      if (target != nullptr) {
        json const* range = lsp::find(value, "targetRange");
        json const* selection = lsp::find(value, "targetSelectionRange");
        if (!target->is_string() || !valid_range(range) || !valid_range(selection) || !range_within(*selection, *range))
          return false;
      } else {
        uri_value = lsp::find(value, "uri");
        if (uri_value == nullptr || !uri_value->is_string() || !valid_range(lsp::find(value, "range"))) return false;
      }
      std::string path = uris.path_of(uri_value->get_ref<std::string const&>());
      if (path.empty()) return false;
      paths.push_back(std::move(path));
      return true;
    };
    json const& result = answer.payload;
    // A single bad entry fails the whole answer, since its unknown place could be a read-only
    // file. An empty list and null fail as well: neither says where the symbol lives.
    bool valid = result.is_array() ? !result.empty() && std::ranges::all_of(result, location) : location(result);
    if (!valid) {
      finish_job_with_error(id,
                            ReadOnlyFiles::unconfirmed_rename("the compiler returned no valid definition location"));
      return;
    }
    // One read-only location among several is enough to refuse, as the rename would have to edit
    // that file too.
    for (std::string const& path : paths) {
      if (read_only.contains(path)) {
        finish_job_with_error(id, ReadOnlyFiles::refusal(path));
        return;
      }
    }
    if (retry) {
      // Both are cleared before the rename goes on: the deadline was the lookup's, and an answer
      // that finds the flag unset is ignored above.
      job.preflight = false;
      job.deadline.reset();
      ask_next(id);
    } else {
      preflight_rename(id, true, stamp);
    }
  };
  core_engine->request(view, message, later(std::move(reply)));
}

}  // namespace orchestrator
