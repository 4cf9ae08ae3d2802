// The road of a project model through a workspace: loading on a thread,
// adoption and the model cache, reloads and their pacing, the producer wait,
// failures that must not leave the workspace loading, kits and provider
// state, and what is published from the model and the plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <format>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/uri.h"
#include "engine/native/index.h"
#include "engine/payload.h"
#include "orchestrator/model/modelroad.h"
#include "orchestrator/model/projectmodel.h"
#include "orchestrator/workspaceprobe.h"
#include "project/modelcache.h"
#include "tests/orchestrator/fake_engine.h"
#include "tests/orchestrator/model/canned_models.h"
#include "tests/orchestrator/workspace_place.h"
#include "tests/orchestrator/workspace_support.h"
#include "tests/zuvolibs/os/temp_dir.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace {

using namespace std::chrono_literals;
using orchestrator::Event;
using SteadyTime = std::chrono::steady_clock::time_point;

// Opening the stream truncates, so a second call replaces the old text. Binary mode writes the
// bytes as given on every platform. The stream is a temporary that closes at the end of the
// statement, so a caller may set the file's time or have it read on the next line.
void write_file(std::string const& path, std::string const& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using fake::canned_model;
using fake::clang_model;

// A workspace over fake engines whose clock and project loader the test
// holds.
struct Road : fake::WorkspaceFixture {
  // Load threads write `loads` while the test's own thread reads it through load_count(), so both
  // sides take this lock.
  std::mutex lock;
  std::vector<project::LoadOptions> loads;  // guarded by lock
  // What the fake loader returns; while empty, canned_model(root) is returned. It is read on the
  // load threads without the lock, so a test sets it before start() and changes behaviour later
  // only through variables the lambda captures.
  std::function<project::ProjectModel(project::LoadOptions const&)> answer;

  // Load threads still inside the loader; the road waits for them, as they
  // read its members.
  std::atomic<int> inside{0};

  // With a manual clock no timer comes due by itself: a test advances road.clock and then calls
  // handle_timers(). The loader is hooked here, before any test can call start(), so even the
  // first load goes to the fake.
  Road() : fake::WorkspaceFixture({.manual_clock = true}) { hook(); }
  ~Road() {
    // A load started last may not have reached the loader yet: its answer
    // is awaited before the road goes.
    auto until = std::chrono::steady_clock::now() + 10s;
    // The wait uses the real clock, because the road's own clock stands still unless moved.
    // Pumping is part of the wait: model_loading() can stay true until the load's event is handed
    // over, so sleeping alone would use up the ten seconds. The limit keeps a stuck loader from
    // hanging the whole run.
    while (std::chrono::steady_clock::now() < until && (workspace->model_loading() || inside.load() > 0)) {
      if (!pump(100ms)) std::this_thread::sleep_for(10ms);
    }
  }

  // Binds the loader to the workspace that exists at the moment of the call, which is why
  // remake_hooked() calls it again. The lambda keeps `this` and runs on load threads, so the Road
  // must outlive each load; the destructor sees to that.
  void hook() {
    orchestrator::WorkspaceProbe probe(*workspace);
    probe.set_loader([this](std::string const&, project::LoadOptions const& options) {
      // Counted before any member is touched, so the destructor cannot see zero while this thread
      // still has `lock`, `loads` or `answer` to use.
      ++inside;
      // Counts down in a destructor so that an `answer` that throws is counted out too, as in the
      // test of a failing load. Being a local, it goes only after the returned model has been
      // built, when the members are no longer needed.
      struct Leave {
        std::atomic<int>& count;
        ~Leave() { --count; }
      } leave{inside};
      {
        // Held for the push alone. `answer` may block until a test releases it, and load_count()
        // must still be callable meanwhile.
        std::lock_guard guard(lock);
        loads.push_back(options);
      }
      return answer ? answer(options) : canned_model(root);
    });
  }

  // The order matters: hook() reaches whatever workspace is current, so called before remake() it
  // would set the loader on the one being replaced.
  void remake_hooked() {
    remake();
    hook();
  }

  // A probe refers to the workspace current at the call. After remake_hooked() a new one has to be
  // taken, which is why the cache test calls probe() each time instead of keeping one.
  orchestrator::WorkspaceProbe probe() { return orchestrator::WorkspaceProbe(*workspace); }

  // Hands the next model-road event to the workspace, as the session does.
  bool pump(std::chrono::milliseconds within = 10s) {
    // Real time, fixed once for the whole call: events of other kinds are taken and dropped by the
    // loop without extending the wait. One call hands over at most one event, so a test that
    // expects a selection and then a load pumps twice.
    auto deadline = std::chrono::steady_clock::now() + within;
    while (auto event = channel->pop_until(deadline)) {
      if (event->kind == Event::Kind::loaded_model) {
        // Asked in a statement of its own, while the event is still whole. Inside the call below
        // it would stand beside the move of the model, and the order in which arguments are
        // evaluated is not fixed.
        bool producer = orchestrator::loaded_from_producer(*event);
        workspace->handle_model_loaded(event->generation, std::move(event->model), producer);
        return true;
      }
      if (event->kind == Event::Kind::selected_target) {
        workspace->handle_target_selected(event->generation, event->payload, std::move(event->model));
        return true;
      }
      if (event->kind == Event::Kind::kit_installed) {
        workspace->handle_kit_installed(event->payload);
        return true;
      }
    }
    return false;
  }

  // A kind the journal's totals do not hold reads as 0, so a test can compare counts before and
  // after a step without knowing whether the kind has occurred yet.
  std::uint64_t journal_count(std::string const& kind) const {
    auto totals = orchestrator::WorkspaceProbe(*workspace).journal().totals();
    return totals.contains(kind) ? totals[kind].get<std::uint64_t>() : 0;
  }

  std::size_t load_count() {
    std::lock_guard guard(lock);
    return loads.size();
  }
};

TEST(ModelRoadTables, PacingOfLoadsReloadsAndTheProducerWait) {
  struct Limit {
    std::int64_t timeout_s;
    bool online;
    std::int64_t producer_ms;
    std::int64_t limit_ms;
  };
  // A timeout above zero wins outright: 5 s gives 5000 ms whatever the producer took. Otherwise an
  // online run gets 600000 ms, and an unknown producer time, zero or negative, gets 300000 ms. A
  // known time is tripled and kept within 60000 to 600000: 19999 gives 59997, raised to 60000;
  // 30000 gives 90000; 250000 gives 750000, cut to 600000.
  for (Limit c : {Limit{0, false, 0, 300000}, Limit{0, false, 10000, 60000}, Limit{0, false, 19999, 60000},
                  Limit{0, false, 20000, 60000}, Limit{0, false, 30000, 90000}, Limit{0, false, 250000, 600000},
                  Limit{0, true, 30000, 600000}, Limit{5, false, 30000, 5000}, Limit{-1, false, -5, 300000}})
    EXPECT_EQ(orchestrator::describe_limit_ms(c.timeout_s, c.online, c.producer_ms), c.limit_ms)
        << c.timeout_s << " " << c.online << " " << c.producer_ms;

  // The delay is the producer's own time, but at least 1500 ms and at most 60000 ms. The rows
  // stand on both sides of the lower bound: 1499 is raised to 1500, while 1501 stays as it is.
  std::vector<std::pair<std::int64_t, std::int64_t>> delays{{0, 1500},    {-3, 1500},     {1499, 1500},
                                                            {1501, 1501}, {60000, 60000}, {120000, 60000}};
  for (auto [producer, delay] : delays) EXPECT_EQ(orchestrator::structure_delay_ms(producer), delay) << producer;

  // The rows fit six fifths of the producer's time, at most 8000 ms, less 2500 ms, and never below
  // zero. For 2085 that is 2502 - 2500 = 2; for 2084 it is 2500.8, whose fraction is dropped, so
  // 0. At 6667 the product reaches 8000, and from there on the wait stays 5500.
  std::vector<std::pair<std::int64_t, std::int64_t>> waits{{0, 0},    {2083, 0},    {2084, 0},
                                                           {2085, 2}, {6667, 5500}, {6668, 5500}};
  for (auto [producer, wait] : waits) EXPECT_EQ(orchestrator::producer_wait_ms(producer), wait) << producer;

  // The argument is the number of tries already made, counted from 0. The wait doubles twice and
  // then goes to 300 s, where it stays.
  std::vector<std::int64_t> backoff;
  for (std::uint64_t i = 0; i < 6; ++i) backoff.push_back(orchestrator::download_backoff_seconds(i));
  EXPECT_EQ(backoff, (std::vector<std::int64_t>{30, 60, 120, 300, 300, 300}));
}

TEST(ModelRoad, TheDescribeLimitFollowsTheLastProducerTime) {
  Road road;
  // Set before start(), because the limit is worked out when the load begins. Three times 30000 ms
  // gives the 90000 ms expected below.
  road.probe().model().producer_ms() = 30000;
  road.start();
  ASSERT_TRUE(road.pump());
  ASSERT_EQ(road.load_count(), 1u);
  // Read without the lock: this is the only load, and its options were pushed before its event
  // could reach pump().
  EXPECT_EQ(road.loads[0].producer_time_limit_ms, 90000);
  EXPECT_TRUE(road.loads[0].offline);
  EXPECT_FALSE(road.workspace->model_loading());
}

TEST(ModelRoad, StructureReloadsWaitForTheProducerAndForTyping) {
  Road road;
  auto probe = road.probe();
  // The manual clock does not move until the typing loop, so the deadlines up to there can be
  // compared exactly with t0 plus a delay.
  SteadyTime t0 = road.clock.now();
  for (auto [producer, delay] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1500}, {1501, 1501}, {120000, 60000}}) {
    // Each row starts with nothing pending, so the deadline read below comes from that row's
    // producer time and not from the row before.
    probe.model().forget_reload();
    probe.model().producer_ms() = producer;
    probe.model().schedule_reload(true, {});
    EXPECT_EQ(*probe.model().reload_at(), t0 + std::chrono::milliseconds(delay)) << producer;
  }
  // A pending build-input reload keeps its deadline and its kind.
  probe.model().schedule_reload(false, {});
  probe.model().schedule_reload(true, {"k"});
  // producer_ms() still holds 120000 from the last row, which would put a structure reload at 60
  // s. That 1500 ms stands shows that a build-input reload does not wait for the producer's time,
  // and that the later structure request neither moved it nor left its key behind.
  EXPECT_EQ(*probe.model().reload_at(), t0 + 1500ms);
  EXPECT_FALSE(probe.model().reload_for_structure());
  EXPECT_TRUE(probe.model().structure_edits().empty());

  // Typing every second in a structure-edited file holds the reload back,
  // for at most 30 s after the first postponement.
  probe.model().forget_reload();
  probe.model().producer_ms() = 0;
  // Typed before the reload is scheduled, so the typing already counts when the deadline is set:
  // two quiet seconds after the last key, t0 + 2s, take the place of the usual 1500 ms.
  probe.model().note_typing("k");
  probe.model().schedule_reload(true, {"k"});
  EXPECT_EQ(*probe.model().reload_at(), t0 + 2s);
  // Each pass asks for two seconds after the latest typing. At second 10 that is t0 + 12s; from
  // second 28 on it would reach or pass the limit of t0 + 30s, counted from the first postponement
  // at t0. The loop goes on to second 40 to show that typing past the limit does not move it. The
  // timers are not run here, so nothing fires on the way.
  for (int second = 1; second <= 40; ++second) {
    road.clock.advance_to(t0 + std::chrono::seconds(second));
    probe.model().note_typing("k");
    probe.model().defer_reload_while_typing(road.clock.now());
  }
  EXPECT_EQ(*probe.model().reload_at(), t0 + 30s);
  // Edits of another file do not postpone it.
  probe.model().note_typing("other");
  probe.model().defer_reload_while_typing(road.clock.now());
  EXPECT_EQ(*probe.model().reload_at(), t0 + 30s);
}

TEST(ModelRoad, ACachedModelThatMatchesItsInputsIsPlannedAtOnceAndConfirmed) {
  Road road;
  // The canned model watches this file, so it is one of the inputs a cached model is compared
  // with. It stays untouched between the two runs, which is what lets the second one start from
  // the cache.
  write_file(road.path("compile_commands.json"), "[]");
  write_file(road.path("main.cpp"), "int main() {}\n");
  road.start();
  ASSERT_TRUE(road.pump());
  ASSERT_NE(road.workspace->project_model(), nullptr);
  EXPECT_EQ(road.probe().model().model_origin(), "producer");
  EXPECT_EQ(road.journal_count("plan"), 1u);

  // Stands for a restart of the server: a new workspace over the same project folder and cache.
  // Its journal starts empty, so the single plan counted below is its own and not the one of the
  // first run.
  road.remake_hooked();
  road.start();
  // Planned from the cache before the producer answers.
  EXPECT_EQ(road.probe().model().model_origin(), "cache-fresh");
  EXPECT_EQ(road.journal_count("plan"), 1u);
  ASSERT_EQ(road.core->applied, (std::vector<bool>{true}));
  EXPECT_TRUE(road.workspace->model_loading());

  // The producer gives the same model as the cache. Only the origin moves on to confirmed; the
  // plan count and the list of applied plans stay as they were, so the engines are not handed the
  // same plan twice.
  ASSERT_TRUE(road.pump());
  EXPECT_EQ(road.probe().model().model_origin(), "cache-confirmed");
  EXPECT_EQ(road.journal_count("model-unchanged"), 1u);
  EXPECT_EQ(road.journal_count("plan"), 1u);
  EXPECT_EQ(road.core->applied, (std::vector<bool>{true}));
  EXPECT_FALSE(road.workspace->model_loading());
}

TEST(ModelRoad, ClangdWaitsForTheProducerWhileTheModelIsScannedFromSources) {
  Road road;
  write_file(road.path("compile_commands.json"), "[]");
  write_file(road.path("main.cpp"), "int main() {}\n");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Serves both kinds of load. A scan answers at once, while the producer's load stays inside the
  // loader until release.set_value(). The test thus fixes the order of the two answers without
  // relying on thread timing.
  road.answer = [&](project::LoadOptions const& options) {
    if (options.scan_only) {
      // The scan of a trusted workspace probes its compilers as the
      // producer's own inference would.
      EXPECT_TRUE(options.trusted && options.runner);
      return canned_model(road.root, project::SourceKind::inferred);
    }
    released.wait();
    return canned_model(road.root);
  };
  // Zero means that no earlier producer time is known. It also decides the engine's wait further
  // down, which is taken when the first provisional plan is made.
  road.probe().model().producer_ms() = 0;
  road.start();
  ASSERT_TRUE(road.probe().model().use_cached_at());
  // Without a cache the producer has 2.5 s; then the sources are scanned.
  road.clock.advance(2500ms);
  // The deadline in use_cached_at() is now due. With no cached model to fall back on, this starts
  // the scan beside the load that is still held, and the pump below takes the scan's answer.
  road.workspace->handle_timers();
  ASSERT_TRUE(road.pump());
  EXPECT_EQ(road.probe().model().model_origin(), "inferred");
  EXPECT_TRUE(road.probe().model().model_is_provisional());
  // A producer that took under 2084 ms is not waited for at all.
  road.probe().model().producer_ms() = 5000;
  road.probe().model().replan();
  ASSERT_TRUE(road.probe().model().engine_wait_at());
  // The two engines are treated differently: the native one works with the scanned model at once
  // and is told that it is provisional, while the core engine is given nothing until the wait
  // ends.
  EXPECT_TRUE(road.core->applied.empty());
  ASSERT_FALSE(road.native->applied.empty());
  EXPECT_TRUE(road.native->applied_provisional.back()) << "the plan is made from a model scanned meanwhile";
  EXPECT_EQ(road.journal_count("engine-waits-for-producer"), 1u);

  // The wait was taken from the first provisional plan: 0 ms.
  road.clock.advance(1ms);
  road.workspace->handle_timers();
  EXPECT_TRUE(road.probe().model().engine_wait_over());
  // The producer's load is still held here, so this plan can only come from the scanned model:
  // once the wait is over, clangd starts with what there is.
  EXPECT_EQ(road.core->applied.back(), true);
  release.set_value();
  ASSERT_TRUE(road.pump());
  EXPECT_EQ(road.probe().model().model_origin(), "producer");
  EXPECT_FALSE(road.core->applied_provisional.back()) << "the producer's model is no stand-in";
}

// The root database of the project's own build beside a CMakeLists.txt is
// read at once, while CMake configures, and planned with as it stands: not
// a provisional model that clangd would wait behind.
TEST(ModelRoad, TheProjectsOwnDatabaseServesWhileTheBuildToolConfigures) {
  Road road;
  write_file(road.path("CMakeLists.txt"), "project(p CXX)\n");
  write_file(road.path("compile_commands.json"), "[]");
  write_file(road.path("main.cpp"), "int main() {}\n");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  road.answer = [&](project::LoadOptions const& options) {
    if (options.scan_only) {
      project::ProjectModel own = canned_model(road.root);
      // canned_model() leaves `source` at compile_commands, so the model says it was read from the
      // database while CMake is what was detected. Together these make it the project's own
      // database and not a guess from the sources.
      own.detected = project::SourceKind::cmake;
      return own;
    }
    released.wait();
    project::ProjectModel made = canned_model(road.root, project::SourceKind::cmake);
    made.detected = project::SourceKind::cmake;
    return made;
  };
  // A time long enough to give a wait of 3500 ms if the model were provisional. With 0 here, the
  // check below that no engine wait is set would say nothing about why.
  road.probe().model().producer_ms() = 5000;
  road.start();
  // No time passes: the scan-only load reads the database beside the configure.
  ASSERT_TRUE(road.pump());
  EXPECT_EQ(road.probe().model().model_origin(), "project-database");
  EXPECT_FALSE(road.probe().model().model_is_provisional());
  EXPECT_FALSE(road.probe().model().engine_wait_at());
  ASSERT_FALSE(road.core->applied.empty());
  EXPECT_EQ(road.core->applied.back(), true);
  EXPECT_FALSE(road.core->applied_provisional.back());
  release.set_value();
  ASSERT_TRUE(road.pump());
  EXPECT_EQ(road.probe().model().model_origin(), "producer");
}

// A watched source the model gives no module lines is judged against the
// module structure the plan was made from: saved with that structure it
// asks for no reload, saved with another it does.
TEST(ModelRoad, AWatchedPlainSourceIsJudgedByThePlannedStructure) {
  Road road;
  write_file(road.path("main.cpp"), "int main() {}\n");
  road.answer = [&](project::LoadOptions const&) {
    project::ProjectModel model = canned_model(road.root);
    // Only a watched file can ask for a reload when it changes. main.cpp is added to the watch
    // list while its translation unit stays plain, without any module lines from the model.
    model.watch = {"compile_commands.json", "main.cpp"};
    return model;
  };
  road.start();
  ASSERT_TRUE(road.pump());
  ASSERT_FALSE(road.core->applied.empty());
  // Saves the text, reports the change as the editor would, and says whether a reload was
  // scheduled. The pending reload is forgotten first, so each answer belongs to its own save.
  auto saved = [&](std::string const& text) {
    road.probe().model().forget_reload();
    write_file(road.path("main.cpp"), text);
    // In the language server protocol, change type 2 means that the file was changed, as against
    // created (1) or deleted (3).
    road.workspace->handle_watched_files(lsp::json::array({{{"uri", road.uri("main.cpp")}, {"type", 2}}}));
    return road.probe().model().reload_at().has_value();
  };
  EXPECT_FALSE(saved("int main() { return 1; }\n")) << "the structure is as planned";
  EXPECT_TRUE(saved("import m;\nint main() {}\n"));
}

TEST(ModelRoad, ALoadThatFailsEndsWithAnIssueAndARetry) {
  Road road;
  // Raised on the load thread and read here only after pump() has taken that load's event. The
  // road runs one load at a time, so a plain int is enough.
  int calls = 0;
  road.answer = [&](project::LoadOptions const&) -> project::ProjectModel {
    // Thrown on a load thread, where an exception that left the thread would end the process. The
    // road turns it into a model that carries an issue, and still sends the event that ends the
    // loading state.
    if (++calls == 1) throw std::runtime_error("the loader broke");
    return canned_model(road.root);
  };
  road.start();
  ASSERT_TRUE(road.pump());
  EXPECT_FALSE(road.workspace->model_loading());
  auto model = road.workspace->project_model();
  ASSERT_NE(model, nullptr);
  ASSERT_FALSE(model->issues.empty());
  EXPECT_EQ(model->issues.front().code, "model-load-failed");
  EXPECT_NE(model->issues.front().message.find("the loader broke"), std::string::npos);
  ASSERT_TRUE(road.probe().model().reload_at());
  EXPECT_EQ(*road.probe().model().reload_at(), road.clock.now() + 30s);
  // The failed stand-in is never cached.
  EXPECT_FALSE(project::load_model(road.workspace->cache_directory(), model->detected));

  road.clock.advance(30s);
  road.workspace->handle_timers();
  ASSERT_TRUE(road.pump());
  EXPECT_EQ(calls, 2);
  ASSERT_NE(road.workspace->project_model(), nullptr);
  EXPECT_TRUE(road.workspace->project_model()->issues.empty());
  EXPECT_EQ(road.probe().model().load_failures(), 0u);

  // A failure while a model is in use keeps that model.
  calls = 0;
  // With `calls` at 0 again, the next load throws once more. This time a good model is in use, so
  // the failure must not replace it: its issues stay empty and the failure shows only in
  // stale_reason().
  road.probe().model().start_model_load();
  ASSERT_TRUE(road.pump());
  EXPECT_TRUE(road.workspace->project_model()->issues.empty());
  EXPECT_NE(road.probe().model().stale_reason().find("could not be loaded"), std::string::npos);
  EXPECT_FALSE(road.workspace->model_loading());
}

TEST(ModelRoad, TwoStartsWhileALoadRunsGiveExactlyOneMoreLoad) {
  Road road;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  road.answer = [&](project::LoadOptions const&) {
    released.wait();
    return canned_model(road.root);
  };
  // This load stays inside the loader, so both requests below find it running. They do not queue
  // up one by one but leave a single mark that one more load is owed.
  road.start();
  road.probe().model().start_model_load();
  road.probe().model().start_model_load();
  release.set_value();
  ASSERT_TRUE(road.pump());
  ASSERT_TRUE(road.pump());
  // A short real-time wait for a third load that must not come. The count after it would also show
  // a load that had started without sending its event yet.
  EXPECT_FALSE(road.pump(300ms));
  EXPECT_EQ(road.load_count(), 2u);
}

TEST(BuildInputs, ComparedByStampFirstThenByContent) {
  Road road;
  auto probe = road.probe();
  std::string file = road.path("CMakeLists.txt");
  write_file(file, "project(a)\n");
  // The first look has nothing to compare with, so it answers false and keeps the file's stamp and
  // digest. That is what lets the second call answer true.
  EXPECT_FALSE(probe.model().input_unchanged(file));
  EXPECT_TRUE(probe.model().input_unchanged(file));
  // Rewritten with the same content and a later time: read again, and still
  // unchanged.
  auto const written = std::filesystem::last_write_time(file);
  write_file(file, "project(a)\n");
  // The time is set by hand, because two writes in quick succession can get the same stamp on a
  // file system with coarse times. With the stamp surely different, the answer has to come from
  // the content.
  std::filesystem::last_write_time(file, written + 1s);
  EXPECT_TRUE(probe.model().input_unchanged(file));
  // The text has the same length as before, so the size alone would not give the change away. The
  // write also replaces the time set ahead above, so the stamp differs again and the content is
  // compared.
  write_file(file, "project(b)\n");
  EXPECT_FALSE(probe.model().input_unchanged(file));
  // A file that is gone counts as changed, and what was kept of it is dropped. If it came back
  // later it would be looked at as if for the first time.
  std::filesystem::remove(file);
  EXPECT_FALSE(probe.model().input_unchanged(file));
  EXPECT_TRUE(probe.model().input_digests().empty());
}

TEST(ProviderState, RemovedOnlyBelowAnAbsoluteInstanceFolderAndNeverThroughALink) {
  Road road;
  auto probe = road.probe();
  std::string instance = probe.cache_directory();
  std::string outside = road.path("../outside");
  write_file(outside + "/keep.txt", "x");
  write_file(instance + "/cmake/state.txt", "x");
  // The instance folder now holds a real folder, `cmake`, and a link named `zuvo` that leads
  // outside. Removal has to take the first, and must neither follow nor delete the second.
  std::filesystem::create_directory_symlink(outside, instance + "/zuvo");

  // cache_directory() gives access to the workspace's own string, so the real path is kept aside
  // before it is overwritten with values that must make the removal do nothing.
  std::string kept = probe.cache_directory();
  probe.cache_directory() = "relative/folder";
  probe.model().remove_producer_states();
  EXPECT_TRUE(std::filesystem::exists(instance + "/cmake/state.txt"));
  // With an empty folder, a subfolder's name joined to it would give a path directly below the
  // file system's root. The call must stop before it forms one.
  probe.cache_directory().clear();
  probe.model().remove_producer_states();
  EXPECT_TRUE(std::filesystem::exists(instance + "/cmake/state.txt"));

  probe.cache_directory() = kept;
  probe.model().remove_producer_states();
  EXPECT_FALSE(std::filesystem::exists(instance + "/cmake"));
  EXPECT_TRUE(std::filesystem::is_symlink(instance + "/zuvo"));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep.txt"));
}

// A road in a home without a kit, where the published kit for this host
// can be installed.
struct KitlessHome {
  // The order of the members matters. HOME has to point into the empty folder before `road` is
  // built, and since members are destroyed in reverse, the road and its threads are gone before
  // HOME is put back and the folder removed.
  test::TempDir home;
  os::env::detail::ScopedVariables env{{"HOME", home.str()}};
  Road road;

  // Started, with its first model taken.
  bool start() {
    road.start();
    return road.pump();
  }
  void install_kit() const {
    // The manifest is all that is written; the libraries and headers it names are not there. The
    // tests need a kit to be found and chosen, not to be compiled with.
    write_file(home.str() + "/.pelgo/data/drumals/zelk-x-marnel-kit-x86_64-linux-gnu/19.1.7/kit.json",
               R"({"kit-version": 1, "name": "marnel-kit", "target": "x86_64-linux-gnu",
                   "stdlib": {"name": "libc++", "version": "19.1.7", "module-metadata": "lib/m.json"},
                   "system-include-directories": ["include/c++/v1"]})");
  }
};

// With no kit for this host the status says what to install, and every
// 30 s the stores are looked at again; a kit installed meanwhile is taken
// and the project read again with it.
TEST(Kits, AMissingKitIsToldAndLookedForEveryThirtySeconds) {
  if (engine::host_kit_target() != "x86_64-linux-gnu") GTEST_SKIP() << "the published kit names an x86-64 Linux host";
  KitlessHome kitless;
  Road& road = kitless.road;
  ASSERT_TRUE(kitless.start());
  auto probe = road.probe();
  EXPECT_FALSE(probe.model().kit());
  EXPECT_EQ(
      probe.model().kit_missing_message(),
      "no semantic kit serves x86_64-linux-gnu; install the kit for it: pelgo install marnel-kit-x86_64-linux-gnu");
  ASSERT_TRUE(probe.model().kit_deadline());
  SteadyTime const look = *probe.model().kit_deadline();
  EXPECT_EQ(look, road.clock.now() + 30s);

  // Looked at with nothing new: asked again 30 s on.
  road.clock.advance_to(look);
  road.workspace->handle_timers();
  ASSERT_TRUE(probe.model().kit_deadline());
  EXPECT_EQ(*probe.model().kit_deadline(), look + 30s);
  EXPECT_FALSE(probe.model().kit());

  kitless.install_kit();
  // Counted before the look that finds the kit, so the comparison at the end shows a load that
  // began after it.
  std::size_t const loads = road.load_count();
  road.clock.advance_to(look + 30s);
  road.workspace->handle_timers();
  ASSERT_TRUE(probe.model().kit());
  EXPECT_EQ(probe.model().kit()->target, "x86_64-linux-gnu");
  EXPECT_FALSE(probe.model().kit_deadline());
  // Finding the kit does not load at once but schedules a reload 1500 ms on, like any changed
  // build input. A second timer call is therefore needed before there is something to pump.
  road.clock.advance(1500ms);
  road.workspace->handle_timers();
  ASSERT_TRUE(road.pump());
  EXPECT_GT(road.load_count(), loads);
}

// The first model the road takes is in the startup record, with the time
// it took.
TEST(ModelRoadStartup, TheFirstModelIsInTheStartupRecord) {
  Road road;
  road.start();
  ASSERT_TRUE(road.pump());
  // The report is taken after the first model has been handed over, as that is when its origin and
  // its time are noted.
  lsp::json const report = road.workspace->report();
  lsp::json const* startup = lsp::find(report, "startup");
  ASSERT_NE(startup, nullptr);
  EXPECT_FALSE(lsp::string_at(*startup, "origin").value_or("").empty()) << lsp::dump(*startup);
  EXPECT_TRUE(startup->contains("modelSeconds")) << lsp::dump(*startup);
}

// An install's outcome: a failure reads nothing again; a success takes the
// kit and reads the project again 1.5 s on.
TEST(Kits, AnInstallsOutcomeTakesTheKitAndReadsTheProjectAgain) {
  if (engine::host_kit_target() != "x86_64-linux-gnu") GTEST_SKIP() << "the published kit names an x86-64 Linux host";
  KitlessHome kitless;
  Road& road = kitless.road;
  ASSERT_TRUE(kitless.start());
  auto probe = road.probe();
  ASSERT_FALSE(probe.model().kit());

  road.workspace->handle_kit_installed(lsp::json{{"ok", false}, {"target", "x86_64-linux-gnu"}, {"message", "no"}});
  // Moves to the exact moment at which a successful install would have its reload due, so the
  // check below would see a load if the failed one had scheduled any.
  road.clock.advance(1500ms);
  road.workspace->handle_timers();
  EXPECT_FALSE(road.workspace->model_loading()) << "a failed install reads nothing again";

  kitless.install_kit();
  std::size_t const loads = road.load_count();
  // The outcome is handed in directly, without running an installer. The stores are read again in
  // this call, so the kit is there at once and not only at the next thirty-second look.
  road.workspace->handle_kit_installed(
      lsp::json{{"ok", true}, {"target", "x86_64-linux-gnu"}, {"message", "installed"}});
  ASSERT_TRUE(probe.model().kit());
  EXPECT_EQ(probe.model().kit()->target, "x86_64-linux-gnu");
  // The two steps, 1499 ms and then 1 ms, pin the delay: one millisecond early nothing runs, and
  // at 1500 ms the load starts.
  road.clock.advance(1499ms);
  road.workspace->handle_timers();
  EXPECT_FALSE(road.workspace->model_loading()) << "not yet due";
  road.clock.advance(1ms);
  road.workspace->handle_timers();
  ASSERT_TRUE(road.pump());
  EXPECT_GT(road.load_count(), loads);
}

// A kit that needs the macOS SDK, chosen while none is found, looks for it
// every 30 s; once it appears the model is read again with it.
TEST(Kits, TheMacosSdkIsLookedForAgainUntilItAppears) {
  if (engine::host_kit_target() != "x86_64-linux-gnu") GTEST_SKIP() << "the kit names an x86-64 Linux host";
  test::TempDir home, sdk;
  // SDKROOT names an existing folder from the beginning, yet it is not taken as an SDK while the
  // host is not macOS. Only the host override further down makes it count, so the test controls
  // when the SDK appears.
  os::env::detail::ScopedVariables env{{"HOME", home.str()}, {"SDKROOT", sdk.str()}};
  write_file(home.str() + "/.pelgo/data/drumals/zelk-x-marnel-kit-x86_64-linux-gnu/19.1.7/kit.json",
             R"({"kit-version": 1, "name": "marnel-kit", "target": "x86_64-linux-gnu",
                 "stdlib": {"name": "libc++", "version": "19.1.7", "module-metadata": "lib/m.json"},
                 "system-include-directories": ["include/c++/v1"], "requires": [{"kind": "macos-sdk"}]})");
  std::mutex lock;
  std::vector<std::string> lines;
  // Log lines may come from load threads as well as from this one, so the sink takes a lock of its
  // own. It refers to locals of this test and is taken out again below, before they go and before
  // `lines` is read without the lock.
  base::log::set_sink([&](std::string_view line) {
    std::lock_guard<std::mutex> hold(lock);
    lines.emplace_back(line);
  });
  Road road;
  road.start();
  ASSERT_TRUE(road.pump());
  auto probe = road.probe();
  ASSERT_TRUE(probe.model().kit());
  // Not a macOS host: no SDK, looked for again 30 s on.
  ASSERT_TRUE(probe.model().kit_deadline());
  SteadyTime const look = *probe.model().kit_deadline();
  EXPECT_EQ(look, road.clock.now() + 30s);
  road.clock.advance_to(look);
  road.workspace->handle_timers();
  ASSERT_TRUE(probe.model().kit_deadline());
  EXPECT_EQ(*probe.model().kit_deadline(), look + 30s);

  std::size_t const loads = road.load_count();
  {
    // Makes the process answer as a macOS host for this one look only. The block ends before the
    // reload is run, so the load itself goes ahead as on the real host.
    os::detail::HostOverride mac(os::platform::macos);
    road.clock.advance_to(look + 30s);
    road.workspace->handle_timers();
  }
  EXPECT_FALSE(probe.model().kit_deadline());
  road.clock.advance(1500ms);
  road.workspace->handle_timers();
  ASSERT_TRUE(road.pump());
  EXPECT_GT(road.load_count(), loads);
  base::log::set_sink({});
  std::string const appeared = "the macOS SDK appeared at " + sdk.str() + "; re-probing and refreshing the model";
  // Exactly one: the message must be there, and it must not be repeated by the timer call that
  // follows the discovery.
  EXPECT_EQ(std::ranges::count_if(lines, [&](std::string const& l) { return l.find(appeared) != std::string::npos; }),
            1)
      << appeared;
}

TEST(Kits, InstallKitTakesOnlyATargetNameAndOneInstallPerPackage) {
  // The target becomes part of a package name given to `pelgo install`, so it has to be a single
  // plain word. A leading dash, a blank, a slash, a semicolon and the empty string are each
  // refused.
  for (std::string_view bad : {"-rf", "x86_64 linux", "a/b", "--help", "x;y", ""})
    EXPECT_FALSE(orchestrator::valid_kit_target(bad)) << bad;
  for (std::string_view good : {"x86_64-linux-gnu", "aarch64-apple-darwin", "x86_64-w64-mingw32.v2_1"})
    EXPECT_TRUE(orchestrator::valid_kit_target(good)) << good;

  test::TempDir bin;
  std::string pelgo = bin.path("pelgo");
  write_file(pelgo, "#!/bin/sh\nsleep 1\necho \"installed $2\"\n");
  std::filesystem::permissions(pelgo, std::filesystem::perms::owner_all);
  os::env::detail::ScopedVariables path{{"PATH", bin.path("") + ":/usr/bin:/bin"}};

  Road first;
  Road second;
  // Refused before any process is started, and still recorded: the outcome reads "failed", so the
  // user can be told, while nothing is marked as running.
  EXPECT_FALSE(first.workspace->install_kit("--index-url=http://elsewhere"));
  EXPECT_EQ(first.probe().model().kit_install_outcome().value("outcome", ""), "failed");
  EXPECT_FALSE(first.probe().model().kit_installing());

  // The next two requests ask for the same package while this one runs. The second workspace is
  // refused as well, so the guard is shared by the process and not kept in each workspace.
  ASSERT_TRUE(first.workspace->install_kit("x86_64-linux-gnu"));
  EXPECT_FALSE(first.workspace->install_kit("x86_64-linux-gnu"));
  // Another workspace of the process waits for the same package's install.
  EXPECT_FALSE(second.workspace->install_kit("x86_64-linux-gnu"));
  ASSERT_TRUE(first.pump());
  EXPECT_FALSE(first.probe().model().kit_installing());
  EXPECT_EQ(first.probe().model().kit_install_outcome().value("outcome", ""), "installed");
  EXPECT_EQ(first.journal_count("kit-install"), 1u);
  // The package is free again once the first install has been handed over. The pump after this
  // waits for the second install's event, so the test does not end while the script still runs.
  EXPECT_TRUE(second.workspace->install_kit("x86_64-linux-gnu"));
  ASSERT_TRUE(second.pump());
}

// clangd's "file not found" for a file the build makes is said as such:
// named by the model's missing generated files, a folder the build has not
// made coming first wins.
TEST(Diagnostics, AFileTheBuildHasNotGeneratedIsSaidToBeMissing) {
  lsp::json const said = {
      {"range", {{"start", {{"line", 0}, {"character", 0}}}, {"end", {{"line", 0}, {"character", 0}}}}},
      {"severity", 1},
      {"code", "pp_file_not_found"},
      {"message", "'gen/config.h' file not found"}};
  struct Case {
    std::vector<std::string> missing;
    std::string code;
    std::string message;
  };
  std::string const build = "build the project once (C++ Modules: Build in Terminal)";
  // The build's file is matched by its last name: out/config.h explains 'gen/config.h' although
  // the folders differ. In the second row the folder stands first in the list and wins over the
  // exact file, and the message says "generated" twice because that is also the folder's name. In
  // the third row nothing matches, and clangd's own code and message are left alone.
  std::vector<Case> const cases = {
      {{"out/config.h"},
       "generated-file-missing",
       "'gen/config.h' is generated by the build and does not exist yet; " + build +
           " and this file has its semantics"},
      {{"out/generated", "out/config.h"},
       "generated-file-missing",
       "'gen/config.h' is not found, and the build has not generated generated yet; " + build +
           " if the build makes it"},
      {{"out/other.h"}, "pp_file_not_found", "'gen/config.h' file not found"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.message);
    Road road;
    road.answer = [&](project::LoadOptions const&) {
      project::ProjectModel model = canned_model(road.root);
      for (std::string const& file : c.missing) model.missing_generated.push_back(road.path(file));
      return model;
    };
    road.start();
    ASSERT_TRUE(road.pump());
    road.open("main.cpp", "#include \"gen/config.h\"\n");
    std::string const uri = road.uri("main.cpp");
    // The same error without quotes around the file name. It has to pass unchanged in each case,
    // even where config.h is among the missing files.
    lsp::json unquoted = said;
    unquoted["message"] = "config.h file not found";
    road.probe().host().publish_engine_diagnostics("clangd", uri, lsp::json::array({said, unquoted}), 1);
    lsp::json last;
    // Each publication replaces the one before it for the same document, so only the last one for
    // this uri is what the editor shows.
    for (auto const& m : road.sink.notifications("textDocument/publishDiagnostics"))
      if (m["params"]["uri"] == uri) last = m["params"]["diagnostics"];
    ASSERT_EQ(last.size(), 2u) << last;
    EXPECT_EQ(last[0]["code"], c.code);
    EXPECT_EQ(last[0]["message"], c.message);
    EXPECT_EQ(last[1]["code"], "pp_file_not_found");
    EXPECT_EQ(last[1]["message"], "config.h file not found");
  }
}

// An open build program that zuvo's database leaves out is explained by
// what the recorded zuvo version can describe.
TEST(Diagnostics, AnUndescribedBuildProgramIsExplainedByTheZuvoVersion) {
  std::string const newer =
      "build.zuvo is not read: zuvo's build database does not describe it (zuvo compiles the build.zuvo beside a "
      "package's zuvo.toml)";
  auto older = [](std::string const& tool) {
    return std::format(
        "build.zuvo is not read: {} describes the targets only, and zuvo 2026.10.11.1 and later describe build "
        "programs in the build database",
        tool);
  };
  // The versions stand around the boundary: 2026.10.11.0 is just below and 2026.10.11.1 is the
  // first that counts as newer. 2027.1.1 has fewer parts and still counts as newer, as the year
  // decides first. An unknown version is treated as an older one and called "this zuvo".
  std::vector<std::pair<std::string, std::string>> const cases = {{"", older("this zuvo")},
                                                                  {"2026.10.11.0", older("zuvo 2026.10.11.0")},
                                                                  {"2026.10.11.1", newer},
                                                                  {"2027.1.1", newer}};
  for (auto const& [version, message] : cases) {
    SCOPED_TRACE(version);
    Road road;
    road.answer = [&](project::LoadOptions const&) {
      project::ProjectModel model = canned_model(road.root, project::SourceKind::zuvo);
      model.producer_version = version;
      return model;
    };
    // Loaded before the document is opened, so the program is judged against a model that is known
    // not to describe it.
    road.start();
    ASSERT_TRUE(road.pump());
    road.open("build.zuvo", "int main() {}\n");
    lsp::json last;
    for (auto const& m : road.sink.notifications("textDocument/publishDiagnostics"))
      if (m["params"]["uri"] == road.uri("build.zuvo")) last = m["params"]["diagnostics"];
    ASSERT_EQ(last.size(), 1u) << last;
    EXPECT_EQ(last[0]["code"], "build-program-context");
    EXPECT_EQ(last[0]["source"], "marnel");
    EXPECT_EQ(last[0]["message"], message);
  }
}

TEST(Diagnostics, ClosingADocumentForgetsWhatWasPublishedForIt) {
  Road road;
  road.start();
  ASSERT_TRUE(road.pump());
  std::string uri = road.uri("main.cpp");
  auto published = [&] {
    std::size_t n = 0;
    for (auto const& m : road.sink.notifications("textDocument/publishDiagnostics"))
      n += m["params"]["uri"] == uri ? 1 : 0;
    return n;
  };
  road.open("main.cpp", "int main() {}\n");
  // The counts are compared with each other and not with fixed numbers, since opening and closing
  // may send publications of their own.
  std::size_t after_open = published();
  road.probe().model().replan();
  EXPECT_EQ(published(), after_open);  // nothing changed: nothing sent
  road.workspace->did_close(lsp::json::object(), lsp::json{{"textDocument", {{"uri", uri}}}});
  std::size_t after_close = published();
  road.open("main.cpp", "int main() {}\n");
  // Had the close kept what was last sent, the reopened document would have had the same
  // diagnostics as before and nothing would be sent. The one extra publication shows that the
  // memory was cleared.
  EXPECT_EQ(published(), after_close + 1);

  // What an engine says of files that are not open is not kept.
  auto probe = road.probe();
  // A hundred files that were never opened: the store must not grow with what an engine reports
  // about them, and no version is remembered for them either.
  for (int i = 0; i < 100; ++i)
    probe.host().publish_engine_diagnostics("clangd", road.uri(std::format("closed{}.cpp", i)), lsp::json::array(), 1);
  EXPECT_EQ(probe.engine_diagnostics_of("clangd"), 0u);
  EXPECT_FALSE(road.workspace->core_diagnostics_version(road.uri("closed1.cpp")));
  // The same call for the open document is kept, together with the version 3 the engine spoke of.
  probe.host().publish_engine_diagnostics("clangd", uri, lsp::json::array(), 3);
  EXPECT_EQ(road.workspace->core_diagnostics_version(uri), 3);
}

TEST(BuildProgram, DiagnosticsFromTheBuildToolsOutput) {
  auto one = orchestrator::build_program_diagnostics("/p/build.zuvo", "/p/build.zuvo:12:5: error: expected ';'\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["range"]["start"], (lsp::json{{"line", 11}, {"character", 4}}));
  EXPECT_EQ(one[0]["message"], "expected ';'");
  EXPECT_EQ(one[0]["code"], "build-program-failed");

  // Two edge cases in one line. Column 0 stays 0 instead of becoming -1, and the message starts
  // after the first error marker, so the later ": error:" is part of the text.
  auto fatal =
      orchestrator::build_program_diagnostics("/p/build.zuvo", "/p/build.zuvo:1:0: fatal error: x.h: error: gone");
  EXPECT_EQ(fatal[0]["message"], "x.h: error: gone");
  EXPECT_EQ(fatal[0]["range"]["start"], (lsp::json{{"line", 0}, {"character", 0}}));

  // An error in another file, which must not be counted as this program's. The paths after it
  // contain a colon of their own, so the place can only be read after the whole path has been
  // matched.
  std::string many = "/q/other.zuvo:1:1: error: not ours\n";
  for (int i = 1; i <= 25; ++i) many += std::format("C:/p/build.zuvo:{}:2: error: e{}\n", i, i);
  auto capped = orchestrator::build_program_diagnostics("C:/p/build.zuvo", many);
  // Twenty-five errors match and the first twenty are kept. The list begins with e1, so the
  // foreign line took no place in it.
  ASSERT_EQ(capped.size(), 20u);
  EXPECT_EQ(capped[0]["message"], "e1");

  // Without any line of the expected form, the first line that is not blank is shown, trimmed and
  // placed after a fixed sentence; the lines after it are left out. Empty output still gives one
  // diagnostic, so a failure is never silent.
  auto fallback = orchestrator::build_program_diagnostics("/p/build.zuvo", "\n  linker exploded  \nmore\n");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0]["message"], "zuvo could not build this build program: linker exploded");
  EXPECT_EQ(orchestrator::build_program_diagnostics("/p/build.zuvo", "")[0]["message"],
            "zuvo could not build this build program: no reason given");
  // A hostile line number saturates instead of overflowing.
  auto huge = orchestrator::build_program_diagnostics("/p/build.zuvo", "/p/build.zuvo:99999999999:3: error: far");
  EXPECT_EQ(huge[0]["range"]["start"]["line"], INT32_MAX);
}

TEST(Contexts, TheDefaultAndTheSetsOfTheModel) {
  Road road;
  // Before a model is taken there are no sets to choose from, so even a name that will exist later
  // is refused. The first argument is the request's id, under which the reply is found.
  road.workspace->set_context(7, "app");
  EXPECT_EQ(road.sink.replies_to(7).at(0)["error"]["message"], "unknown context app");
  road.start();
  ASSERT_TRUE(road.pump());
  auto contexts = road.workspace->contexts();
  EXPECT_EQ(contexts["current"], "default");
  // The default context and then one for each set of the model: "app" alone here, labelled with
  // its name and its kind.
  ASSERT_EQ(contexts["available"].size(), 2u);
  EXPECT_EQ(contexts["available"][1]["label"], "app (executable)");
  std::uint64_t plans = road.journal_count("plan");
  road.workspace->set_context(8, "app");
  EXPECT_TRUE(road.sink.replies_to(8).at(0)["result"].is_null());
  EXPECT_EQ(road.journal_count("plan"), plans + 1);
  EXPECT_EQ(road.workspace->contexts()["current"], "app");
  // Context names are compared exactly: "default" is the current one at first, but with a capital
  // it is an unknown name.
  road.workspace->set_context(9, "Default");
  EXPECT_TRUE(road.sink.replies_to(9).at(0).contains("error"));
}

}  // namespace

namespace {

// A root database that does not parse may be half written: the choice is
// made again 1 s later, five times, and the sixth result is kept. Then the
// inputs are compared every 30 s, and a change shows the selection pending.
TEST(TargetSelection, TransientResultsAreRetriedFiveTimesAndTheInputsAreWatched) {
  Road road;
  write_file(road.path("zuvo.toml"), "[package]\nname = \"p\"\n");
  // Cut off in the middle of the array, as a file would look while a build tool is still writing
  // it.
  write_file(road.path("compile_commands.json"), "[{");
  auto probe = road.probe();
  probe.options().zuvo_target = "auto";
  road.answer = [&](project::LoadOptions const& options) {
    project::ProjectModel model = canned_model(road.root, project::SourceKind::zuvo);
    model.detected = project::SourceKind::zuvo;
    // The loader gives back the selection it was called with, as a real load would, so the model
    // in use and the road's own selection agree.
    if (options.target_selection) model.target_selection = *options.target_selection;
    return model;
  };
  road.start();
  // The selection's answer, passing over the loads of scanned sources that
  // stand in meanwhile.
  auto settle = [&] {
    // A pumped event may be a model load as well as the selection, so this goes on until the
    // selection thread has been answered. It fails if a pump brings nothing within its ten
    // seconds.
    while (probe.model().selection_running())
      if (!road.pump()) return false;
    return true;
  };
  for (int retry = 1; retry <= 5; ++retry) {
    SCOPED_TRACE(retry);
    ASSERT_TRUE(settle());
    ASSERT_TRUE(probe.model().selection_retry_at());
    EXPECT_EQ(*probe.model().selection_retry_at(), road.clock.now() + 1s);
    // An empty mode means that no selection has been adopted: the result is held back while a
    // retry is pending, and the producer's load waits with it.
    EXPECT_TRUE(probe.model().target_selection().mode.empty());
    EXPECT_TRUE(probe.model().load_waits_for_selection());
    road.clock.advance(1s);
    road.workspace->handle_timers();
    EXPECT_TRUE(probe.model().selection_running());
  }
  // The first choice and five retries make six results. The last is kept although it is still
  // marked transient, so a database that stays broken cannot hold the load back for ever.
  ASSERT_TRUE(settle());
  EXPECT_FALSE(probe.model().selection_retry_at());
  EXPECT_EQ(probe.model().target_selection().mode, "auto");
  EXPECT_TRUE(probe.model().target_selection().transient);
  EXPECT_EQ(probe.model().target_selection().reason,
            "the root compilation database is invalid or exceeds the entry limit");
  EXPECT_FALSE(probe.model().load_waits_for_selection());
  while (road.workspace->model_loading()) ASSERT_TRUE(road.pump());

  ASSERT_TRUE(probe.model().input_watch_at());
  SteadyTime const watch = *probe.model().input_watch_at();
  EXPECT_LE(watch, road.clock.now() + 30s);
  // The file is now valid, but nothing reports the change. Only the comparison of the inputs can
  // notice it, and it must not do so a millisecond before it is due.
  write_file(road.path("compile_commands.json"), "[]");
  road.clock.advance_to(watch - 1ms);
  road.workspace->handle_timers();
  EXPECT_FALSE(probe.model().selection_running());
  road.clock.advance_to(watch);
  road.workspace->handle_timers();
  EXPECT_TRUE(probe.model().selection_running());
  // The next comparison is set 30 s after this one at once, without waiting for the selection that
  // was just started.
  EXPECT_EQ(*probe.model().input_watch_at(), watch + 30s);
  // Read while the selection thread's answer has not been handed over: the old choice is no longer
  // shown as settled, its target is blank and the reason says what is going on.
  lsp::json const shown = probe.model().target_selection_json();
  EXPECT_EQ(shown["requestedTarget"], "");
  EXPECT_EQ(shown["reason"], "the compilation database is being read again");
  EXPECT_EQ(shown["pending"], true);
  ASSERT_TRUE(settle());
  EXPECT_FALSE(probe.model().target_selection().transient);
  EXPECT_FALSE(probe.model().selection_retry_at());
  EXPECT_NE(probe.model().target_selection_json()["reason"], "the compilation database is being read again");
}

TEST(TargetSelection, AZuvoProjectLoadsOnlyOnceItsTargetIsSelected) {
  Road road;
  write_file(road.path("zuvo.toml"), "[package]\nname = \"p\"\n");
  auto probe = road.probe();
  probe.options().zuvo_target = "x86_64-linux-gnu";
  road.answer = [&](project::LoadOptions const& options) {
    project::ProjectModel model = canned_model(road.root, project::SourceKind::zuvo);
    model.detected = project::SourceKind::zuvo;
    if (options.target_selection) model.target_selection = *options.target_selection;
    // The model spells the target differently from the request, and the selection must still be
    // shown as settled and not pending.
    model.target = "x86_64-unknown-linux-gnu";
    return model;
  };
  road.start();
  // The load waits for the selection thread.
  EXPECT_TRUE(probe.model().selection_running());
  EXPECT_TRUE(probe.model().load_waits_for_selection());
  EXPECT_EQ(road.load_count(), 0u);
  EXPECT_TRUE(probe.model().target_selection_json().is_null());
  // The first event is the selection's answer. Only its handover starts the load, so the pump
  // further down takes the model and exactly one load is counted.
  ASSERT_TRUE(road.pump());
  EXPECT_EQ(probe.model().target_selection().mode, "explicit");
  EXPECT_EQ(probe.model().target_selection().requested_target, "x86_64-linux-gnu");
  ASSERT_TRUE(road.pump());
  ASSERT_EQ(road.load_count(), 1u);
  ASSERT_TRUE(road.loads[0].target_selection);
  ASSERT_NE(road.workspace->project_model(), nullptr);
  auto shown = probe.model().target_selection_json();
  EXPECT_EQ(shown["mode"], "explicit");
  EXPECT_EQ(shown["pending"], false);
  // The same inputs again: settled at once, no thread.
  EXPECT_TRUE(probe.model().refresh_target_selection());
  EXPECT_FALSE(probe.model().selection_running());

  // An untrusted workspace has no selection, and a running thread's answer
  // goes stale.
  probe.options().zuvo_target = "aarch64-linux-gnu";
  // False says that the caller has to wait: another target needs a new selection, and a thread has
  // been started for it. The test leaves its answer in the channel on purpose.
  EXPECT_FALSE(probe.model().refresh_target_selection());
  probe.options().trusted = false;
  // Nothing is to be chosen in an untrusted workspace, so the answer is true at once and the
  // earlier selection is dropped.
  EXPECT_TRUE(probe.model().refresh_target_selection());
  EXPECT_TRUE(probe.model().target_selection_json().is_null());
  // The answer of the thread started above arrives after the selection was dropped. Its handover
  // must neither raise the generation nor bring a mode back.
  std::int32_t selections = probe.model().selection_generation();
  ASSERT_TRUE(road.pump());
  EXPECT_EQ(probe.model().selection_generation(), selections);
  EXPECT_TRUE(probe.model().target_selection().mode.empty());
}

}  // namespace

namespace {

TEST(ModelRoad, ADownloadNeedRetriesOfflineThenAnOnlineRunFetchesIt) {
  Road road;
  write_file(road.path("compile_commands.json"), "[]");
  bool fetched = false;
  road.answer = [&](project::LoadOptions const& options) {
    project::ProjectModel model = canned_model(road.root);
    // The first load allowed online plays the download; from then on the need is gone for later
    // loads too. An offline load reports it as an issue whose text becomes needs_download().
    if (!options.offline) fetched = true;
    if (!fetched) model.issues.push_back({"producer-needs-download", "the toolchain is to be fetched", {}});
    return model;
  };
  road.start();
  auto probe = road.probe();
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(road.pump());
    ASSERT_TRUE(probe.model().download_retry_at());
    waits.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(*probe.model().download_retry_at() - road.clock.now())
            .count());
    // Moves straight to the retry, however long the wait is. The timers then start the next
    // offline load, which finds the same need and lengthens the wait.
    road.clock.advance_to(*probe.model().download_retry_at());
    road.workspace->handle_timers();
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{30, 60, 120, 300, 300}));
  ASSERT_TRUE(road.pump());
  EXPECT_EQ(probe.model().needs_download(), "the toolchain is to be fetched");

  // Takes the place of the offline retry. The repeated call on the next line is refused because
  // this run has not ended, and the one at the end of the test because nothing is left to fetch.
  EXPECT_TRUE(road.workspace->describe_online());
  EXPECT_FALSE(road.workspace->describe_online());  // one online run at a time
  ASSERT_TRUE(road.pump());
  EXPECT_TRUE(probe.model().needs_download().empty());
  EXPECT_FALSE(probe.model().download_retry_at());
  EXPECT_EQ(probe.model().last_online_run().value("outcome", ""), "fetched");
  EXPECT_EQ(road.journal_count("describe-online"), 1u);
  EXPECT_EQ(road.journal_count("online-run"), 1u);
  EXPECT_FALSE(road.workspace->describe_online());
}

// Each model registers its watch list with the editor under a new number,
// first unregistering the last; with relative patterns a watcher is a base
// folder and a pattern, else one glob. Each load's time is kept for later
// runs in producer-timing.json.
TEST(ModelRoad, TheWatchListIsRegisteredWithTheEditorAndTheLoadTimeKept) {
  for (bool relative : {true, false}) {
    SCOPED_TRACE(relative);
    Road road;
    // An absolute path in another folder than the root. With relative patterns it has to be split
    // into its own base folder and the file's name, while the other entry keeps the workspace root
    // as its base.
    std::string const extra = road.path("cmake/extra.cmake");
    std::atomic<int> answered{0};
    road.answer = [&](project::LoadOptions const&) {
      project::ProjectModel model = canned_model(road.root);
      model.watch = {"compile_commands.json", extra};
      // A registration follows a change of the list.
      if (answered++ > 0) model.watch.push_back("meson.build");
      // Moves the manual clock from inside the loader, so the load takes exactly 1234 ms by the
      // road's clock. That makes the time written to producer-timing.json predictable.
      road.clock.advance(1234ms);
      return model;
    };
    lsp::json params = lsp::json::object();
    // The capability an editor announces when it accepts a base folder with a pattern. Without it,
    // full paths must be sent as globs.
    if (relative) params["capabilities"]["workspace"]["didChangeWatchedFiles"]["relativePatternSupport"] = true;
    road.start(params);
    road.workspace->allow_status_notifications();
    ASSERT_TRUE(road.pump());
    // Picks requests and not notifications: only a request carries an id. The sink keeps all
    // messages since the start, so the lists found later contain the earlier requests as well.
    auto requests = [&](std::string const& method) {
      std::vector<lsp::json> out;
      for (lsp::json const& m : road.sink.messages)
        if (m.value("method", "") == method && m.contains("id")) out.push_back(m);
      return out;
    };
    auto registered = requests("client/registerCapability");
    ASSERT_EQ(registered.size(), 1u);
    std::string const key = road.workspace->key();
    std::string const id = registered[0]["params"]["registrations"][0]["id"];
    ASSERT_TRUE(id.starts_with("marnel-model-watch:" + key + ":"));
    // The number is read from the id and not assumed. What counts is that the request ids use the
    // same one, and that the second registration has the next.
    int const number = std::stoi(id.substr(id.rfind(':') + 1));
    EXPECT_EQ(registered[0]["id"], std::format("w:{}:r{}", key, number));
    EXPECT_EQ(registered[0]["params"]["registrations"][0]["method"], "workspace/didChangeWatchedFiles");
    lsp::json const watchers = registered[0]["params"]["registrations"][0]["registerOptions"]["watchers"];
    lsp::json const want =
        relative ? lsp::json::array({{{"globPattern",
                                       {{"baseUri", base::path_to_uri(road.root, base::PathStyle::posix)},
                                        {"pattern", "compile_commands.json"}}}},
                                     {{"globPattern",
                                       {{"baseUri", base::path_to_uri(road.path("cmake"), base::PathStyle::posix)},
                                        {"pattern", "extra.cmake"}}}}})
                 : lsp::json::array({{{"globPattern", road.path("compile_commands.json")}}, {{"globPattern", extra}}});
    EXPECT_EQ(watchers, want);
    EXPECT_TRUE(requests("client/unregisterCapability").empty());

    auto probe = road.probe();
    // The measured time is kept in memory for the limits and waits of this run, and in the cache
    // folder for later ones, under the name of the source kind it was measured for.
    EXPECT_EQ(probe.model().producer_ms(), 1234);
    auto timing = os::fs::read(os::fs::from_utf8(probe.cache_directory() + "/producer-timing.json"), 4096);
    ASSERT_TRUE(timing);
    EXPECT_EQ(lsp::json::parse(*timing),
              (lsp::json{{std::string(project::to_string(project::SourceKind::compile_commands)), 1234}}));

    // A build-input reload, due in 1500 ms. Its answer adds meson.build to the watch list; with
    // the list unchanged there would be nothing to register anew.
    probe.model().schedule_reload(false, {});
    road.clock.advance(1500ms);
    road.workspace->handle_timers();
    ASSERT_TRUE(road.pump());
    auto unregistered = requests("client/unregisterCapability");
    ASSERT_EQ(unregistered.size(), 1u);
    EXPECT_EQ(unregistered[0]["id"], std::format("w:{}:u{}", key, number));
    // "unregisterations" is the spelling the protocol itself uses for this field, so it must not
    // be corrected.
    EXPECT_EQ(
        unregistered[0]["params"],
        (lsp::json{{"unregisterations", lsp::json::array({{{"id", std::format("marnel-model-watch:{}:{}", key, number)},
                                                           {"method", "workspace/didChangeWatchedFiles"}}})}}));
    registered = requests("client/registerCapability");
    ASSERT_EQ(registered.size(), 2u);
    EXPECT_EQ(registered[1]["id"], std::format("w:{}:r{}", key, number + 1));
  }
}

TEST(ModelRoad, ALessCompleteDescriptionKeepsTheModelInUseAndRetriesLater) {
  Road road;
  // Changed by the test between two loads and read by the loader. A lower tier is a more complete
  // description, so going from 1 to 3 is a step back.
  int tier = 1;
  road.answer = [&](project::LoadOptions const&) {
    project::ProjectModel model = canned_model(road.root);
    model.tier = tier;
    return model;
  };
  road.start();
  ASSERT_TRUE(road.pump());
  auto in_use = road.workspace->project_model();
  tier = 3;
  road.probe().model().schedule_reload(false, {});
  road.clock.advance(1500ms);
  road.workspace->handle_timers();
  ASSERT_TRUE(road.pump());
  // Compares the pointers: the very model in use stays, not an equal copy made from the new
  // answer.
  EXPECT_EQ(road.workspace->project_model(), in_use);
  EXPECT_EQ(road.journal_count("model-kept"), 1u);
  EXPECT_NE(road.probe().model().stale_reason().find("(L3 instead of L1)"), std::string::npos);
  ASSERT_TRUE(road.probe().model().reload_at());
  // Tried again five minutes later and not after the usual 1500 ms, so a project that stays poorly
  // described is not loaded over and over.
  EXPECT_EQ(*road.probe().model().reload_at(), road.clock.now() + 300s);
  EXPECT_TRUE(road.probe().model().reload_for_structure());
}

TEST(BuildProgram, ManualModeWaitsUntilAskedAndUnsavedEditsPostponeTheAutomaticOne) {
  Road road;
  write_file(road.path("zuvo.toml"), "[package]\nname = \"p\"\n");
  write_file(road.path("build.zuvo"), "int main() {}\n");
  auto probe = road.probe();
  probe.options().zuvo_target = "project";
  road.start();
  // Takes events until none comes for 300 ms of real time, so the selection and the loads that
  // follow it are over before loads are counted.
  while (road.pump(300ms)) {
  }
  std::size_t loads = road.load_count();

  probe.options().build_program_apply = "manual";
  probe.model().note_build_program_changed(road.path("build.zuvo"));
  // In manual mode no look is scheduled. The change only leaves a notice, and stays pending until
  // apply_build_program() is called.
  EXPECT_FALSE(probe.model().build_program_check());
  EXPECT_NE(probe.model().build_program_notice().find("it is applied when you ask"), std::string::npos);
  road.workspace->apply_build_program();
  EXPECT_TRUE(probe.model().build_program_notice().empty());
  EXPECT_EQ(road.journal_count("build-program-applied"), 1u);
  while (road.pump(300ms)) {
  }
  EXPECT_GT(road.load_count(), loads);

  // Automatic: the editor holds unsaved edits; checked again every 2 s in
  // the quiet window, then applied for what is saved.
  probe.options().build_program_apply = "auto";
  // The opened text differs from the file on disk, so the document counts as edited but not saved.
  road.open("build.zuvo", "int main() { return 1; }\n");
  SteadyTime changed = road.clock.now();
  probe.model().note_build_program_changed(road.path("build.zuvo"));
  ASSERT_EQ(*probe.model().build_program_check(), changed + 2s);
  // Five seconds after the change the quiet window is still open, so the look is put off by two
  // seconds from now. At ten seconds it is over, and the saved text is applied despite the unsaved
  // edits.
  road.clock.advance_to(changed + 5s);
  probe.model().check_build_program();
  ASSERT_TRUE(probe.model().build_program_check());
  EXPECT_EQ(*probe.model().build_program_check(), road.clock.now() + 2s);
  road.clock.advance_to(changed + 10s);
  probe.model().check_build_program();
  EXPECT_FALSE(probe.model().build_program_check());
  EXPECT_TRUE(probe.model().changed_build_program().empty());
  // The second of the two: the first was the one asked for in manual mode.
  EXPECT_EQ(road.journal_count("build-program-applied"), 2u);
}

// Closing the build program whose change is pending leaves only its saved
// text to apply: the change is looked at on the next timer, unless it waits
// for the user (manual mode) or another file was closed.
TEST(BuildProgram, ClosingTheChangedBuildProgramBringsItsLookForward) {
  struct Case {
    char const* apply;
    char const* closed;
    bool now;
  };
  for (Case const c :
       {Case{"auto", "build.zuvo", true}, Case{"auto", "main.cpp", false}, Case{"manual", "build.zuvo", false}}) {
    SCOPED_TRACE(std::format("{} {}", c.apply, c.closed));
    Road road;
    write_file(road.path("main.cpp"), "int main() {}\n");
    write_file(road.path("build.zuvo"), "int main() {}\n");
    auto probe = road.probe();
    probe.options().build_program_apply = c.apply;
    road.start();
    ASSERT_TRUE(road.pump());
    road.open("build.zuvo", "int main() {}\n");
    road.open("main.cpp", "int main() {}\n");
    probe.model().note_build_program_changed(road.path("build.zuvo"));
    // The deadline without a close: two seconds after the change in automatic mode, and none in
    // manual mode. The cases that must not be brought forward are compared with this value.
    std::optional<SteadyTime> const before = probe.model().build_program_check();
    // Moves the clock between the change and the close, so that "now" differs from each value
    // `before` can have.
    road.clock.advance(500ms);
    road.workspace->did_close(lsp::json::object(), lsp::json{{"textDocument", {{"uri", road.uri(c.closed)}}}});
    if (c.now)
      EXPECT_EQ(probe.model().build_program_check(), road.clock.now());
    else
      EXPECT_EQ(probe.model().build_program_check(), before);
  }
}

// Saved and quiet, a build program the core engine still finds errors in
// is held, told once per text; diagnostics without errors apply it.
TEST(BuildProgram, TheAutomaticApplyIsHeldWhileTheEditorShowsErrors) {
  Road road;
  road.answer = [&](project::LoadOptions const&) {
    project::ProjectModel model = clang_model(road.root);
    // A copy on purpose: the push below may move the vector's elements, and a reference to its
    // first element would not survive that.
    spec::TranslationUnit unit = model.database.sets[0].translation_units[0];
    unit.source = "build.zuvo";
    // The file's ending tells the compiler nothing, so the language is given with -x c++.
    unit.arguments = {"clang++-22", "-std=c++23", "-x", "c++", "-c", "build.zuvo"};
    model.database.sets[0].translation_units.push_back(unit);
    return model;
  };
  std::string const text = "int main() { return x; }\n";
  write_file(road.path("main.cpp"), "int main() {}\n");
  write_file(road.path("build.zuvo"), text);
  auto probe = road.probe();
  probe.options().build_program_apply = "auto";
  road.start();
  ASSERT_TRUE(road.pump());
  // The same text as on disk: without unsaved edits, the errors are the only thing that can hold
  // the change back.
  road.open("build.zuvo", text);
  std::string const uri = road.uri("build.zuvo");
  auto diagnostic = [](std::optional<int> severity) {
    lsp::json d = {{"range", {{"start", {{"line", 0}, {"character", 0}}}, {"end", {{"line", 0}, {"character", 1}}}}},
                   {"message", "x"}};
    if (severity) d["severity"] = *severity;
    return d;
  };
  // One error, one diagnostic without a severity and one warning. A missing severity counts as an
  // error and the warning does not, which gives the 2 errors in the notice.
  probe.host().publish_engine_diagnostics(
      "clangd", uri, lsp::json::array({diagnostic(1), diagnostic(std::nullopt), diagnostic(2)}), 1);
  SteadyTime const changed = road.clock.now();
  probe.model().note_build_program_changed(road.path("build.zuvo"));
  road.clock.advance_to(changed + 2s);
  road.workspace->handle_timers();
  EXPECT_EQ(probe.model().build_program_notice(),
            "build.zuvo has 2 errors in the editor; the project is described again once it compiles");
  EXPECT_EQ(road.journal_count("build-program-held"), 1u);
  EXPECT_EQ(road.journal_count("build-program-applied"), 0u);
  // While held, no look is scheduled: polling would find the same errors. The next diagnostics for
  // the file bring the look back.
  EXPECT_FALSE(probe.model().build_program_check());
  probe.model().check_build_program();
  EXPECT_EQ(road.journal_count("build-program-held"), 1u);  // the same text is told once

  // New diagnostics make the look due at once, so the timers act without the clock being moved.
  // The number of errors has changed, so the notice is told again.
  probe.host().publish_engine_diagnostics("clangd", uri, lsp::json::array({diagnostic(1)}), 1);
  ASSERT_TRUE(probe.model().build_program_check());
  road.workspace->handle_timers();
  EXPECT_EQ(probe.model().build_program_notice(),
            "build.zuvo has 1 error in the editor; the project is described again once it compiles");
  EXPECT_EQ(road.journal_count("build-program-held"), 2u);

  // Only a warning is left, so nothing holds the change any more: it is applied, and the notice
  // and the pending change are cleared together.
  probe.host().publish_engine_diagnostics("clangd", uri, lsp::json::array({diagnostic(2)}), 1);
  road.workspace->handle_timers();
  EXPECT_EQ(road.journal_count("build-program-applied"), 1u);
  EXPECT_TRUE(probe.model().changed_build_program().empty());
  EXPECT_TRUE(probe.model().build_program_notice().empty());
}

}  // namespace

namespace {

TEST(Replan, OpenSourcesThatComeAndGoPatchThePlanAsPlanningAfreshWould) {
  Road road;
  // A toolchain the planner can use, so open sources borrow main.cpp's
  // arguments.
  road.answer = [&](project::LoadOptions const&) { return clang_model(road.root); };
  write_file(road.path("main.cpp"), "int main() {}\n");
  road.start();
  ASSERT_TRUE(road.pump());
  auto probe = road.probe();
  ASSERT_NE(road.workspace->engine_plan(), nullptr);
  for (std::string const name : {"extra/a.cpp", "extra/b.cpp", "extra/deep/c.cpp", "inc/h.hpp", "m.cppm", "d.cpp"})
    write_file(road.path(name), name == "m.cppm" ? "export module m;\n" : "int f();\n");
  auto close = [&](std::string const& name) {
    road.workspace->did_close(lsp::json::object(), lsp::json{{"textDocument", {{"uri", road.uri(name)}}}});
  };
  // Each step changes the open files, replans, and compares the plan with
  // one made from scratch; `patched` says whether the first was a patch.
  struct Step {
    std::function<void()> change;
    bool patched;
  };
  // A patch is possible as long as the module structure stays the same. Opening m.cppm adds a
  // module and the last step adds an import, so these two plan from scratch. Closing m.cppm
  // changes nothing, because the file is still on disk and goes on providing its module.
  std::vector<Step> const steps = {
      {[&] { road.open("extra/a.cpp", "int a();\n"); }, true},
      {[&] {
         road.open("extra/b.cpp", "int b();\n");
         road.open("extra/deep/c.cpp", "int c();\n");
         road.open("inc/h.hpp", "#pragma once\nint h();\n");
       },
       true},
      {[&] { road.open("main.cpp", "int main() {}\n"); }, true},  // the build describes it
      {[&] { road.open("m.cppm", "export module m;\n"); }, false},
      {[&] { road.open("d.cpp", "int d();\n"); }, true},
      {[&] { close("extra/a.cpp"); }, true},  // kept while its file is there
      {[&] {
         std::filesystem::remove(road.path("extra/b.cpp"));
         close("extra/b.cpp");
       },
       true},
      {[&] { close("m.cppm"); }, true},
      {[&] { road.open("extra/deep/c.cpp", "import m;\nint c();\n"); }, false},  // now an importer
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    steps[i].change();
    std::uint64_t const patched = probe.model().plans_patched();
    probe.model().replan();
    EXPECT_EQ(probe.model().plans_patched() - patched, steps[i].patched ? 1u : 0u);
    // Copied before the plan is made from scratch, which replaces the workspace's plan; the
    // comparison needs both.
    normalize::EnginePlan const stepped = *road.workspace->engine_plan();
    probe.model().replan_from_scratch();
    EXPECT_EQ(stepped, *road.workspace->engine_plan());
  }
  // What is left after all steps, sorted by path. extra/b.cpp was deleted before its close and is
  // gone, and main.cpp does not appear because the model describes it already.
  std::vector<std::string> const open = road.workspace->engine_plan()->open_sources;
  // A header is no source of its own; a closed file stays while it exists.
  EXPECT_EQ(open, (std::vector<std::string>{road.path("d.cpp"), road.path("extra/a.cpp"), road.path("extra/deep/c.cpp"),
                                            road.path("m.cppm")}));
}

// A file typed in a moment ago has its saved imports read by the planner;
// one that imports nothing, in the editor or on disk, lets the next opening
// patch the plan, and one whose saved text imports plans it from scratch.
TEST(Replan, TypingInAFileThatImportsNothingKeepsPatching) {
  Road road;
  road.answer = [&](project::LoadOptions const&) { return clang_model(road.root); };
  road.start();
  ASSERT_TRUE(road.pump());
  auto probe = road.probe();
  write_file(road.path("extra/plain.cpp"), "int p();\n");
  write_file(road.path("extra/was_importer.cpp"), "import m;\nint w();\n");
  // Opened with the text that is on disk, while the next file is opened without the import its
  // saved text still has. Only that difference between editor and disk sets the two rows apart.
  road.open("extra/plain.cpp", "int p();\n");
  road.open("extra/was_importer.cpp", "int w();\n");
  // Gives both rows a plan that already contains the two typed files, so the next replan has only
  // the newly opened file to add.
  probe.model().replan_from_scratch();
  struct Row {
    char const* typed;
    char const* opened;
    bool patched;
  };
  for (Row const& row :
       {Row{"extra/plain.cpp", "extra/a.cpp", true}, Row{"extra/was_importer.cpp", "extra/b.cpp", false}}) {
    SCOPED_TRACE(row.typed);
    // What was typed in before is older than a moment now.
    road.clock.advance(5s);
    // Typing is noted by path key and not by path, so the key is made with the host's own rule for
    // upper and lower case.
    probe.model().note_typing(base::path_key(road.path(row.typed), base::host_folds_case()));
    road.open(row.opened, "int o();\n");
    std::uint64_t const patched = probe.model().plans_patched();
    probe.model().replan();
    EXPECT_EQ(probe.model().plans_patched() - patched, row.patched ? 1u : 0u);
    normalize::EnginePlan const stepped = *road.workspace->engine_plan();
    probe.model().replan_from_scratch();
    EXPECT_EQ(stepped, *road.workspace->engine_plan());
  }
}

TEST(Replan, ThousandsOfOpenedFilesJoinThePlanASliceATurn) {
  Road road;
  road.answer = [&](project::LoadOptions const&) { return clang_model(road.root); };
  road.start();
  ASSERT_TRUE(road.pump());
  auto probe = road.probe();
  // Settles the plan before the files are opened, so the sizes below count only what the three
  // turns add.
  probe.model().replan();
  for (int i = 0; i < 1200; ++i) road.open(std::format("extra/d{}/f{}.cpp", i % 10, i), "int f();\n");
  std::vector<std::size_t> sizes;
  // A turn takes at most 500 new files, so one replan with thousands of open files does not hold
  // up the session. 1200 files need three turns: 500, 500 and the last 200, after which no further
  // turn is due.
  for (int turn = 0; turn < 3; ++turn) {
    probe.model().replan();
    sizes.push_back(road.workspace->engine_plan()->open_sources.size());
    // More to take: the next turn is due at once.
    EXPECT_EQ(probe.model().replan_at().has_value(), turn < 2) << turn;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 1000, 1200}));
  normalize::EnginePlan const stepped = *road.workspace->engine_plan();
  // Taking the files slice by slice must end in the same plan as taking all of them at once.
  probe.model().replan_from_scratch();
  EXPECT_EQ(stepped, *road.workspace->engine_plan());
}

}  // namespace

// The road alone, given a fake of what it and the parts it holds may call:
// an adopted model rebuilds the module index and the file watch it is given
// and is planned once; the same model again changes nothing but its origin;
// what the status shows of it is the road's to say, and the road says so
// each time it changes.
namespace orchestrator {
namespace {

// One object plays the surroundings of the road, of the target selector and of the build program's
// watch, so what each of them asks for lands in the same counters and lists. It makes no plans and
// runs no kits; it only records that they were wanted.
struct RoadPeer final : fake::WorkspacePlace, ModelRoad::Peer, TargetSelector::Peer, BuildProgramWatch::Peer {
  using Time = ModelRoad::Time;

  // `clangd` is a member declared further down and not yet built here. Only its address is taken,
  // which is allowed before its construction.
  RoadPeer() { core_engine = &clangd; }

  std::string const& workspace_root() const override { return root; }
  std::string const& workspace_key() const override { return key; }
  base::Clock const& clock() const override { return time; }
  bool fold() const override { return false; }
  base::Workers& workers() override { return pool; }
  std::shared_ptr<EventChannel> const& session_channel() const override { return channel; }
  SessionOptions& session_options() override { return options; }
  std::string const& chosen_compiler() const override { return compiler; }
  void choose_compiler(std::string chosen, bool) override { compiler = std::move(chosen); }
  json const& initialize_params() const override { return params; }
  bool editor_watches_files() const override { return false; }
  ClientSink& client() override { return sink; }
  // No typing is known, so no reload is put off on that account.
  std::optional<Time> last_typed(std::string const&) const override { return std::nullopt; }
  // The two kinds are counted apart: `now` asks for a plan, `afresh` says that the next one must
  // not be a patch of the old.
  void plan_wanted(ModelRoad::PlanWanted wanted) override {
    if (wanted.kind == ModelRoad::PlanWanted::Kind::now) ++replans;
    if (wanted.kind == ModelRoad::PlanWanted::Kind::afresh) ++plans_forgotten;
  }
  void read_kits(std::string_view) override {}
  void select_kit(std::string_view) override {}
  spec::Kit const* chosen_kit() const override { return nullptr; }
  std::optional<Time> kits_deadline() const override { return std::nullopt; }
  Kits::Follow kit_timers(Time, std::string_view) override { return {}; }
  void snapshot_moved() override {}
  bool status_gate_open() const override { return true; }
  // The status, told, reads the road's facts as they are then.
  void facts_changed() override {
    // The facts are copied at the moment of the call. A road that told the status first and
    // changed its state afterwards would leave the old values in `told`.
    ++status_updates;
    if (road != nullptr) road->status_facts(told.emplace_back());
  }
  void first_model_taken(std::string const& origin) override { startup_origins.push_back(origin); }
  void note_event(std::string_view kind, json) override { events.emplace_back(kind); }
  bool core_present() const override { return core; }
  void sources_changed_everywhere() override {}
  void publish_diagnostics(std::string const&, bool) override {}
  // The build program counts as planned exactly when the core engine is present, so one flag turns
  // on both conditions under which its errors can hold a change.
  bool planned(std::string const&) const override { return core; }

  SessionOptions options;
  std::string compiler;
  json params = json::object();
  fake::RecordingSink sink;
  WatchPatterns watched;
  int replans = 0;
  int plans_forgotten = 0;
  int status_updates = 0;
  // Empty until a test sets it, as the road can only be built once this peer exists. Until then
  // changes are counted but no facts are read.
  ModelRoad const* road = nullptr;
  std::vector<StatusFacts> told;
  // The core engine, which plans and checks the build program once it is
  // present; its word on the program goes to the place's stores.
  bool core = false;
  fake::FakeEngine clangd{"clangd", {}};
  std::vector<std::string> startup_origins;
  std::vector<std::string> events;
  std::shared_ptr<EventChannel> channel = std::make_shared<EventChannel>();
  // Declared last and so destroyed first, while the channel and the other members that its work
  // may use still exist.
  base::Workers pool;
};

TEST(ModelRoadAlone, an_adopted_model_rebuilds_the_index_and_the_watch_and_is_planned_once) {
  RoadPeer peer;
  // The peer is passed three times, once for each interface it plays. The stores, the index and
  // the watch are the peer's own, so the test can look at what the road wrote into them.
  ModelRoad road{peer, peer, peer, peer.stores, peer.index, peer.watched};
  write_file(peer.root + "/main.cpp", "export module m;\n");
  auto model = std::make_shared<project::ProjectModel const>(canned_model(peer.root));

  road.adopt_model(model, "producer");
  ASSERT_NE(road.model(), nullptr);
  EXPECT_EQ(road.model_origin(), "producer");
  EXPECT_EQ(peer.replans, 1);
  EXPECT_EQ(peer.plans_forgotten, 1) << "a new index plans from scratch";
  EXPECT_TRUE(peer.index.contains(peer.root + "/main.cpp"));
  EXPECT_EQ(peer.watched.patterns, std::vector<std::string>{"compile_commands.json"});
  EXPECT_EQ(peer.watched.generation, 1u);
  EXPECT_EQ(peer.startup_origins, std::vector<std::string>{"producer"});
  bool cached = false;
  // Looks for a cache file by the beginning of its name, since the rest of the name is not this
  // test's concern.
  for (auto const& entry : std::filesystem::directory_iterator(peer.cache_folder.cache_directory()))
    cached = cached || entry.path().filename().string().starts_with("model.");
  EXPECT_TRUE(cached) << "the producer's model is kept for the next start";

  // The same model again: nothing is planned or watched anew.
  road.adopt_model(std::make_shared<project::ProjectModel const>(canned_model(peer.root)), "producer");
  EXPECT_EQ(peer.replans, 1);
  EXPECT_EQ(peer.watched.generation, 1u);
  EXPECT_EQ(std::ranges::count(peer.events, "model-unchanged"), 1);
  EXPECT_EQ(peer.startup_origins.size(), 1u) << "the startup record takes the first model only";

  // Another watch alone is watched anew and planned as it was.
  project::ProjectModel watched = canned_model(peer.root);
  watched.watch = {"compile_commands.json", "build/compile_commands.json"};
  road.adopt_model(std::make_shared<project::ProjectModel const>(watched), "producer");
  EXPECT_EQ(peer.watched.generation, 2u);
  EXPECT_EQ(peer.watched.patterns, watched.watch);
  EXPECT_EQ(peer.replans, 1);

  // Other arguments are another model: planned again.
  project::ProjectModel moved = watched;
  // Index 1 is the language standard in canned_model()'s arguments. The watch list is carried over
  // from the previous model, so only the plan count may rise and the watch generation stays at 2.
  moved.database.sets[0].translation_units[0].arguments[1] = "-std=c++20";
  road.adopt_model(std::make_shared<project::ProjectModel const>(std::move(moved)), "producer");
  EXPECT_EQ(peer.replans, 2);
  EXPECT_EQ(peer.watched.generation, 2u);

  StatusFacts facts;
  road.status_facts(facts);
  EXPECT_TRUE(facts.has_model);
  EXPECT_EQ(facts.source_kind, "compile-commands");
  EXPECT_EQ(facts.level, 1);
  EXPECT_EQ(road.producer_record(), nullptr) << "no build program made it";
}

// Nothing else tells the status of these moves: a reload the timers start,
// a reload that fails and keeps the model, a build program's change that
// waits to be asked for or is held for its errors. Each is told once, with
// the facts already changed.
TEST(ModelRoadAlone, each_move_the_status_shows_is_told_as_it_happens) {
  RoadPeer peer;
  peer.options.trusted = false;  // the reload's own load only scans the sources
  ModelRoad road{peer, peer, peer, peer.stores, peer.index, peer.watched};
  // Connected before the adoption, whose own reports are then cleared, so that `told` holds only
  // what the steps below cause.
  peer.road = &road;
  road.adopt_model(std::make_shared<project::ProjectModel const>(canned_model(peer.root)), "producer");
  peer.told.clear();

  // Due at the current time, so the timers start it at once and the clock need not move.
  road.schedule_input_reload(peer.time.now());
  road.timers(peer.time.now());
  ASSERT_EQ(peer.told.size(), 1u) << "the reload's start";
  EXPECT_TRUE(peer.told[0].model_loading);
  // Its own answer is passed over: the reload fails instead.
  ASSERT_TRUE(peer.channel->pop_until(std::chrono::steady_clock::now() + 10s));
  project::ProjectModel failed;
  failed.root = peer.root;
  failed.issues.push_back({"model-load-failed", "the project model could not be loaded: broke", {}});
  road.loaded(std::make_shared<project::ProjectModel const>(std::move(failed)), true);
  ASSERT_EQ(peer.told.size(), 2u) << "the failure";
  EXPECT_FALSE(peer.told[1].model_loading);
  EXPECT_TRUE(peer.told[1].has_model) << "the model in use stays";
  EXPECT_NE(peer.told[1].stale_reason.find("may be stale"), std::string::npos) << peer.told[1].stale_reason;

  std::string const program = peer.root + "/build.zuvo";
  write_file(program, "saved\n");
  peer.options.build_program_apply = "manual";
  road.note_build_program_changed(program);
  ASSERT_EQ(peer.told.size(), 3u) << "a change that waits to be asked for";
  EXPECT_NE(peer.told[2].build_program_held.find("it is applied when you ask"), std::string::npos);
  road.note_build_program_changed(program);
  EXPECT_EQ(peer.told.size(), 3u) << "the same notice again is no news";
  // Clears the pending change and its notice, so that the automatic case below starts afresh; what
  // it reports is dropped with the rest.
  road.apply_build_program("asked for");
  peer.told.clear();

  peer.options.build_program_apply = "auto";
  // Version 3 with the saved text: the document has no unsaved edits, and the error stored below
  // is given for the same version, so it speaks of the text that would be applied.
  peer.documents.open("file://" + program, program, "zuvo", 3, "saved\n");
  peer.core = true;
  peer.engine_diagnostics.keep("clangd", "file://" + program, json::array({{{"severity", 1}, {"message", "e"}}}), 3);
  // In automatic mode the change only schedules a look, and the status shows nothing of that, so
  // nothing is told until check_build_program() finds the error.
  road.note_build_program_changed(program);
  EXPECT_TRUE(peer.told.empty()) << "looked at later";
  road.check_build_program();
  ASSERT_EQ(peer.told.size(), 1u) << "held for its errors";
  EXPECT_EQ(peer.told[0].build_program_held,
            "build.zuvo has 1 error in the editor; the project is described again once it compiles");
  road.check_build_program();
  EXPECT_EQ(peer.told.size(), 1u) << "still held, for the same errors";
}

}  // namespace
}  // namespace orchestrator
