// The engine payload as an owner of workspaces (an editor session, a
// headless kernel) finds and checks it: resolved from the session options,
// with the file that remembers the digests of its files between starts, and
// whatever is wrong with it logged one problem a line. The session checks
// on a worker while its workspaces read their projects; the kernel checks
// before its one workspace is made.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/payload.h"
#include "orchestrator/workspace.h"

namespace orchestrator {

// <cache directory>/payload-integrity.json.
std::string payload_integrity_file();
engine::PayloadRequest payload_request(SessionOptions const& options);
// Logs each problem verify_payload_integrity found at error level; true
// when there was one, which makes the payload corrupt.
bool note_payload_problems(std::vector<std::pair<std::string, std::string>> const& problems);
// The problems as the status names them: the first, and how many more.
std::string payload_problem_text(std::vector<std::pair<std::string, std::string>> const& problems);
// The check's answer: sound without problems, else corrupt with their text.
engine::PayloadCheck payload_check_of(std::vector<std::pair<std::string, std::string>> const& problems);

}  // namespace orchestrator
