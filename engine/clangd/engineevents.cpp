/*
 * Turns typed values into host events: typed wraps the host's sink so that each value travels in
 * its own Posted, whose kind and description are read from the alternative it holds.
 */
#include "engine/clangd/engineevents.h"

namespace engine::clangd::event {

std::string_view Posted::kind() const {
  return std::visit([](auto const& v) { return std::remove_cvref_t<decltype(v)>::kind; }, value);
}

std::string Posted::describe() const {
  auto const* message = std::get_if<Message>(&value);
  if (message == nullptr || !message->message.is_object()) return std::string(kind());
  return "message " + lsp::string_at(message->message, "method").value_or("response");
}

Sink typed(engine::EventSink sink) {
  return [sink = std::move(sink)](Value value) { sink(std::make_unique<Posted>(std::move(value))); };
}

}  // namespace engine::clangd::event
