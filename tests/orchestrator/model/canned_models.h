// Project models as a provider describes a one-file project, for the tests
// of the road and the plan.
#pragma once

#include <string>

#include "project/model.h"

namespace fake {

// A model as the compile-commands provider describes root/main.cpp.
inline project::ProjectModel canned_model(std::string const& root,
                                          project::SourceKind source = project::SourceKind::compile_commands) {
  project::ProjectModel model;
  model.root = root;
  model.source = source;
  model.detected = project::SourceKind::compile_commands;
  model.level = 1;
  model.tier = source == project::SourceKind::inferred ? 4 : 2;
  model.watch = {"compile_commands.json"};
  model.kind = "build-toolchain";
  model.compiler = "clang++-22";
  model.stdlib = "libc++";
  model.target = "x86_64-pc-linux-gnu";
  spec::Set set;
  set.name = "app";
  set.kind = "executable";
  spec::TranslationUnit unit;
  unit.source = "main.cpp";
  unit.work_directory = root;
  unit.arguments = {"clang++-22", "-std=c++23", "-c", "main.cpp"};
  set.translation_units.push_back(unit);
  model.database.sets.push_back(set);
  return model;
}

// The canned model with its toolchain's facts: clang++-22, so the planner
// can plan the open files it does not describe.
inline project::ProjectModel clang_model(std::string const& root) {
  project::ProjectModel model = canned_model(root);
  model.database.sets[0].toolchain = "clang";
  model.facts["clang"].family = spec::Family::clang;
  model.facts["clang"].driver = "/usr/bin/clang++-22";
  return model;
}

}  // namespace fake
