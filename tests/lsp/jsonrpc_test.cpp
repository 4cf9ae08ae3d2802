// Frame splitting, parsing, output and the message helpers of lsp/jsonrpc.
#include "lsp/jsonrpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace lsp {
namespace {

using namespace std::string_literals;

// Every outcome of next() until it reports that more bytes are needed, as
// text: the dumped message, or "error: <code>/<message>".
std::vector<std::string> drain(FrameReader& reader) {
  std::vector<std::string> out;
  while (auto result = reader.next()) {
    if (*result) {
      out.push_back(dump(**result));
    } else {
      out.push_back("error: " + result->error().code + "/" + result->error().message);
    }
  }
  return out;
}

std::vector<std::string> split_all(std::string_view bytes) {
  FrameReader reader;
  reader.feed(bytes);
  return drain(reader);
}

std::string frame(std::string_view body, std::string_view terminator = "\r\n\r\n") {
  return "Content-Length: " + std::to_string(body.size()) + std::string(terminator) + std::string(body);
}

TEST(FrameReader, result_frame_in_one_chunk_or_byte_by_byte) {
  std::string body = dump(make_result(1, nullptr));
  ASSERT_EQ(body.size(), 38u);
  std::string bytes = "Content-Length: 38\r\n\r\n" + body;
  EXPECT_EQ(split_all(bytes), std::vector<std::string>{body});

  FrameReader reader;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    reader.feed(bytes.substr(i, 1));
    ASSERT_FALSE(reader.next().has_value()) << "after byte " << i;
  }
  reader.feed(bytes.substr(bytes.size() - 1));
  EXPECT_EQ(drain(reader), std::vector<std::string>{body});
  EXPECT_TRUE(reader.pending().empty());
}

TEST(FrameReader, header_sections) {
  struct Case {
    std::string bytes;
    std::vector<std::string> expected;
  };
  std::string const no_length = "error: frame-header/missing or invalid Content-Length";
  std::vector<Case> cases = {
      {"Content-Length: 2\n\n{}", {"{}"}},
      // Both terminators present: the earlier one decides where the body starts.
      // (the other terminator is then left over as an empty header section).
      {"Content-Length: 2\n\n[]\r\n\r\n", {"[]", no_length}},
      {"Content-Length: 2\r\n\r\n[]\n\n", {"[]", no_length}},
      {"X: 1\r\nContent-Length: 3\r\n\r\n[1]", {"[1]"}},
      {"content-length:     0042\r\n\r\n" + std::string(40, ' ') + "{}", {"{}"}},
      {"CONTENT-LENGTH:2\r\nContent-Type: application/vscode-jsonrpc\r\n\r\n{}", {"{}"}},
      {"Content-Length: 0\r\n\r\n", {"error: json-parse/invalid JSON"}},
      {"Content-Length: 4x\r\n\r\n", {no_length}},
      {"Content-Length: -1\r\n\r\n", {no_length}},
      {"Content-Length:\r\n\r\n", {no_length}},
      {"Content-Length: 18446744073709551616\r\n\r\n", {no_length}},
      {"Content-Type: x\r\n\r\n", {no_length}},
      // An invalid line leaves the valid one in force; two different valid
      // ones leave no length, one value written twice is that value.
      {"Content-Length: 2\r\nContent-Length: 4x\r\n\r\n{}", {"{}"}},
      {"Content-Length: 5\r\nContent-Length: 2\r\n\r\n{}", {no_length}},
      {"Content-Length: 2\r\ncontent-length: 002\r\n\r\n{}", {"{}"}},
      {"Nothing: here\r\n\r\n" + frame("[2]"), {no_length, "[2]"}},
      {"\r\n\r\n" + frame("[3]"), {no_length, "[3]"}},
      {frame("{]") + frame("[4]"), {"error: json-parse/invalid JSON", "[4]"}},
      {frame("{\"a\":1} ") + frame("[5]", "\n\n"), {"{\"a\":1}", "[5]"}},
      // An empty line ends the section whatever its line ends are: a lone
      // line feed then "\r\n" costs neither this frame nor the next.
      {frame("[6]", "\n\r\n") + frame("[7]"), {"[6]", "[7]"}},
      {frame("[8]", "\r\n\n") + frame("[9]", "\n\r\n"), {"[8]", "[9]"}},
      {"X: 1\nContent-Length: 2\n\r\n{}", {"{}"}},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(split_all(c.bytes), c.expected) << c.bytes;
  }
}

// A refused header costs its own frame and no other: the reader finds its
// footing at the next "Content-Length", and the refusal is a parse error for
// id null, since no id can be read from a frame without a length.
TEST(FrameReader, a_refused_header_costs_its_frame_alone) {
  struct Case {
    std::string bytes;
    std::vector<std::string> expected;
  };
  std::string const no_length = "error: frame-header/missing or invalid Content-Length -32700";
  std::string const invalid_json = "error: json-parse/invalid JSON -32700";
  std::string const request = R"({"id":1,"jsonrpc":"2.0","method":"m"})";
  std::string const pretty = "{\n\n  \"id\": 1,\r\n\r\n  \"method\": \"m\"\n}";
  std::vector<Case> const cases = {
      {"Content-Length: abc\r\n\r\n" + request + frame("[1]"), {no_length, "[1]"}},
      {"Content-Length: abc\r\n\r\n" + pretty + frame("[1]", "\n\n"), {no_length, "[1]"}},
      {"Content-Length: 37\r\nContent-Length: 40\r\n\r\n" + request + frame("[2]"), {no_length, "[2]"}},
      {"Content-Length: 40\r\nContent-Length: 37\r\n\r\n" + request + frame("[2]"), {no_length, "[2]"}},
      {"Content-Length: 37\n\n" + request + frame("[3]"), {request, "[3]"}},
      {frame(request, "\n\n") + frame("[3]", "\n\n"), {request, "[3]"}},
      {"Content-Length: 37\n\n" + pretty.substr(0, 1) + std::string(36, ' ') + frame("[3]"), {invalid_json, "[3]"}},
      // A length short of the body: the rest of it is glued to the next
      // header, which is found behind it.
      {"Content-Length: 30\r\n\r\n" + request + frame("[4]"), {invalid_json, no_length, "[4]"}},
      {"Content-Type: x\r\n\r\n" + pretty + frame("[5]"), {no_length, "[5]"}},
      {"CONTENT-LENGTH: x\r\n\r\n" + request + "content-LENGTH: 3\r\n\r\n[6]", {no_length, "[6]"}},
      {std::string(70000, 'x') + frame("[7]"), {no_length, "[7]"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    FrameReader reader;
    reader.feed(c.bytes);
    std::vector<std::string> got;
    while (auto result = reader.next()) {
      if (*result) {
        got.push_back(dump(**result));
        EXPECT_FALSE(reader.refusal().has_value());
        continue;
      }
      std::string text = "error: " + result->error().code + "/" + result->error().message;
      if (auto const& refusal = reader.refusal()) {
        EXPECT_TRUE(refusal->id.is_null());
        text += " " + std::to_string(refusal->code);
      }
      got.push_back(text);
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(reader.pending().empty());
  }
}

TEST(FrameReader, split_anywhere_gives_the_same_messages) {
  // Every split point of a stream that mixes both terminators, rejected
  // headers and a bad body must give what the whole stream gives at once; this
  // covers the header search resuming where it stopped, and the search for
  // the next header after a refused one.
  std::string stream = frame("{\"id\":1}") + "Bad: header\r\n\r\n" + frame("[1,2]", "\n\n") +
                       "Content-Type: x\r\nContent-Length: 3\r\n\r\n[\"\"]" + frame("nul") + frame("{}\r") +
                       "Content-Length: 2x\r\n\r\n{\"a\":1}" + "Content-Length: 3\r\ncontent-length: 4\r\n\r\n[1]" +
                       frame("[2]") + "Content-Length: 4\r\n\r\n[[3]]" + frame("[4]");
  std::vector<std::string> whole = split_all(stream);
  ASSERT_EQ(whole.size(), 13u) << testing::PrintToString(whole);
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    for (std::size_t b = a; b <= stream.size(); b += 7) {
      FrameReader reader;
      std::vector<std::string> got;
      for (auto piece : {stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)}) {
        reader.feed(piece);
        for (auto& m : drain(reader)) got.push_back(m);
      }
      ASSERT_EQ(got, whole) << "split at " << a << " and " << b;
    }
  }
}

TEST(FrameReader, header_section_limit) {
  FrameReader reader;
  reader.feed(std::string(65536, 'x'));
  EXPECT_FALSE(reader.next().has_value());
  reader.feed("x");
  auto result = reader.next();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message, "header section too long");
  ASSERT_TRUE(reader.refusal().has_value());
  EXPECT_EQ(reader.refusal()->code, PARSE_ERROR);
  EXPECT_TRUE(drain(reader).empty());
  EXPECT_TRUE(reader.pending().empty());
  // What follows is dropped up to the next header, which is read.
  reader.feed(std::string(100, 'x') + "\r\n\r\nCont");
  EXPECT_TRUE(drain(reader).empty());
  EXPECT_EQ(reader.pending(), "Cont");
  reader.feed("ent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(drain(reader), std::vector<std::string>{"{}"});

  // A long header section whose terminator has arrived is accepted.
  std::string header = "X: " + std::string(70000, 'y') + "\r\nContent-Length: 2\r\n\r\n{}";
  EXPECT_EQ(split_all(header), std::vector<std::string>{"{}"});
}

TEST(FrameReader, body_limit) {
  FrameReader reader;
  reader.feed("Content-Length: 268435456\r\n\r\n{");
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_EQ(reader.pending().size(), 30u);

  FrameReader small;
  small.max_body = 4;
  small.feed("Content-Length: 4\r\n\r\n[12]Content-Length: 5\r\n\r\n[123]");
  EXPECT_EQ(drain(small), (std::vector<std::string>{"[12]", "error: frame-header/message too large"}));
  EXPECT_TRUE(small.pending().empty());
  // The peer is answered, with the limit named.
  small.feed("Content-Length: 6\r\n\r\n[1234]");
  auto refused = small.next();
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
  ASSERT_TRUE(small.refusal().has_value());
  EXPECT_TRUE(small.refusal()->id.is_null());
  EXPECT_EQ(small.refusal()->code, INVALID_REQUEST);
  EXPECT_EQ(small.refusal()->message, "the message of 6 bytes is larger than the limit of 4 bytes");

  FrameReader large;
  large.feed("Content-Length: 268435457\r\n\r\n{}");
  EXPECT_EQ(drain(large), std::vector<std::string>{"error: frame-header/message too large"});
  EXPECT_TRUE(large.pending().empty());
}

TEST(FrameReader, an_oversized_body_is_skipped_not_read_as_headers) {
  // The body holds what would pass for frames if it were read as headers.
  FrameReader small;
  small.max_body = 40;
  std::string body = "\r\n\r\n" + frame("[9]") + std::string(41 - 4 - frame("[9]").size(), ' ');
  ASSERT_EQ(body.size(), 41u);
  small.feed("Content-Length: 41\r\n\r\n" + body.substr(0, 3));
  EXPECT_EQ(drain(small), std::vector<std::string>{"error: frame-header/message too large"});
  EXPECT_EQ(small.skipped_length(), 41u);
  EXPECT_EQ(small.skipping(), 38u);
  for (std::size_t at = 3; at < body.size(); at += 5) {
    small.feed(body.substr(at, 5));
    EXPECT_TRUE(drain(small).empty()) << at;
  }
  EXPECT_EQ(small.skipping(), 0u);
  small.feed(frame("[1]"));
  EXPECT_EQ(drain(small), std::vector<std::string>{"[1]"});

  // One rejection for a body far larger than the header section's bound.
  FrameReader reader;
  reader.feed("Content-Length: " + std::to_string(DEFAULT_MAX_BODY + 1) + "\r\n\r\n");
  std::vector<std::string> outcomes = drain(reader);
  std::string const chunk(65536, 'x');
  for (std::uint64_t left = DEFAULT_MAX_BODY + 1; left > 0;) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    reader.feed(std::string_view(chunk).substr(0, piece));
    for (auto& outcome : drain(reader)) outcomes.push_back(std::move(outcome));
    left -= piece;
  }
  reader.feed(frame("{}"));
  for (auto& outcome : drain(reader)) outcomes.push_back(std::move(outcome));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"error: frame-header/message too large", "{}"}));
}

TEST(FrameReader, bytes_after_a_body_stay) {
  FrameReader reader;
  reader.feed(frame("[1]") + "Content-Le");
  EXPECT_EQ(drain(reader), std::vector<std::string>{"[1]"});
  EXPECT_EQ(reader.pending(), "Content-Le");
  reader.feed("ngth: 2\r\n\r\n{}");
  EXPECT_EQ(drain(reader), std::vector<std::string>{"{}"});
}

// A response's result is found in its text only where the text can hold
// nothing else: compact, its three members in key order, each once.
TEST(FrameReader, the_text_of_a_result_beside_its_value) {
  struct Case {
    std::string body;
    std::optional<std::string> text;
  };
  std::string const bound(RESULT_TEXT_BOUND - 2, 'x');
  std::vector<Case> const cases = {
      {R"({"id":1,"jsonrpc":"2.0","result":[1,{"a":"}"}]})", R"([1,{"a":"}"}])"},
      {R"({"id":-12,"jsonrpc":"2.0","result":"a}b\"c\\"})", R"("a}b\"c\\")"},
      {R"({"id":7,"jsonrpc":"2.0","result":null})", "null"},
      {R"({"id":7,"jsonrpc":"2.0","result":"\u00e9 \/"})", R"("\u00e9 \/")"},
      {R"({"id":7,"jsonrpc":"2.0","result":")" + bound + R"("})", '"' + bound + '"'},
      {R"({"id":7,"jsonrpc":"2.0","result":"x)" + bound + R"("})", std::nullopt},  // past the bound
      {R"({"id":1,"jsonrpc":"2.0","result":1,"result":2})", std::nullopt},
      {R"({"id":1,"jsonrpc":"2.0","result":[1],"id":1})", std::nullopt},
      {R"({"id":1,"jsonrpc":"2.0","result":"a","result":"b"})", std::nullopt},
      {R"({"id":1,"jsonrpc":"2.0","result":{},"x":2})", std::nullopt},
      {R"({"id": 1,"jsonrpc":"2.0","result":1})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1,"result":1})", std::nullopt},
      {R"({"id":1,"jsonrpc":"2.0","result":[] })", std::nullopt},
      {R"({"id":"1","jsonrpc":"2.0","result":1})", std::nullopt},
      {R"({"error":{"code":1,"message":"m"},"id":1,"jsonrpc":"2.0"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"m","params":{}})", std::nullopt},
  };
  FrameReader reader;
  std::string all;
  for (Case const& c : cases) all += frame(c.body);
  reader.feed(all);
  std::string text = "left from before";
  for (Case const& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto result = reader.next(&text);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(result_text_of(c.body, **result), c.text);
    EXPECT_EQ(text, c.text.value_or(""));
    if (c.text) EXPECT_EQ(parse(*c.text).value(), (**result)["result"]);
  }
}

// A large frame's room is not kept for the rest of the stream, whether the
// frame was a message, was refused, or had the next frame's bytes behind it.
TEST(FrameReader, gives_back_the_room_of_a_large_frame) {
  constexpr std::size_t LARGE = 8u << 20;
  constexpr std::size_t SMALL = 1u << 20;
  std::string const array = "[" + std::string(LARGE, ' ') + "]";
  std::string const garbage(LARGE, 'x');
  for (std::string const& body : {array, garbage}) {
    FrameReader reader;
    reader.feed(frame(body));
    ASSERT_TRUE(reader.next().has_value());
    EXPECT_LE(reader.capacity(), SMALL);

    FrameReader followed;
    followed.feed(frame(body) + frame("[1]") + "Content-Length: 3\r\n\r\n[");
    EXPECT_EQ(drain(followed).size(), 2u);
    EXPECT_LE(followed.capacity(), SMALL);
    followed.feed("2]");
    EXPECT_EQ(drain(followed), std::vector<std::string>{"[2]"});
  }
}

// A rejected body is answered: a request that parse refused only for its
// nesting or size with its own id, anything else that is not JSON
// (truncated, invalid UTF-8, too deep to read an id from) with a parse
// error for id null.
TEST(FrameReader, a_rejected_body_is_answered) {
  std::string const deep = std::string(MAX_NESTING, '[') + std::string(MAX_NESTING, ']');
  struct Case {
    std::string bytes;
    json id;
    std::int32_t code;
    std::string message;
  };
  std::string const not_json = "the message is not JSON";
  std::vector<Case> const cases = {
      {frame(R"({"jsonrpc":"2.0","id":4,"method":"m","params":)" + deep + "}"), 4, INVALID_REQUEST,
       "the message nests deeper than 1000 levels"},
      {frame("{]"), nullptr, PARSE_ERROR, not_json},
      {frame(R"({"jsonrpc":"2.0","id":6,"method":"m")"), nullptr, PARSE_ERROR, not_json},
      {frame("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"m\",\"params\":\"\xc3\x28\"}"), nullptr, PARSE_ERROR,
       not_json},
      {frame(""), nullptr, PARSE_ERROR, not_json},
      {frame(R"({"id":5,"result":)" + deep + "}"), nullptr, PARSE_ERROR, not_json},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    FrameReader reader;
    reader.feed(c.bytes + frame("[1]"));
    auto result = reader.next();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().message, "invalid JSON");
    ASSERT_TRUE(reader.refusal().has_value());
    EXPECT_EQ(reader.refusal()->id, c.id);
    EXPECT_EQ(reader.refusal()->code, c.code);
    EXPECT_EQ(reader.refusal()->message, c.message);
    // The next frame is read as usual, and the refusal is gone with it.
    auto next = reader.next();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, json::parse("[1]"));
    EXPECT_FALSE(reader.refusal().has_value());
  }
}

TEST(Parse, strict_one_value) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::string nested_ok = std::string(MAX_NESTING, '[') + std::string(MAX_NESTING, ']');
  std::string nested_deep = std::string(MAX_NESTING + 1, '[') + std::string(MAX_NESTING + 1, ']');
  std::string brackets_in_string = "\"" + std::string(MAX_NESTING + 1, '[') + "\\\"\"";
  std::vector<Case> cases = {
      {"{\"a\":[1,2]}", true}, {" 7 \r\n\t", true}, {"\"x\"", true},      {"", false},
      {"1 2", false},          {"{} x", false},     {"// c\n{}", false},  {"{/* c */}", false},
      {"{\"a\":1,}", false},   {nested_ok, true},   {nested_deep, false}, {brackets_in_string, true},
  };
  for (auto const& c : cases) {
    auto value = parse(c.text);
    EXPECT_EQ(value.has_value(), c.ok) << c.text.substr(0, 40);
    if (!value) {
      EXPECT_EQ(value.error().code, "json-parse");
      EXPECT_EQ(value.error().message, "invalid JSON");
    }
  }
}

TEST(Dump, compact_sorted_and_utf8_kept) {
  // A stray byte and a sequence cut short at the end are both replaced.
  json value = {{"b", "gr\xC3\xBC\xC3\x9F"},
                {"a", {1, 2}},
                {"c",
                 "\xFF"
                 "ok"},
                {"d", "x\xE2\x82"}};
  EXPECT_EQ(dump(value), "{\"a\":[1,2],\"b\":\"gr\xC3\xBC\xC3\x9F\",\"c\":\"\xEF\xBF\xBDok\",\"d\":\"x\xEF\xBF\xBD\"}");
  EXPECT_EQ(encode_frame(json{{"k", "\xC3\xA9"}}), "Content-Length: 10\r\n\r\n{\"k\":\"\xC3\xA9\"}");
}

TEST(KindOf, classification) {
  struct Case {
    json message;
    MessageKind kind;
  };
  std::vector<Case> cases = {
      {{{"method", "m"}, {"id", 1}}, MessageKind::request},
      {{{"method", "m"}, {"id", "x"}}, MessageKind::request},
      {{{"method", "m"}, {"id", 18446744073709551615ull}}, MessageKind::request},
      // An id no request may carry makes no request, and no notification either.
      {{{"method", "m"}, {"id", 1.5}}, MessageKind::invalid},
      {{{"method", "m"}, {"id", nullptr}}, MessageKind::invalid},
      {{{"method", "m"}, {"id", true}}, MessageKind::invalid},
      {{{"method", "m"}, {"id", {{"n", 1}}}}, MessageKind::invalid},
      {{{"method", "m"}, {"id", json::array({1})}}, MessageKind::invalid},
      {{{"method", "m"}}, MessageKind::notification},
      {{{"id", nullptr}, {"error", {{"code", 1}}}}, MessageKind::response},
      {{{"id", 2}, {"result", nullptr}}, MessageKind::response},
      {{{"method", 7}, {"id", 1}}, MessageKind::invalid},
      {{{"id", 2}}, MessageKind::invalid},
      {{{"result", 1}}, MessageKind::invalid},
      {json::array({1}), MessageKind::invalid},
      {"text", MessageKind::invalid},
  };
  for (auto const& c : cases) EXPECT_EQ(kind_of(c.message), c.kind) << c.message.dump();
}

TEST(Refusals, what_is_no_request_notification_or_response_is_answered) {
  struct Case {
    std::string message;
    std::vector<std::pair<json, std::int32_t>> refused;  // id and code
  };
  auto const invalid = [](json id) { return std::vector<std::pair<json, std::int32_t>>{{id, INVALID_REQUEST}}; };
  std::vector<Case> const cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":"str"})", {{1, INVALID_PARAMS}}},
      {R"({"jsonrpc":"2.0","id":"a","method":"m","params":5})", {{"a", INVALID_PARAMS}}},
      {R"({"jsonrpc":"1.0","id":1,"method":"m"})", invalid(1)},
      {R"({"id":2,"method":"m","params":{}})", invalid(2)},
      {R"({"jsonrpc":"2.0","id":3,"method":5})", invalid(3)},
      {R"({"jsonrpc":"2.0","id":3})", invalid(3)},
      {R"([{"jsonrpc":"2.0","id":1,"method":"m"},{"jsonrpc":"2.0","method":"n"},{"id":"b","method":"m"},)"
       R"({"id":9,"result":null},7,{"jsonrpc":"2.0","id":{},"method":"m"}])",
       {{1, INVALID_REQUEST}, {"b", INVALID_REQUEST}, {nullptr, INVALID_REQUEST}, {nullptr, INVALID_REQUEST}}},
      // Without an id a request may carry, the answer's id is null.
      {R"({"jsonrpc":"2.0","id":1.5,"method":5})", invalid(nullptr)},
      {R"({"jsonrpc":"2.0","id":null,"method":"m","params":5})", invalid(nullptr)},
      {R"({"jsonrpc":"2.0","id":{"n":1},"method":"exit"})", invalid(nullptr)},
      {R"({"jsonrpc":"2.0","id":[1],"method":"m"})", invalid(nullptr)},
      {R"({"jsonrpc":"2.0","id":true,"method":"m"})", invalid(nullptr)},
      {R"({"jsonrpc":"1.0","id":false,"method":"m"})", invalid(nullptr)},
      {R"({"jsonrpc":"2.0","method":1,"params":"bar"})", invalid(nullptr)},
      {R"({"foo":"boo"})", invalid(nullptr)},
      {R"([])", invalid(nullptr)},
      {R"("text")", invalid(nullptr)},
      {R"(null)", invalid(nullptr)},
      // Valid requests; notifications and responses, whatever they hold.
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{}})", {}},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":[1]})", {}},
      {R"({"jsonrpc":"2.0","id":1,"method":"m"})", {}},
      {R"({"jsonrpc":"2.0","id":1,"method":"shutdown","params":null})", {}},
      {R"({"jsonrpc":"1.0","method":"m","params":"str"})", {}},
      {R"({"jsonrpc":"1.0","id":1,"result":null})", {}},
      {R"({"id":1,"error":{"code":1}})", {}},
      {R"({"id":{"n":1},"result":1})", {}},
      {R"({"result":1})", {}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::pair<json, std::int32_t>> refused;
    for (Refusal const& r : refusals(*parse(c.message))) {
      EXPECT_FALSE(r.message.empty());
      refused.emplace_back(r.id, r.code);
    }
    EXPECT_EQ(refused, c.refused);
  }
}

TEST(Builders, shapes) {
  EXPECT_EQ(dump(make_request(3, "m", nullptr)), R"({"id":3,"jsonrpc":"2.0","method":"m"})");
  EXPECT_EQ(dump(make_request("a", "m", {{"x", 1}})), R"({"id":"a","jsonrpc":"2.0","method":"m","params":{"x":1}})");
  EXPECT_EQ(dump(make_notification("n", nullptr)), R"({"jsonrpc":"2.0","method":"n"})");
  EXPECT_EQ(dump(make_notification("n", json::array())), R"({"jsonrpc":"2.0","method":"n","params":[]})");
  EXPECT_EQ(dump(make_result(1, nullptr)), R"({"id":1,"jsonrpc":"2.0","result":null})");
  EXPECT_EQ(dump(make_error(nullptr, -32600, "bad", nullptr)),
            R"({"error":{"code":-32600,"message":"bad"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(dump(make_error(4, 1, "m", "d")),
            R"({"error":{"code":1,"data":"d","message":"m"},"id":4,"jsonrpc":"2.0"})");
}

TEST(Lookups, find_string_and_int) {
  json value = {{"a", {{"b", 1}}}, {"s", "t"}, {"n", nullptr}, {"f", 3.0}, {"i", 3}, {"u", 18446744073709551615ull},
                {"neg", -5}};
  EXPECT_EQ(find_path(value, {}), &value);
  EXPECT_EQ(*find_path(value, {"a", "b"}), 1);
  EXPECT_EQ(find_path(value, {"s", "b"}), nullptr);
  EXPECT_EQ(find_path(value, {"x"}), nullptr);
  EXPECT_EQ(find(json::array({1}), "a"), nullptr);
  EXPECT_EQ(string_at(value, "s"), "t");
  EXPECT_EQ(string_at(value, "n"), std::nullopt);
  EXPECT_EQ(string_at(value, "i"), std::nullopt);
  EXPECT_EQ(int_at(value, "i"), 3);
  EXPECT_EQ(int_at(value, "neg"), -5);
  EXPECT_EQ(int_at(value, "f"), std::nullopt);
  EXPECT_EQ(int_at(value, "s"), std::nullopt);
  EXPECT_EQ(int_at(value, "u"), std::nullopt);  // beyond the signed range
  EXPECT_EQ(int_at(value, "missing"), std::nullopt);
}

}  // namespace
}  // namespace lsp
