// The headless kernel: request ids and late replies, the answers it gives its
// engines, its documents inside the root, the external queue, settling, the
// payload check it makes before its workspace, and the tool runs that reach
// its workspace's journal.
#include <gtest/gtest.h>

#include <fstream>

#include "base/path.h"
#include "base/text.h"
#include "base/uri.h"
#include "orchestrator/kernel/kernel.h"
#include "orchestrator/kernel/kernelprobe.h"
#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/fake_engine.h"
#include "tests/zuvolibs/os/temp_dir.h"
#include "tools/toolrun.h"
#include "zuvolibs/os/env.h"

namespace {

using json = lsp::json;
using Hold = std::optional<engine::Answer>;
using namespace std::chrono_literals;

class KernelTest : public ::testing::Test {
 protected:
  KernelTest() {
    std::filesystem::create_directories(dir.path("root"));
    std::filesystem::create_directories(dir.path("cache"));
    root = base::canonical_path(dir.path("root"));
    env = std::make_unique<os::env::detail::ScopedVariables>(
        std::initializer_list<std::pair<std::string_view, std::optional<std::string>>>{
            {"MARNEL_CACHE_DIR", base::canonical_path(dir.path("cache"))}});
  }
  // A model load runs on a thread of its own that reads the root and probes
  // compilers; each kernel's is let finish before the root goes, and before
  // the process ends under it.
  ~KernelTest() override {
    for (auto& kernel : kernels)
      EXPECT_TRUE(kernel->wait_until([&] { return !kernel->workspace().model_loading(); }, 60000));
    kernels.clear();
  }
  // A kernel for one command, over a fake core engine when asked; the test
  // owns it.
  orchestrator::Kernel* start(bool with_core, std::string payload = "") {
    orchestrator::KernelOptions options;
    options.root = root;
    options.serves_one_command = true;
    options.session.engine_name = with_core ? "clangd" : "none";
    options.session.payload = std::move(payload);
    if (with_core) {
      options.session.engine_factories = [this](orchestrator::SessionOptions const&, engine::PayloadPaths const&,
                                                bool corrupt) {
        payload_corrupt = corrupt;
        orchestrator::EngineFactories factories;
        factories.core = [this] {
          auto engine = std::make_unique<fake::FakeEngine>("clangd", fake::core_methods());
          core = engine.get();
          return engine;
        };
        return factories;
      };
    }
    kernels.push_back(orchestrator::Kernel::start(options));
    return kernels.back().get();
  }
  std::string file(std::string const& name, std::string const& text = "int x;\n") {
    std::string path = root + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }

  test::TempDir dir;
  std::string root;
  std::unique_ptr<os::env::detail::ScopedVariables> env;
  fake::FakeEngine* core = nullptr;
  std::optional<bool> payload_corrupt;
  std::vector<std::unique_ptr<orchestrator::Kernel>> kernels;
};

TEST_F(KernelTest, ids_count_from_one_whatever_their_prefix) {
  auto kernel = start(false);
  std::vector<json> ids;
  for (bool authoritative : {false, true, false}) {
    auto reply = kernel->request("textDocument/hover", json{{"textDocument", {{"uri", "file:///nowhere.cpp"}}}}, 1000,
                                 authoritative);
    ASSERT_TRUE(reply);
    ids.push_back((*reply)["id"]);
  }
  EXPECT_EQ(ids, (std::vector<json>{"k:1", "ka:2", "k:3"}));
}

TEST_F(KernelTest, a_reply_after_the_time_out_is_dropped_and_later_requests_are_undisturbed) {
  auto kernel = start(true);
  core->honours_cancel = false;
  core->answer = [](engine::RequestView const&, json const&) { return Hold(); };
  json params{{"textDocument", {{"uri", kernel->uri_of("a.cpp")}}}, {"position", {{"line", 0}, {"character", 0}}}};
  EXPECT_FALSE(kernel->request("textDocument/definition", params, 0, true));
  EXPECT_EQ(core->cancels.back(), "ka:1");
  ASSERT_TRUE(core->release(engine::Answer::result("late")));
  EXPECT_TRUE(orchestrator::KernelProbe(*kernel).sink().responses.empty());

  core->answer = [](engine::RequestView const&, json const&) { return Hold(engine::Answer::result("now")); };
  auto reply = kernel->request("textDocument/definition", params, 1000, true);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], "ka:2");
  EXPECT_EQ((*reply)["result"], "now");
}

// Jobs run side by side: one whose reply comes goes on while another still
// waits for its own; a job's watch ends that job's waits alone; a message a
// job waits for in take_external is left to it by the owner's
// next_external; end_jobs ends what still waits.
TEST_F(KernelTest, jobs_go_on_as_their_own_replies_come) {
  auto kernel = start(true);
  int asked = 0;
  core->answer = [&asked](engine::RequestView const&, json const&) {
    return ++asked == 1 ? Hold() : Hold(engine::Answer::result("second"));
  };
  json params{{"textDocument", {{"uri", kernel->uri_of("a.cpp")}}}, {"position", {{"line", 0}, {"character", 0}}}};
  std::vector<std::string> trace;
  kernel->start_job([&] {
    auto reply = kernel->request("textDocument/definition", params, 600000);
    trace.push_back(reply ? "first " + (*reply)["result"].get<std::string>() : "first none");
  });
  kernel->start_job([&] {
    auto reply = kernel->request("textDocument/definition", params, 600000);
    trace.push_back(reply ? "second " + (*reply)["result"].get<std::string>() : "second none");
  });
  // The second was answered while it was routed, the first still waits.
  EXPECT_EQ(kernel->jobs(), 1U);
  EXPECT_EQ(trace, std::vector<std::string>{"second second"});
  ASSERT_TRUE(core->release(engine::Answer::result("first")));
  ASSERT_TRUE(kernel->wait_until([&] { return kernel->jobs() == 0; }, 60000));
  EXPECT_EQ(trace, (std::vector<std::string>{"second second", "first first"}));

  // A watch ends its own job's wait, not the other's.
  core->answer = [](engine::RequestView const&, json const&) { return Hold(); };
  trace.clear();
  kernel->start_job([&] {
    kernel->watch_external([](json const& message) { return message == json("stop the watched"); });
    trace.push_back(kernel->request("textDocument/definition", params, 600000) ? "watched answered" : "watched ended");
    kernel->clear_watch();
  });
  std::optional<json> taken;
  kernel->start_job(
      [&] { taken = kernel->take_external([](json const& message) { return message == json("mine"); }, 600000); });
  kernel->post_external("stop the watched");
  kernel->post_external("mine");
  kernel->post_external("the owner's");
  std::vector<json> owner;
  while (owner.size() < 2)
    if (auto message = kernel->next_external(60000)) owner.push_back(*message);
  EXPECT_EQ(owner, (std::vector<json>{"stop the watched", "the owner's"}));
  ASSERT_TRUE(kernel->wait_until([&] { return kernel->jobs() == 0; }, 60000));
  EXPECT_EQ(taken, json("mine"));
  EXPECT_EQ(trace, std::vector<std::string>{"watched ended"});

  kernel->start_job(
      [&] { trace.push_back(kernel->request("textDocument/definition", params, 600000) ? "a" : "ended"); });
  kernel->end_jobs();
  EXPECT_EQ(kernel->jobs(), 0U);
  EXPECT_EQ(trace.back(), "ended");
}

TEST_F(KernelTest, engine_requests_are_answered_as_a_client_that_applies_nothing) {
  auto kernel = start(true);
  auto key = [&](int n) {
    return json(orchestrator::make_engine_request_key(kernel->workspace().key(), "clangd", 1, n));
  };
  auto& sink = orchestrator::KernelProbe(*kernel).sink();
  sink.send(lsp::make_request(key(1), "workspace/configuration", {{"items", json::array({{}, {}, {}})}}));
  sink.send(lsp::make_request(key(2), "workspace/configuration", json::object()));
  sink.send(lsp::make_request(key(3), "workspace/applyEdit", json::object()));
  sink.send(lsp::make_request("not-a-key", "workspace/configuration", json::object()));
  kernel->wait_until([] { return false; }, 0);
  kernel->wait_until([&] { return core->client_responses.size() >= 3; }, 1000);
  ASSERT_EQ(core->client_responses.size(), 3u);
  EXPECT_EQ(core->client_responses[0].second["result"], json::array({nullptr, nullptr, nullptr}));
  EXPECT_EQ(core->client_responses[1].second["result"], json::array());
  EXPECT_EQ(core->client_responses[2].second["result"],
            json({{"applied", false}, {"failureReason", "a headless session applies no edits"}}));
}

TEST_F(KernelTest, the_sixty_fifth_document_closes_the_least_recently_used) {
  auto kernel = start(true);
  std::vector<std::string> paths;
  for (int i = 0; i < 65; ++i) paths.push_back(file(std::format("f{:02}.cpp", i)));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(kernel->open(paths[static_cast<std::size_t>(i)]));
  ASSERT_TRUE(kernel->open(paths[0]));  // opened again: only renewed
  auto seen = core->documents.size();
  ASSERT_TRUE(kernel->open(paths[64]));
  ASSERT_EQ(core->documents.size(), seen + 2);
  EXPECT_EQ(core->documents[seen].change, engine::DocumentChange::close);
  EXPECT_EQ(core->documents[seen].uri, kernel->uri_of(paths[1]));
  EXPECT_EQ(core->documents[seen + 1].change, engine::DocumentChange::open);
  EXPECT_TRUE(kernel->is_open(paths[0]));
  EXPECT_FALSE(kernel->is_open(paths[1]));
}

// A document a caller waits on is pinned: opens of other callers close
// others in its place, and pass the bound rather than close a pinned one.
TEST_F(KernelTest, a_pinned_document_is_not_closed_to_make_room) {
  auto kernel = start(false);
  std::vector<std::string> paths;
  for (int i = 0; i < 66; ++i) paths.push_back(file(std::format("f{:02}.cpp", i)));
  EXPECT_FALSE(kernel->pin(paths[0]));  // not open: nothing to pin
  ASSERT_TRUE(kernel->open(paths[0]));
  ASSERT_TRUE(kernel->pin(paths[0]));
  for (int i = 1; i < 65; ++i) ASSERT_TRUE(kernel->open(paths[static_cast<std::size_t>(i)]));
  EXPECT_TRUE(kernel->is_open(paths[0]));
  EXPECT_FALSE(kernel->is_open(paths[1]));
  // Every open one pinned: the next one opens beside them.
  for (int i = 2; i < 65; ++i) ASSERT_TRUE(kernel->pin(paths[static_cast<std::size_t>(i)]));
  ASSERT_TRUE(kernel->open(paths[65]));
  for (int i = 0; i < 66; ++i) EXPECT_EQ(kernel->is_open(paths[static_cast<std::size_t>(i)]), i != 1) << i;
  // Unpinned, the least recently used goes first again.
  for (int i = 0; i < 65; ++i) kernel->unpin(paths[static_cast<std::size_t>(i)]);
  ASSERT_TRUE(kernel->open(paths[1]));
  EXPECT_FALSE(kernel->is_open(paths[0]));
  EXPECT_FALSE(kernel->is_open(paths[2]));
  EXPECT_TRUE(kernel->is_open(paths[3]));
}

TEST_F(KernelTest, overlays_touch_revert_and_refresh_follow_the_disk) {
  auto kernel = start(false);
  std::string a = file("a.cpp", "int a;\n");
  ASSERT_TRUE(kernel->change("new.cpp", "int n;\n"));
  EXPECT_EQ(kernel->overlays(), std::vector<std::string>{root + "/new.cpp"});
  EXPECT_EQ(kernel->version("new.cpp"), 1);
  ASSERT_TRUE(kernel->open("a.cpp"));
  ASSERT_TRUE(kernel->change("a.cpp", "int b;\n"));
  EXPECT_EQ(kernel->version(a), 2);
  kernel->touch(a);
  EXPECT_EQ(kernel->version(a), 3);
  EXPECT_EQ(kernel->text(a), "int b;\n");
  kernel->revert(a);
  EXPECT_EQ(kernel->text(a), "int a;\n");
  EXPECT_EQ(kernel->version(a), 4);
  kernel->revert("new.cpp");  // no file behind the overlay: closed
  EXPECT_FALSE(kernel->is_open("new.cpp"));
  file("a.cpp", "int c;\n");
  EXPECT_EQ(kernel->refresh(), std::vector<std::string>{a});
  EXPECT_EQ(kernel->text(a), "int c;\n");
  // An upper-case scheme is a relative path, not a URI.
  EXPECT_EQ(kernel->absolute_path("FILE:x"), root + "/FILE:x");
}

TEST_F(KernelTest, documents_outside_the_root_are_refused_with_their_path) {
  auto kernel = start(false);
  test::TempDir outside;
  std::string secret = outside.path("secret.cpp");
  std::ofstream(secret) << "int s;\n";
  std::ofstream(dir.path("beside.cpp")) << "int b;\n";
  std::filesystem::create_symlink(outside.root(), root + "/link");
  // A backslash separates on every host, as it does when the file is opened.
  std::vector<std::string> inputs = {secret,
                                     "../cache/x.cpp",
                                     "link/secret.cpp",
                                     base::path_to_uri(secret, base::host_path_style()),
                                     "..\\beside.cpp",
                                     "src\\..\\..\\beside.cpp",
                                     "link\\secret.cpp",
                                     base::replace_all(secret, "/", "\\"),
                                     base::path_to_uri(root, base::host_path_style()) + "/..%5Cbeside.cpp"};
  for (std::string const& input : inputs) {
    auto opened = kernel->open(input);
    ASSERT_FALSE(opened) << input;
    EXPECT_EQ(opened.error().message, input + " is outside the workspace");
    EXPECT_FALSE(kernel->inside(input)) << input;
    EXPECT_FALSE(kernel->change(input, "int t;\n")) << input;
    EXPECT_FALSE(kernel->text(input)) << input;
  }
  EXPECT_TRUE(kernel->overlays().empty());
  EXPECT_FALSE(kernel->is_open(dir.path("beside.cpp")));
  // Inside the root a backslash is a separator too.
  std::string inner = file("sub/a.cpp");
  EXPECT_EQ(kernel->inside("sub\\a.cpp"), inner);
  EXPECT_EQ(kernel->text("sub\\a.cpp"), "int x;\n");
}

TEST_F(KernelTest, external_messages_come_in_order_after_a_pump_and_then_the_end) {
  auto kernel = start(false);
  // The waits end as soon as their message is there; a busy machine may
  // hold the kernel's loop for a while.
  kernel->post_external(json{{"n", 1}});
  kernel->post_external(nullptr);
  kernel->post_external(json{{"n", 2}});
  kernel->post_external(json{{"n", 3}});
  kernel->close_external();
  EXPECT_FALSE(kernel->next_external(0));
  auto third = kernel->take_external([](json const& m) { return m["n"] == 3; }, 10000);
  ASSERT_TRUE(third);
  EXPECT_EQ(kernel->next_external(10000), json({{"n", 1}}));
  EXPECT_FALSE(kernel->input_closed());
  EXPECT_EQ(kernel->next_external(10000), json({{"n", 2}}));
  EXPECT_FALSE(kernel->next_external(10000));
  EXPECT_TRUE(kernel->input_closed());
}

TEST_F(KernelTest, a_kernel_without_an_engine_names_itself_and_settles_on_its_status) {
  auto kernel = start(false);
  json const& params = orchestrator::WorkspaceProbe(kernel->workspace()).client_params();
  EXPECT_EQ(params["clientInfo"]["name"], "marnel-kernel");
  EXPECT_EQ(params["rootPath"], root);
  EXPECT_FALSE(orchestrator::WorkspaceProbe(kernel->workspace()).polling());
  // A workspace that publishes no status of its own yet is given one, as
  // its client would see it.
  if (kernel->status().is_null())
    orchestrator::KernelProbe(*kernel).sink().send(lsp::make_notification("cxxModules/status", {{"state", "ready"}}));
  EXPECT_TRUE(kernel->wait_settled(10000));
  // An owner that shows the status elsewhere is told each new one.
  std::vector<json> told;
  kernel->on_status([&told](json const& status) { told.push_back(status); });
  orchestrator::KernelProbe(*kernel).sink().send(lsp::make_notification("cxxModules/status", {{"state", "starting"}}));
  EXPECT_FALSE(kernel->wait_settled(0));
  EXPECT_EQ(told, std::vector<json>{json({{"state", "starting"}})});
  kernel->on_status(nullptr);
}

// Runs for another workspace and for none are left out; the kernel's
// channel hands them over in order, so once its own run is in the journal
// the others have been passed over.
TEST_F(KernelTest, the_tool_runs_made_for_its_workspace_reach_its_journal) {
  auto kernel = start(false);
  for (std::string owner : {std::string("another-workspace"), std::string(), kernel->workspace().key()}) {
    toolrun::Request request;
    request.program = "/bin/sh";
    request.arguments = {"-c", "exit 0"};
    request.purpose = owner.empty() ? "nobody" : owner;
    request.root = owner;
    request.bounds.time_limit = 20000ms;
    ASSERT_TRUE(toolrun::run(request));
  }
  auto runs = [&] {
    std::vector<json> out;
    for (json const& e : orchestrator::WorkspaceProbe(kernel->workspace()).journal().recent(50))
      if (e["kind"] == "tool-run") out.push_back(e["detail"]["purpose"]);
    return out;
  };
  EXPECT_TRUE(kernel->wait_until([&] { return !runs().empty(); }, 20000));
  EXPECT_EQ(runs(), std::vector<json>{kernel->workspace().key()});
}

// The digests of a payload are checked before the workspace is made, and
// what the check finds reaches the engines the workspace makes.
TEST_F(KernelTest, a_damaged_payload_is_corrupt_to_the_engines) {
  test::TempDir payload;
  std::ofstream(payload.path("clangd")) << "#!/bin/sh\n";
  std::string const sound = "a8076d3d28d21e02012b20eaf7dbf75409a6277134439025f282e368e3305abf";
  struct Case {
    int size;
    std::string sha256;
    bool corrupt;
  };
  for (Case const& c : {Case{10, sound, false}, Case{10, std::string(64, 'a'), true}, Case{11, sound, true}}) {
    SCOPED_TRACE(c.size);
    std::ofstream(payload.path("payload.json"))
        << json{{"payload-version", 3},
                {"clangd", {{"path", "clangd"}}},
                {"files", {{"clangd", {{"size", c.size}, {"sha256", c.sha256}}}}}}
               .dump();
    payload_corrupt.reset();
    start(true, payload.path());
    EXPECT_EQ(payload_corrupt, c.corrupt);
  }
}

}  // namespace
