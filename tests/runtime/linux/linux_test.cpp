// What the Linux layer promises beyond the shared conformance suite: names
// never escape their directory through links (with openat2 and with the
// component-wise fallback), children inherit nothing but their streams and
// grants, inherited grants fail closed, tied children end with their parent,
// and signals come back as abnormal ends.
#include "runtime/linux/internal.h"
#include "tests/runtime/conformance/support.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

extern char** environ;

using namespace conformance;

namespace {

class Resolution : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { qrv_linux::force_resolve_fallback(GetParam()); }
  void TearDown() override { qrv_linux::force_resolve_fallback(false); }
};

TEST_P(Resolution, names_never_escape_their_directory_through_links) {
  Scratch scratch;
  scratch.mkdir("sub");
  scratch.write("sub/f", "inside");
  qrv_dir dir = scratch.dir();
  ASSERT_EQ(qrv_fs_link_create(dir, "root", 4, "/", 1, QRV_LINK_DIRECTORY), QRV_OK);
  ASSERT_EQ(qrv_fs_link_create(dir, "up", 2, "..", 2, QRV_LINK_DIRECTORY), QRV_OK);
  ASSERT_EQ(qrv_fs_link_create(dir, "inner", 5, "sub", 3, QRV_LINK_DIRECTORY), QRV_OK);
  qrv_dir opened = 0;
  qrv_file file = 0;
  for (std::string name : {"root", "up", "root/proc", "up/up"}) {
    EXPECT_EQ(qrv_fs_open_dir(dir, name.data(), name.size(), &opened), QRV_EACCES) << name;
  }
  EXPECT_EQ(qrv_fs_open(dir, "root/etc/hostname", 17, QRV_OPEN_READ, &file), QRV_EACCES);
  EXPECT_EQ(qrv_fs_mkdir(dir, "up/escaped", 10), QRV_EACCES);
  EXPECT_EQ(qrv_fs_remove(dir, "root/tmp", 8), QRV_EACCES);
  qrv_file_info info{};
  info.size = sizeof info;
  ASSERT_EQ(qrv_fs_info(dir, "root", 4, QRV_INFO_NOFOLLOW, 0, &info), QRV_OK);
  EXPECT_EQ(info.kind, unsigned{QRV_KIND_LINK});
  char target[8];
  EXPECT_EQ(qrv_fs_link_read(dir, "up", 2, target, sizeof target), 2);
  EXPECT_EQ(std::string(target, 2), "..");
  EXPECT_EQ(qrv_fs_remove(dir, "root", 4), QRV_OK) << "a link is removed itself";

  // A link that stays beneath is followed by openat2; the fallback refuses
  // links altogether rather than risk following one out.
  qrv_status inner = qrv_fs_open(dir, "inner/f", 7, QRV_OPEN_READ, &file);
  if (GetParam()) {
    EXPECT_EQ(inner, QRV_EACCES);
  } else {
    ASSERT_EQ(inner, QRV_OK);
    qrv_fs_close_file(file);
  }
  ASSERT_EQ(qrv_fs_open(dir, "sub/f", 5, QRV_OPEN_READ, &file), QRV_OK);
  qrv_fs_close_file(file);
}

TEST(LinuxResolution, beneath_the_root_absolute_links_resolve_against_it) {
  Scratch scratch;
  scratch.mkdir("sub");
  scratch.write("sub/f", "inside");
  std::string here = read_text([&](char* b, uint64_t n) { return qrv_fs_resolved_name(scratch.dir(), ".", 1, b, n); });
  ASSERT_EQ(here.substr(0, 1), "/");
  std::string sub = here + "/sub";
  ASSERT_EQ(qrv_fs_link_create(scratch.dir(), "abs", 3, sub.data(), sub.size(), QRV_LINK_DIRECTORY), QRV_OK);
  qrv_file file = 0;
  EXPECT_EQ(qrv_fs_open(scratch.dir(), "abs/f", 5, QRV_OPEN_READ, &file), QRV_EACCES) << "not beneath other handles";
  ASSERT_EQ(preopen_name(1), "/");
  std::string through_root = here.substr(1) + "/abs/f";
  ASSERT_EQ(qrv_fs_open(preopen(1), through_root.data(), through_root.size(), QRV_OPEN_READ, &file), QRV_OK);
  char buffer[8];
  EXPECT_EQ(qrv_fs_read_at(file, buffer, sizeof buffer, 0), 6);
  qrv_fs_close_file(file);
  qrv_file_info info{};
  info.size = sizeof info;
  ASSERT_EQ(qrv_fs_info(preopen(1), through_root.data(), through_root.size(), 0, 0, &info), QRV_OK);
  EXPECT_EQ(info.kind, unsigned{QRV_KIND_FILE});
}

TEST(LinuxResolution, a_local_socket_is_reached_only_beneath_its_directory) {
  Scratch scratch;
  scratch.mkdir("in");
  scratch.mkdir("out");
  qrv_dir in = 0, out = 0;
  ASSERT_EQ(qrv_fs_open_dir(scratch.dir(), "in", 2, &in), QRV_OK);
  ASSERT_EQ(qrv_fs_open_dir(scratch.dir(), "out", 3, &out), QRV_OK);
  qrv_listener outside = 0, inside = 0;
  ASSERT_EQ(qrv_net_listen_at(out, "s", 1, &outside), QRV_OK);
  ASSERT_EQ(qrv_net_listen_at(in, "s", 1, &inside), QRV_OK);
  std::string here = read_text([&](char* b, uint64_t n) { return qrv_fs_resolved_name(out, "s", 1, b, n); });
  ASSERT_EQ(qrv_fs_link_create(in, "up", 2, "../out/s", 8, QRV_LINK_FILE), QRV_OK);
  ASSERT_EQ(qrv_fs_link_create(in, "abs", 3, here.data(), here.size(), QRV_LINK_FILE), QRV_OK);
  qrv_connection client = 0;
  EXPECT_EQ(qrv_net_connect_at(in, "up", 2, &client), QRV_EACCES);
  EXPECT_EQ(qrv_net_connect_at(in, "abs", 3, &client), QRV_EACCES);
  // The component-wise resolver takes a link in the last place as itself,
  // which is no socket.
  qrv_linux::force_resolve_fallback(true);
  EXPECT_NE(qrv_net_connect_at(in, "up", 2, &client), QRV_OK);
  EXPECT_NE(qrv_net_connect_at(in, "abs", 3, &client), QRV_OK);
  qrv_linux::force_resolve_fallback(false);
  EXPECT_EQ(qrv_net_listen_at(in, "up", 2, &client), QRV_EEXIST) << "binding never follows a link";
  ASSERT_EQ(qrv_net_connect_at(in, "s", 1, &client), QRV_OK);
  qrv_connection server = 0;
  EXPECT_EQ(qrv_timeout_accept(inside, 5000000000, &server), QRV_OK);
  EXPECT_EQ(qrv_timeout_accept(outside, 1, &server), QRV_EAGAIN) << "nothing reached the socket outside";
  qrv_net_close(server);
  qrv_net_close(client);
  qrv_net_close_listener(inside);
  qrv_net_close_listener(outside);
  qrv_fs_close_dir(in);
  qrv_fs_close_dir(out);
}

INSTANTIATE_TEST_SUITE_P(Linux, Resolution, testing::Values(false, true),
                         [](testing::TestParamInfo<bool> const& p) { return p.param ? "fallback" : "openat2"; });

TEST(LinuxHandles, stale_channel_ends_and_kinds_are_refused) {
  qrv_stream r = 0, w = 0, r2 = 0, w2 = 0;
  ASSERT_EQ(qrv_process_channel(&r, &w), QRV_OK);
  qrv_process_channel_close(r);
  qrv_process_channel_close(w);
  ASSERT_EQ(qrv_process_channel(&r2, &w2), QRV_OK);
  char buffer[4];
  EXPECT_EQ(qrv_stream_read(r, buffer, sizeof buffer), -QRV_EINVAL);
  EXPECT_EQ(qrv_stream_write(w, "x", 1), -QRV_EINVAL);
  qrv_process_channel_close(w);  // must not close the new write end
  EXPECT_EQ(qrv_stream_write(w2, "x", 1), 1);
  qrv_process_channel_close(qrv_stdout());
  EXPECT_EQ(qrv_stream_write(qrv_stdout(), "", 0), 0) << "standard streams stay open";
  qrv_process_channel_close(r2);
  qrv_process_channel_close(w2);

  Scratch scratch;
  scratch.write("f", "x");
  qrv_file file = 0;
  ASSERT_EQ(qrv_fs_open(scratch.dir(), "f", 1, QRV_OPEN_READ, &file), QRV_OK);
  qrv_file other = 0;
  EXPECT_EQ(qrv_fs_open(file, "f", 1, QRV_OPEN_READ, &other), QRV_EINVAL) << "a file is no directory handle";
  EXPECT_EQ(qrv_net_stream(file), 0u);
  qrv_fs_close_dir(file);  // the wrong kind of close leaves it open
  EXPECT_EQ(qrv_fs_read_at(file, buffer, 1, 0), 1);
  qrv_fs_close_file(file);
}

TEST(LinuxSpawn, a_child_inherits_only_its_streams_and_grants) {
  Scratch scratch;
  ChildRequest request;
  request.arguments = {"fds"};
  request.grants = {qrv_grant{scratch.dir(), "/g", 2}};
  ChildRun run = run_child(request);
  ASSERT_EQ(run.spawn, QRV_OK);
  EXPECT_EQ(run.output, "0\n1\n2\n3\n");
}

TEST(LinuxSpawn, rights_pass_on_to_grandchildren_and_journals_follow) {
  Scratch scratch;
  scratch.write("f", "x");
  qrv_file journal = 0;
  ASSERT_EQ(qrv_fs_open(scratch.dir(), "journal", 7, QRV_OPEN_WRITE | QRV_OPEN_CREATE, &journal), QRV_OK);
  qrv_attenuation request{};
  request.size = 24;
  request.rights = QRV_RIGHT_READ_ONLY | QRV_RIGHT_JOURNALLED;
  request.journal = journal;
  qrv_dir narrowed = 0;
  ASSERT_EQ(qrv_fs_dir_attenuate(scratch.dir(), &request, &narrowed), QRV_OK);
  qrv_fs_close_file(journal);

  ChildRequest regrant;
  regrant.arguments = {"regrant"};
  // The child also needs the root to find its own program.
  regrant.grants = {qrv_grant{narrowed, "/ro", 3}, qrv_grant{preopen(1), "/", 1}};
  EXPECT_EQ(run_child(regrant).output, "[/again] read-only\n");

  ChildRequest reader;
  reader.arguments = {"read", "f"};
  reader.grants = regrant.grants;
  ChildRun run = run_child(reader);
  ASSERT_EQ(run.spawn, QRV_OK);
  EXPECT_EQ(run.status, 0u);
  qrv_fs_close_dir(narrowed);
  // Each process records its own accesses once and ends its records with "e".
  std::string records = scratch.read("journal");
  EXPECT_NE(records.find(std::string("rf\0", 3)), std::string::npos) << records;
  EXPECT_NE(records.find(std::string("e\0", 2)), std::string::npos);
}

// Starts this program with exactly the given environment, outside the
// runtime (in directory when one is given), and answers its standard output.
std::string spawn_raw(std::vector<std::string> const& arguments, std::vector<std::string> environment,
                      int* status = nullptr, char const* directory = nullptr) {
  std::vector<std::string> all = {"/proc/self/exe", CHILD_FLAG};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv, envp;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (directory != nullptr) posix_spawn_file_actions_addchdir_np(&actions, directory);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string output;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int raw = 0;
  waitpid(pid, &raw, 0);
  if (status != nullptr) *status = raw;
  return output;
}

// A program started outside the runtime gets its current directory first,
// named by its absolute path (an image makes relative names whole with that
// name), then the root.
TEST(LinuxPreopens, the_default_list_names_the_current_directory_by_its_path) {
  Scratch scratch;
  std::string path = read_text([&](char* b, uint64_t n) { return qrv_fs_resolved_name(scratch.dir(), ".", 1, b, n); });
  ASSERT_EQ(path.substr(0, 1), "/");
  for (std::string const& directory : {path, std::string("/")}) {
    EXPECT_EQ(spawn_raw({"preopens"}, {}, nullptr, directory.c_str()), "[" + directory + "] full\n[/] full\n");
  }
}

// The default list holds the root too, so a link out of its current
// directory is followed as from the root; the same directory granted by a
// parent keeps to its tree.
TEST(LinuxPreopens, links_out_of_the_default_current_directory_are_followed) {
  Scratch here, elsewhere;
  elsewhere.write("f", "outside");
  auto path_of = [](Scratch const& s) {
    return read_text([&](char* b, uint64_t n) { return qrv_fs_resolved_name(s.dir(), ".", 1, b, n); });
  };
  std::string const target = path_of(elsewhere);
  ASSERT_EQ(qrv_fs_link_create(here.dir(), "out", 3, target.data(), target.size(), QRV_LINK_DIRECTORY), QRV_OK);
  std::string const directory = path_of(here);
  int status = -1;
  spawn_raw({"read", "out/f"}, {}, &status, directory.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == QRV_OK) << status;

  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string const granted = "QRV_PREOPENS=" + std::to_string(getpid()) + ";" + std::to_string(fd) + "," +
                              std::to_string(directory.size()) + "," + directory;
  spawn_raw({"read", "out/f"}, {granted}, &status, directory.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == QRV_EACCES) << status;
  close(fd);
}

TEST(LinuxPreopens, inherited_grants_fail_closed) {
  std::string const me = std::to_string(getpid());
  std::string const defaults = "[" + std::filesystem::current_path().string() + "] full\n[/] full\n";
  struct Case {
    std::vector<std::string> environment;
    std::string expected;
  };
  Case const cases[] = {
      {{}, defaults},
      {{"QRV_PREOPENS=garbage"}, ""},
      {{"QRV_PREOPENS=" + me + ";3,9,x"}, ""},
      {{"QRV_PREOPENS=" + me + ";3"}, ""},
      {{"QRV_PREOPENS=" + me}, ""},
      {{"QRV_PREOPENS=1;3,1,x"}, defaults},  // another parent's list
      // Entries without a directory keep their place but hand out nothing.
      {{"QRV_PREOPENS=" + me + ";9999,4,gone"}, "[] none\n"},
      {{"QRV_PREOPENS=" + me + ";0,3,std"}, "[] none\n"},
  };
  for (Case const& c : cases) {
    std::vector<std::string> environment = c.environment;
    EXPECT_EQ(spawn_raw({"preopens"}, environment), c.expected) << (environment.empty() ? "" : environment[0]);
  }
}

TEST(LinuxPreopens, a_parent_that_ended_first_still_hands_down_its_grants) {
  Scratch scratch;
  std::string path = read_text([&](char* b, uint64_t n) { return qrv_fs_resolved_name(scratch.dir(), ".", 1, b, n); });
  EXPECT_EQ(spawn_raw({"orphan", path}, {}), "[/g] full\n");
}

TEST(LinuxPreopens, malformed_rights_leave_no_directory_unrestricted) {
  // A directory the child inherits, at a number no preopen of ours uses.
  int dir = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  int fd = fcntl(dir, F_DUPFD, 200);
  close(dir);
  ASSERT_GE(fd, 200);
  std::string const me = std::to_string(getpid());
  std::string const preopens = "QRV_PREOPENS=" + me + ";" + std::to_string(fd) + ",1,d";
  EXPECT_EQ(spawn_raw({"preopens"}, {preopens}), "[d] full\n");
  EXPECT_EQ(spawn_raw({"preopens"}, {preopens, "QRV_GRANT_RIGHTS=" + me + ";0,1,-1,0,"}), "[d] read-only\n");
  EXPECT_EQ(spawn_raw({"preopens"}, {preopens, "QRV_GRANT_RIGHTS=" + me + ";0,1"}), "[] none\n");
  EXPECT_EQ(spawn_raw({"preopens"}, {preopens, "QRV_GRANT_RIGHTS=1;0,1,-1,0,"}), "[] none\n");
  close(fd);
}

// A confined child is held by the kernel to its grants: a path it opens by
// itself outside them is refused, and a read-only grant takes no new file.
TEST(LinuxSpawn, a_confined_child_reaches_only_its_grants) {
  if (qrv_linux::landlock_abi() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  ASSERT_NE(qrv_process_props() & QRV_PROCESS_CONFINE, 0u);
  char pattern[] = "/tmp/qrv-confine-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string const top = pattern;
  for (char const* folder : {"/granted", "/other"}) {
    ASSERT_EQ(mkdir((top + folder).c_str(), 0700), 0);
    std::ofstream(top + folder + "/f") << "x";
  }
  auto directory = [&](std::string const& path) {
    qrv_dir dir = 0;
    EXPECT_EQ(qrv_fs_open_dir(preopen(1), path.c_str() + 1, path.size() - 1, &dir), QRV_OK) << path;
    return dir;
  };
  qrv_dir const granted = directory(top + "/granted");
  qrv_attenuation request{};
  request.size = 24;
  request.rights = QRV_RIGHT_READ_ONLY;
  qrv_dir read_only = 0;
  ASSERT_EQ(qrv_fs_dir_attenuate(granted, &request, &read_only), QRV_OK);
  struct Case {
    std::vector<std::string> arguments;
    qrv_dir grant;
    uint64_t flags;
    uint32_t status;
  };
  Case const cases[] = {
      {{"open", top + "/granted/f"}, granted, QRV_SPAWN_CONFINE, 0},
      {{"open", top + "/other/f"}, granted, QRV_SPAWN_CONFINE, EACCES},
      {{"open", top + "/other/f"}, granted, 0, 0},
      {{"create", top + "/granted/new"}, granted, QRV_SPAWN_CONFINE, 0},
      {{"create", top + "/granted/newer"}, read_only, QRV_SPAWN_CONFINE, EACCES},
      {{"open", top + "/granted/f"}, read_only, QRV_SPAWN_CONFINE, 0},
  };
  for (Case const& c : cases) {
    ChildRequest child;
    child.arguments = c.arguments;
    child.grants = {qrv_grant{c.grant, "/g", 2}};
    child.flags = c.flags;
    ChildRun run = run_child(child);
    ASSERT_EQ(run.spawn, QRV_OK) << c.arguments[1];
    EXPECT_EQ(run.status, c.status) << c.arguments[0] << " " << c.arguments[1] << (c.flags != 0 ? " confined" : "");
  }
  qrv_fs_close_dir(read_only);
  qrv_fs_close_dir(granted);
  std::filesystem::remove_all(top);
}

TEST(LinuxSpawn, a_tied_child_ends_with_its_parent) {
  ChildRequest request;
  request.arguments = {"tied-sleeper"};
  ChildRun run = run_child(request);
  ASSERT_EQ(run.spawn, QRV_OK);
  int pid = std::atoi(run.output.c_str());
  ASSERT_GT(pid, 0) << run.output;
  EXPECT_NE(run.output.find(" running"), std::string::npos) << "the tie outlives the thread that spawned";
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    EXPECT_EQ(errno, ESRCH);
    return;
  }
  pollfd pfd{pidfd, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 10000), 1) << "the tied grandchild is still running";
  close(pidfd);
}

// Ending a unit signals its group only while a process of its own still
// holds the group id; a group led by an unrelated process that took the id
// is left alone.
TEST(LinuxUnits, ending_a_unit_spares_a_group_that_took_its_id) {
  pid_t const other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    setpgid(0, 0);
    for (;;) pause();
  }
  ASSERT_EQ(setpgid(other, other) == 0 || errno == EACCES, true) << std::strerror(errno);
  ChildRequest request;
  request.arguments = {"end-unit-of-group", std::to_string(other)};
  ChildRun run = run_child(request);
  EXPECT_EQ(run.spawn, QRV_OK);
  EXPECT_EQ(run.how, QRV_ENDED_EXIT);
  EXPECT_EQ(run.status, 0u) << run.output;
  // The unit's end came first: had it sent SIGKILL, that would be the cause.
  ASSERT_EQ(kill(other, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM) << "the unrelated group was signalled";
}

TEST(LinuxSpawn, signals_are_abnormal_ends_and_children_get_sigpipe_back) {
  ChildRequest crash;
  crash.arguments = {"crash"};
  ChildRun run = run_child(crash);
  ASSERT_EQ(run.spawn, QRV_OK);
  EXPECT_EQ(run.how, QRV_ENDED_EXCEPTION);
  EXPECT_EQ(run.status, 128u + SIGSEGV);

  // A program other than this one shows what it inherited: no ignored SIGPIPE.
  qrv_stream r = 0, w = 0;
  ASSERT_EQ(qrv_process_channel(&r, &w), QRV_OK);
  char const* args[] = {"grep", "SigIgn", "/proc/self/status"};
  uint64_t const lengths[] = {4, 6, 17};
  qrv_spawn_options options{};
  options.program_directory = preopen(1);
  options.working_directory = preopen(0);
  options.flags = QRV_SPAWN_NULL_STDIN;
  qrv_spawn_streams streams{0, w, 0};
  qrv_process child = 0;
  ASSERT_EQ(qrv_process_spawn(&options, "usr/bin/grep", 12, args, lengths, 3, nullptr, nullptr, 0, &streams, &child),
            QRV_OK);
  qrv_process_channel_close(w);
  std::string line = read_all(r);
  qrv_process_channel_close(r);
  uint32_t status = 0;
  int32_t how = 0;
  ASSERT_EQ(qrv_process_wait(child, &status, &how), QRV_OK);
  qrv_process_close(child);
  size_t tab = line.find('\t');
  ASSERT_NE(tab, std::string::npos) << line;
  uint64_t ignored = std::strtoull(line.c_str() + tab + 1, nullptr, 16);
  EXPECT_EQ(ignored & (UINT64_C(1) << (SIGPIPE - 1)), 0u) << line;
}

TEST(LinuxSpawn, a_stop_request_is_noted_and_honoured_on_request) {
  ChildRequest request;
  request.arguments = {"stop"};
  ChildRun run = run_child(request);
  ASSERT_EQ(run.spawn, QRV_OK);
  EXPECT_EQ(run.output, "noted\n");
  EXPECT_EQ(run.how, QRV_ENDED_EXCEPTION);
  EXPECT_EQ(run.status, 128u + SIGTERM);
}

TEST(LinuxSpawn, exit_statuses_survive_an_inherited_ignored_sigchld) {
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &old);
  std::string output = spawn_raw({"wait-exit"}, {});
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(output, "0 5 0\n");
}

TEST(LinuxEnvironment, at_most_512_variables_are_kept) {
  ChildRequest request;
  request.arguments = {"count-env"};
  for (int i = 0; i < 600; ++i) request.environment.push_back("V" + std::to_string(i) + "=x");
  EXPECT_EQ(run_child(request).output, "512\n");
  request.environment.resize(3);
  EXPECT_EQ(run_child(request).output, "3\n");
}

// The task id is the kernel's thread id, asked once per thread: once a
// filter fails every later gettid, the answer is still the thread's id; a
// forked child and another thread each have their own.
TEST(LinuxTasks, the_task_id_is_asked_of_the_kernel_once_per_thread) {
  uint64_t const own = qrv_task_current();
  EXPECT_EQ(own, static_cast<uint64_t>(gettid()));
  uint64_t other = 0;
  std::thread([&] { other = qrv_task_current(); }).join();
  EXPECT_NE(other, own);
  EXPECT_NE(other, 0u);
  pid_t const child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (qrv_task_current() != static_cast<uint64_t>(getpid())) _exit(1);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_gettid, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(2);
    if (syscall(SYS_gettid) != -1) _exit(3);
    _exit(qrv_task_current() == static_cast<uint64_t>(getpid()) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
