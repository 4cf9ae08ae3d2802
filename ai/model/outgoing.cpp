#include "ai/model/outgoing.h"

#include "bundle/identity.h"
#include "bundle/redact.h"

namespace ai::model {

Outgoing redact_for_model(std::vector<Message> messages) {
  bundle::Redactor redactor(bundle::current_identity());
  for (Message& message : messages) message.content = redactor.redact(message.content);
  Outgoing outgoing{std::move(messages), 0};
  for (auto const& [rule, count] : redactor.hits()) outgoing.masked += count;
  return outgoing;
}

}  // namespace ai::model
