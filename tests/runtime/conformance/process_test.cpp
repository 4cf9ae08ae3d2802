// Processes: spawn requests, exit codes and how a child ended, terminate,
// timed waits, units, standard streams and directory grants.
#include "tests/runtime/conformance/support.h"

using namespace conformance;

namespace {

// A child that was ended by qrv_process_terminate on Windows: its exit code
// 0xFFFFFFFF with the exception bit masked off.
constexpr uint32_t EXCEPTION_CODE_BIT = 0x80000000u;
constexpr uint32_t TERMINATED_STATUS = 0xFFFFFFFFu & ~EXCEPTION_CODE_BIT;

// What the "try-write" child prints for its three attempts.
std::string try_write_answer(qrv_status write, qrv_status read, qrv_status mkdir) {
  return "write " + std::to_string(write) + " read " + std::to_string(read) + " mkdir " + std::to_string(mkdir) + "\n";
}

TEST(Spawn, exit_codes_come_back_with_how_exit) {
  for (int code : {0, 3, 42}) {
    ChildRequest request;
    request.arguments = {"exit", std::to_string(code)};
    ChildRun run = run_child(request);
    ASSERT_EQ(run.spawn, QRV_OK);
    EXPECT_EQ(run.how, QRV_ENDED_EXIT) << code;
    EXPECT_EQ(run.status, static_cast<uint32_t>(code));
  }
}

TEST(Spawn, a_terminated_child_ended_abnormally_and_timed_waits_time_out) {
  qrv_process child = 0;
  qrv_status s = start_child({"sleep"}, 0, &child);
  ASSERT_EQ(s, QRV_OK);
  uint32_t status = 0;
  int32_t how = -1;
  uint64_t before = qrv_time_monotonic();
  EXPECT_EQ(qrv_timeout_wait_process(child, 1, &status, &how), QRV_EAGAIN);
  EXPECT_EQ(qrv_timeout_wait_process(child, 20000000, &status, &how), QRV_EAGAIN);
  EXPECT_GE(qrv_time_monotonic() - before, UINT64_C(19000000));
  qrv_process_info_record info{};
  info.size = sizeof info;
  ASSERT_EQ(qrv_process_info(child, QRV_PINFO_START | QRV_PINFO_CPU, &info), QRV_OK);
  EXPECT_EQ(info.exited, 0u);
  EXPECT_NE(info.id, 0u);
  EXPECT_EQ(qrv_process_terminate(child), QRV_OK);
  ASSERT_EQ(qrv_timeout_wait_process(child, 10000000000, &status, &how), QRV_OK);
  EXPECT_EQ(how, QRV_ENDED_EXCEPTION);
  if (on_windows()) {
    EXPECT_EQ(status, TERMINATED_STATUS);
  }
  EXPECT_EQ(status & EXCEPTION_CODE_BIT, 0u) << "the exception bit is masked off";
  // Waiting again gives the same answer; the handle refuses after close.
  uint32_t again = 0;
  ASSERT_EQ(qrv_process_wait(child, &again, &how), QRV_OK);
  EXPECT_EQ(again, status);
  ASSERT_EQ(qrv_process_info(child, 0, &info), QRV_OK);
  EXPECT_EQ(info.exited, 1u);
  qrv_process_close(child);
  EXPECT_EQ(qrv_process_wait(child, &status, &how), QRV_EINVAL);
  EXPECT_EQ(qrv_process_terminate(child), QRV_EINVAL);
  qrv_process_close(child);
}

TEST(Spawn, a_unit_ends_every_program_in_it) {
  qrv_job job = 0;
  qrv_process first = 0, second = 0;
  qrv_status s = start_child({"sleep"}, 0, &first, &job);
  ASSERT_EQ(s, QRV_OK);
  ASSERT_NE(job, 0u);
  ASSERT_EQ(start_child({"sleep"}, 0, &second, &job), QRV_OK);
  EXPECT_EQ(qrv_process_job_terminate(job), QRV_OK);
  for (qrv_process p : {first, second}) {
    uint32_t status = 0;
    int32_t how = -1;
    ASSERT_EQ(qrv_timeout_wait_process(p, 10000000000, &status, &how), QRV_OK);
    EXPECT_EQ(how, QRV_ENDED_EXCEPTION);
    qrv_process_close(p);
  }
  qrv_process_job_close(job);
  EXPECT_EQ(qrv_process_job_terminate(job), QRV_EINVAL);
}

TEST(Spawn, a_tied_child_is_waited_for_like_any_other) {
  qrv_process child = 0;
  qrv_status s = start_child({"exit", "7"}, QRV_SPAWN_TIED, &child);
  ASSERT_EQ(s, QRV_OK);
  EXPECT_EQ(child >> QRV_PROCESS_KIND_SHIFT, uint64_t{QRV_PROCESS_KIND_CHILD});
  uint32_t status = 0;
  int32_t how = -1;
  ASSERT_EQ(qrv_process_wait(child, &status, &how), QRV_OK);
  EXPECT_EQ(status, 7u);
  EXPECT_EQ(how, QRV_ENDED_EXIT);
  qrv_process_close(child);
  EXPECT_EQ(qrv_process_wait(child, &status, &how), QRV_EINVAL);
}

TEST(Spawn, streams_reach_the_child) {
  ChildRequest request;
  request.arguments = {"cat"};
  request.input = std::string(100000, 'q') + "end";
  ChildRun run = run_child(request);
  ASSERT_EQ(run.spawn, QRV_OK);
  EXPECT_EQ(run.status, 0u);
  EXPECT_EQ(run.output, request.input);
}

TEST(Spawn, malformed_requests_are_refused) {
  Scratch scratch;
  qrv_dir base = scratch.dir();
  qrv_stream r = 0, w = 0;
  ASSERT_EQ(qrv_process_channel(&r, &w), QRV_OK);
  std::string const long_name(4096, 'n');
  char const* args[] = {"x"};
  uint64_t const arg_lengths[] = {1};
  struct Case {
    char const* what;
    qrv_status expected;
    uint64_t flags = 0;
    std::vector<qrv_grant> grants = {};
    bool null_grants_with_count = false;
    std::vector<std::string> env = {};
    qrv_spawn_streams streams = {};
    std::string program = "program";
    qrv_dir program_dir = 1;  // 1: the scratch folder
  };
  std::vector<Case> cases;
  // A runtime that confines passes the request on to the start, where the
  // scratch folder has no such program.
  bool const confines = (qrv_process_props() & QRV_PROCESS_CONFINE) != 0;
  cases.push_back({"confinement", confines ? QRV_ENOENT : QRV_ENOSYS, QRV_SPAWN_CONFINE});
  cases.push_back({"an unknown flag", QRV_ENOSYS, QRV_SPAWN_ECONOMY << 4});
  cases.push_back({"two resource classes", QRV_EINVAL, QRV_SPAWN_BALANCED | QRV_SPAWN_PERFORMANCE});
  cases.push_back({"seventeen grants", QRV_EINVAL, 0, std::vector<qrv_grant>(17, qrv_grant{base, "g", 1})});
  cases.push_back({"a grant of handle 0", QRV_EINVAL, 0, {qrv_grant{0, "g", 1}}});
  cases.push_back({"a NUL in a grant name", QRV_EINVAL, 0, {qrv_grant{base, "a\0b", 3}}});
  cases.push_back({"a grant name of 4096 bytes", QRV_EINVAL, 0, {qrv_grant{base, long_name.data(), 4096}}});
  cases.push_back({"a grant count without grants", QRV_EINVAL, 0, {}, true});
  cases.push_back({"an entry without =", QRV_EINVAL, 0, {}, false, {"NOEQUALS"}});
  cases.push_back({"an entry with an empty name", QRV_EINVAL, 0, {}, false, {"=value"}});
  cases.push_back({"a stream and its null flag", QRV_EINVAL, QRV_SPAWN_NULL_STDOUT, {}, false, {}, {0, w, 0}});
  cases.push_back({"a program name with ..", QRV_EINVAL, 0, {}, false, {}, {}, "../program"});
  cases.push_back({"an absolute program name", QRV_EINVAL, 0, {}, false, {}, {}, "/program"});
  cases.push_back({"program directory 0", QRV_EINVAL, 0, {}, false, {}, {}, "program", 0});
  cases.push_back({"a missing program", QRV_ENOENT, 0});
  for (Case const& c : cases) {
    std::vector<char const*> env;
    std::vector<uint64_t> env_lengths;
    for (std::string const& e : c.env) {
      env.push_back(e.data());
      env_lengths.push_back(e.size());
    }
    qrv_spawn_options options{};
    options.program_directory = c.program_dir == 1 ? base : c.program_dir;
    options.working_directory = base;
    options.grants = c.grants.empty() ? nullptr : c.grants.data();
    options.grant_count = c.null_grants_with_count ? 2 : c.grants.size();
    options.flags = c.flags;
    qrv_process child = 0;
    EXPECT_EQ(qrv_process_spawn(&options, c.program.data(), c.program.size(), args, arg_lengths, 1,
                                env.empty() ? nullptr : env.data(), env.empty() ? nullptr : env_lengths.data(),
                                env.size(), &c.streams, &child),
              c.expected)
        << c.what;
    EXPECT_EQ(child, 0u) << c.what;
  }
  qrv_process child = 0;
  EXPECT_EQ(qrv_process_spawn(nullptr, "p", 1, args, arg_lengths, 1, nullptr, nullptr, 0, nullptr, &child), QRV_EINVAL);
  // A unit asked for is handed out only by a spawn that succeeds; a closed
  // unit is refused.
  qrv_spawn_options options{};
  options.program_directory = base;
  options.working_directory = base;
  qrv_job job = 0;
  options.job = &job;
  EXPECT_EQ(qrv_process_spawn(&options, "program", 7, args, arg_lengths, 1, nullptr, nullptr, 0, nullptr, &child),
            QRV_ENOENT);
  EXPECT_EQ(job, 0u);
  ASSERT_EQ(start_child({"exit", "0"}, 0, &child, &job), QRV_OK);
  ASSERT_NE(job, 0u);
  EXPECT_EQ(qrv_process_wait(child, nullptr, nullptr), QRV_OK);
  qrv_process_close(child);
  qrv_process_job_close(job);
  child = 0;
  EXPECT_EQ(qrv_process_spawn(&options, "program", 7, args, arg_lengths, 1, nullptr, nullptr, 0, nullptr, &child),
            QRV_EINVAL);
  EXPECT_EQ(child, 0u);
  qrv_process_channel_close(r);
  qrv_process_channel_close(w);
}

TEST(Grants, a_child_sees_exactly_its_grants) {
  Scratch scratch;
  scratch.mkdir("sub");
  qrv_dir sub = 0;
  ASSERT_EQ(qrv_fs_open_dir(scratch.dir(), "sub", 3, &sub), QRV_OK);
  std::string const odd = "odd;name,with;separators";
  ChildRequest request;
  request.arguments = {"preopens"};
  request.grants = {qrv_grant{scratch.dir(), "/granted/work", 13}, qrv_grant{sub, odd.data(), odd.size()},
                    qrv_grant{sub, nullptr, 0}};
  ChildRun run = run_child(request);
  ASSERT_EQ(run.spawn, QRV_OK);
  EXPECT_EQ(run.output, "[/granted/work] full\n[" + odd + "] full\n[] full\n");

  ChildRequest none;
  none.arguments = {"preopens"};
  none.pass_grants = true;
  run = run_child(none);
  ASSERT_EQ(run.spawn, QRV_OK);
  EXPECT_EQ(run.output, "") << "an empty grant list gives no directory at all";
  qrv_fs_close_dir(sub);
}

TEST(Grants, a_read_only_grant_refuses_writes_in_the_child) {
  Scratch scratch;
  scratch.write("existing", "x");
  qrv_attenuation request{};
  request.size = 16;
  request.rights = QRV_RIGHT_READ_ONLY;
  qrv_dir ro = 0;
  ASSERT_EQ(qrv_fs_dir_attenuate(scratch.dir(), &request, &ro), QRV_OK);
  ChildRequest child;
  child.arguments = {"try-write", "existing"};
  child.grants = {qrv_grant{ro, "/ro", 3}};
  ChildRun run = run_child(child);
  ASSERT_EQ(run.spawn, QRV_OK);
  EXPECT_EQ(run.output, try_write_answer(QRV_EACCES, QRV_OK, QRV_EACCES));

  child.arguments = {"preopens"};
  run = run_child(child);
  EXPECT_EQ(run.output, "[/ro] read-only\n");

  child.arguments = {"try-write", "new"};
  child.grants = {qrv_grant{scratch.dir(), "/rw", 3}};
  run = run_child(child);
  EXPECT_EQ(run.output, try_write_answer(QRV_OK, QRV_OK, QRV_OK));
  EXPECT_EQ(scratch.read("new"), "");
  qrv_fs_close_dir(ro);
}

TEST(Processes, the_own_process_and_processes_opened_by_id) {
  qrv_process self = 0;
  qrv_status made = qrv_process_self(&self);
  ASSERT_EQ(made, QRV_OK);
  EXPECT_EQ(qrv_process_self(nullptr), QRV_EINVAL);
  qrv_process_info_record info{};
  info.size = sizeof info;
  ASSERT_EQ(qrv_process_info(self, QRV_PINFO_START | QRV_PINFO_CPU, &info), QRV_OK);
  EXPECT_NE(info.id, 0u);
  EXPECT_EQ(info.exited, 0u);
  EXPECT_NE(info.valid & QRV_PINFO_START, 0u);
  EXPECT_EQ(qrv_process_terminate(self), QRV_EINVAL);

  qrv_process opened = 0;
  EXPECT_EQ(qrv_process_open_id(0, &opened), QRV_EINVAL);
  EXPECT_EQ(qrv_process_open_id(UINT64_C(1) << 32, &opened), QRV_ENOENT);
  ASSERT_EQ(qrv_process_open_id(info.id, &opened), QRV_OK);
  qrv_process_info_record same{};
  same.size = sizeof same;
  ASSERT_EQ(qrv_process_info(opened, QRV_PINFO_START, &same), QRV_OK);
  EXPECT_EQ(same.id, info.id);
  EXPECT_EQ(same.start, info.start);
  uint32_t status = 0;
  int32_t how = 0;
  EXPECT_EQ(qrv_process_wait(opened, &status, &how), QRV_ENOSYS);
  EXPECT_EQ(qrv_process_terminate(opened), QRV_ENOSYS);
  qrv_process_close(opened);
  qrv_process_close(self);
}

}  // namespace
