// Upkeep of the workspace folders in the cache: setting aside the folders of
// instances that are gone.
//
// A shared instance works in `instances/<token>` of its workspace folder and
// removes it when it shuts down; one that crashed leaves it behind. The owner
// renames such folders by "{}.trash-{}" (the folder, then its own token) so
// that a later sweep removes them, and so that no instance that comes back
// finds half its files gone.
#pragma once

#include <cstdint>
#include <string_view>

namespace orchestrator::cache {

// Renames the folders below `<workspace_folder>/instances` whose instance is
// gone and returns how many. With an instance.json the record decides
// (instance_record_gone: a live process keeps its folder, an `at` in the
// future never condemns it); without one, a folder none of whose files
// changed within `grace_seconds` is gone. Folders already set aside are
// skipped, and errors skip the folder.
std::uint64_t rename_dead_instances(std::string_view workspace_folder, std::int64_t now_ms, std::string_view token,
                                    std::int64_t grace_seconds);

}  // namespace orchestrator::cache
