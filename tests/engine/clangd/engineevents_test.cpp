// The engine's own events: named by kind, described for the trace, and
// carried through the host's sink whole.
#include "engine/clangd/engineevents.h"

#include <gtest/gtest.h>

namespace engine::clangd {
namespace {

// Each value is wrapped in a Posted and asked for both texts. They are expected to differ only for
// Message, where describe() adds the method, or the word "response" when there is none, as for
// {"id": 3, "result": null}.
TEST(EngineEvents, are_named_by_kind_and_a_message_by_its_method) {
  struct Case {
    event::Value value;
    std::string_view kind;
    std::string describe;
  };
  Case const cases[] = {
      {event::Reaped{}, "reaped", "reaped"},
      {event::Cpu{.generation = 2, .seconds = 1.0}, "cpu", "cpu"},
      {event::ModuleFailed{.generation = 1, .failure = {.module = "m"}}, "module-failed", "module-failed"},
      {event::Message{.generation = 1, .message = {{"method", "textDocument/publishDiagnostics"}}}, "message",
       "message textDocument/publishDiagnostics"},
      {event::Message{.generation = 1, .message = {{"id", 3}, {"result", nullptr}}}, "message", "message response"},
  };
  for (Case const& c : cases) {
    event::Posted const posted(c.value);
    EXPECT_EQ(posted.kind(), c.kind);
    EXPECT_EQ(posted.describe(), c.describe);
  }
}

TEST(EngineEvents, the_typed_sink_posts_the_value_whole) {
  std::unique_ptr<EngineEvent> got;
  // The callback moves the event into got, which outlives the call, so the checks below can run
  // after the sink has returned.
  event::Sink sink = event::typed([&](std::unique_ptr<EngineEvent> e) { got = std::move(e); });
  sink(event::LoadFailure{.generation = 4, .line = "unknown argument"});
  ASSERT_NE(got, nullptr);
  // The cast to a reference throws std::bad_cast for an event that is not a Posted, while get_if
  // gives null for another alternative, which the next assertion catches.
  auto const* failure = std::get_if<event::LoadFailure>(&dynamic_cast<event::Posted&>(*got).value);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->generation, 4);
  EXPECT_EQ(failure->line, "unknown argument");
}

}  // namespace
}  // namespace engine::clangd
