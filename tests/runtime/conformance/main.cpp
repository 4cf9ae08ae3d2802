// Entry of the conformance program: runs the tests, or, started with the
// child flag, acts as the child a test asked for. Children talk only through
// the runtime interface, so they behave alike on every platform.
#include "tests/runtime/conformance/support.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void out(const std::string& text) { qrv_stream_write(qrv_stdout(), text.data(), text.size()); }

std::string argument(uint64_t index) {
  return conformance::read_text([index](char* b, uint64_t n) { return qrv_env_arg(index, b, n); });
}

int child_main(const std::vector<std::string>& args) {
  const std::string mode = args.empty() ? "" : args[0];
  if (mode == "exit" && args.size() == 2) return std::atoi(args[1].c_str());
  if (mode == "sleep") {
    qrv_time_sleep(UINT64_C(60000000000));
    return 0;
  }
  if (mode == "args") {
    for (size_t i = 1; i < args.size(); ++i) out(args[i] + "\n");
    return 0;
  }
  if (mode == "env") {
    for (uint64_t i = 0; i < qrv_env_var_count(); ++i) {
      std::string name = conformance::read_text([i](char* b, uint64_t n) { return qrv_env_var_at(i, b, n); });
      std::string value = conformance::read_text(
          [&name](char* b, uint64_t n) { return qrv_env_var(name.data(), name.size(), b, n); });
      out(name + "=" + value + "\n");
    }
    return 0;
  }
  if (mode == "preopens") {
    for (uint64_t i = 0; i < qrv_fs_preopen_count(); ++i) {
      qrv_dir dir = 0;
      qrv_status s = qrv_fs_preopen(i, &dir, nullptr, 0, nullptr);
      std::string rights = s != QRV_OK                                        ? "none"
                           : (qrv_fs_props(dir) & QRV_FS_RIGHT_READ_ONLY) != 0 ? "read-only"
                                                                               : "full";
      out("[" + conformance::preopen_name(i) + "] " + rights + "\n");
    }
    return 0;
  }
  if (mode == "try-write" && args.size() == 2) {
    qrv_dir dir = 0;
    if (qrv_fs_preopen(0, &dir, nullptr, 0, nullptr) != QRV_OK) return 90;
    const std::string& name = args[1];
    qrv_file file = 0;
    qrv_status write = qrv_fs_open(dir, name.data(), name.size(), QRV_OPEN_WRITE | QRV_OPEN_CREATE, &file);
    if (write == QRV_OK) qrv_fs_close_file(file);
    qrv_status read = qrv_fs_open(dir, name.data(), name.size(), QRV_OPEN_READ, &file);
    if (read == QRV_OK) qrv_fs_close_file(file);
    qrv_status mkdir = qrv_fs_mkdir(dir, "made", 4);
    out("write " + std::to_string(write) + " read " + std::to_string(read) + " mkdir " + std::to_string(mkdir) + "\n");
    return 0;
  }
  if (mode == "cat") {
    char buffer[4096];
    int64_t n;
    while ((n = qrv_stream_read(qrv_stdin(), buffer, sizeof buffer)) > 0) {
      qrv_stream_write(qrv_stdout(), buffer, static_cast<uint64_t>(n));
    }
    return 0;
  }
  return 99;
}

}  // namespace

int main(int argc, char** argv) {
  if (argument(1) == conformance::CHILD_FLAG) {
    std::vector<std::string> args;
    for (uint64_t i = 2; i < qrv_env_arg_count(); ++i) args.push_back(argument(i));
    qrv_exit(child_main(args));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
