// macOS-specific helpers; see macos.h.
#include "zuvolibs/os/macos.h"
