// Whether this process was asked to end by a signal (an interrupt, a
// terminate or a hang-up). The first call sets the handlers that note it;
// a program that asks ends its runs and threads itself before it exits,
// rather than leave what it started running.
#pragma once

namespace os::process {

bool end_requested();

}  // namespace os::process
