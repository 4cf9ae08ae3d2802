/* Compiles the runtime interface header as C, so it stays valid C. */
#include "runtime/interface/qrv.h"
