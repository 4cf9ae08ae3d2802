// How clangd is held to its grants, from the engine.confine setting and what
// this system can do.
//
// An image engine is held to its grants by its runner; the system can hold
// a program to them as well (Landlock on Linux). A native clangd has no
// runner, so only the system holds it: left free, it reads whatever the
// project's commands name (an #embed of a home's key through an embed
// folder included). So `auto`, the default, has the system hold a native
// clangd wherever it can, and where it cannot runs clangd free and says so
// in the status; `on` holds every engine by the system or starts none;
// `off` holds a native clangd by nothing, as the user asked.
#pragma once

#include <string_view>

namespace engine::clangd {

struct Confinement {
  bool confine = false;    // held by the system: a start it cannot so hold fails
  bool runs_free = false;  // a native clangd nothing holds, which the status says
  friend bool operator==(Confinement const&, Confinement const&) = default;
};

// `setting` is "auto", "on" or "off" (anything else counts as "auto");
// `native`: clangd runs without a runner; `system_confines`: this system
// can hold a started program to its grants.
Confinement confinement(std::string_view setting, bool native, bool system_confines);

// Why a native clangd that nothing holds reads whatever the project's
// commands name, as the status and `check` say it.
inline constexpr std::string_view NO_SYSTEM_CONFINEMENT =
    "this system cannot hold it to the project's folders, having no Landlock; the image engine (clangd.qvk under "
    "its runner) reads only the folders it is granted";

}  // namespace engine::clangd
