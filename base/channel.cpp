// The channel is a template and lives wholly in its header; this file keeps
// the one header, one source shape of the library's modules.
#include "base/channel.h"
