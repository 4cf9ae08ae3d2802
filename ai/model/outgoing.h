// What leaves this machine for a model: the messages of a prompt redacted as
// a diagnostic bundle is, with the same secret and e-mail detectors and the
// same local identity (home directories, user and host names, the secret
// values of the environment), whichever road takes them (the gateway, the
// MCP client's sampling, or the calling agent). The count of masked values
// goes into the review's report, so that a user sees that something was
// held back.
#pragma once

#include <cstdint>
#include <vector>

#include "ai/model/client.h"

namespace ai::model {

struct Outgoing {
  std::vector<Message> messages;
  std::uint64_t masked = 0;  // values replaced, over every rule
};

Outgoing redact_for_model(std::vector<Message> messages);

}  // namespace ai::model
