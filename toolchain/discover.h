// What the machine has installed of compilers and developer tools.
#pragma once

namespace toolchain {

// The macOS developer tools are installed (DEVELOPER_DIR, the xcode-select
// link, or the CommandLineTools or Xcode compilers); always false off macOS.
bool macos_developer_tools_present();

} // namespace toolchain
