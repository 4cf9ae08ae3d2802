// One module cache for every instance on a workspace.
//
// The changed clangd keeps its module files under the folder of the
// database it is given, and each instance gives its own database. So that a
// second editor window, a command-line run or the daemon reuses what the
// first instance built, an instance that works in a folder of its own turns
// its database's `.cache` into a link to the one of the workspace folder's
// database of the same context. The clangds then meet in one cache, whose
// ledger, leases and per-source locks keep them apart.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace engine::clangd {

// The module cache clangd keeps beside the database of that folder.
std::string module_cache_of(std::string const& database);

// Makes `<database>/.cache` a link to `<shared_database>/.cache`, which it
// makes first (private to the user). True when the link is there now
// (already made, or made), false when the two are one folder; an error when
// something else stands at the link's place or the link cannot be made, and
// the instance keeps a cache of its own. For a `confined` clangd, which is
// granted the shared cache by its name, the shared cache must also be one
// that may be so granted (below), or no link is left.
std::expected<bool, std::string> share_module_cache(std::string const& database, std::string const& shared_database,
                                                    bool confined = false);

// Whether the shared module cache may be granted writable to a confined
// clangd by its name: a folder of this user's own that no other user may
// write, reached through no link. The workspace folder's clangd may write
// beside it, and a link it put in the cache's place would grant its target
// instead. The reason when not, naming the folder as `what`.
std::expected<void, std::string> grantable_module_cache(std::string const& folder,
                                                        std::string_view what = "the shared module cache");

// The shared cache `shared_cache` judged as above for the instance whose
// database is `database`; when it may not be granted, the link
// `<database>/.cache` goes too, so the instance's clangd makes a cache of its
// own. The reason when not.
std::expected<void, std::string> keep_share_grantable(std::string const& database, std::string const& shared_cache);

// An instance's clangd starts from the memos the workspace folder's clangd
// left (its checks of the module files both now share), unless it has memos
// of its own. It writes its own: the other's stay as that one wrote them.
void seed_module_memos(std::string const& memo_directory, std::string const& shared_memo_directory);

// Whether a module file clangd read is one the shared cache's own rules
// govern, which nothing but clangd may move or remove: a file of the owned
// module cache (its ledger lists a published payload, peers read it under
// leases, and only its cleaning removes a generation's files), of a worker
// units root (held through the units' leases), or a reader's private copy
// beside its lease file (removed by its reader, or by clangd's maintenance
// once the reader is gone: moved alone, it would leave its lease for good).
// Such files are checked by the cache itself before every reuse.
bool governed_by_module_cache(std::string_view file);

}  // namespace engine::clangd
