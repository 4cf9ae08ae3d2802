// The per-user store of the toolchain's module units.
//
// The standard library's `std` of one compiler and library, and the module
// units of installed packages, build to the same module file in every
// project that asks with the same flags. The changed clangd keeps such units
// under one root beside the workspace caches, so that a second project
// reuses what the first built; its owned cache's ledger, leases and
// validation govern the files there as they do a project's own. Only units
// under the toolchain's and the package stores' own trees go there, never
// the project's.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace engine::clangd {

// The store's folder under the user's cache root.
std::string toolchain_module_store_of(std::string const& cache_root);

// Makes `folder` (private to the user, with its parents) and judges it as
// the shared module cache is: a folder of this user's own that no other user
// may write, reached through no link, since other users' module files must
// never be read and a confined clangd is granted it by its name. The
// normalised folder, or the reason it may not be used.
std::expected<std::string, std::string> open_toolchain_module_store(std::string const& folder);

// The folders whose module units the store keeps: the system's trees and the
// package stores, without any that holds or lies within `project` (the
// project's own units stay under its root).
std::vector<std::string> toolchain_sources(std::vector<std::string> const& trees, std::string const& project);

// The trees above as this system has them.
std::vector<std::string> toolchain_trees();

}  // namespace engine::clangd
