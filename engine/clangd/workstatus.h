// What clangd's own words say of its work: the file a worker thread's name
// names, and whether a file-status text names work in progress. Pure.
#pragma once

#include <string>
#include <string_view>

namespace engine::clangd {

// The file of a clangd worker thread's name ("ASTWorker:main.cpp", possibly
// cut to its last 15 characters); empty when it names none.
std::string worker_file(std::string_view thread_name);
// A clangd file-status text names work in progress: some part of it is
// neither "idle" nor queued.
bool engine_working(std::string_view status_text);

}  // namespace engine::clangd
