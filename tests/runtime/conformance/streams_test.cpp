// Streams: channels, end of input, broken pipes, timed reads and file streams.
#include "tests/runtime/conformance/support.h"

using namespace conformance;

namespace {

struct Channel {
  qrv_stream read = 0, write = 0;
  qrv_status status = QRV_EIO;
  Channel() { status = qrv_process_channel(&read, &write); }
  ~Channel() {
    qrv_process_channel_close(read);
    qrv_process_channel_close(write);
  }
  void close_read() {
    qrv_process_channel_close(read);
    read = 0;
  }
  void close_write() {
    qrv_process_channel_close(write);
    write = 0;
  }
};

TEST(Streams, a_channel_carries_bytes_and_ends_when_the_writer_closes) {
  Channel c;
  ASSERT_EQ(c.status, QRV_OK);
  EXPECT_NE(c.read, 0u);
  EXPECT_NE(c.write, 0u);
  EXPECT_EQ(qrv_stream_write(c.write, "abc", 3), 3);
  EXPECT_EQ(qrv_stream_write(c.write, "", 0), 0);
  EXPECT_EQ(qrv_stream_flush(c.write), QRV_OK);
  c.close_write();
  char buffer[8];
  EXPECT_EQ(qrv_stream_read(c.read, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(qrv_stream_read(c.read, buffer, sizeof buffer), 0);
  EXPECT_EQ(qrv_stream_read(c.read, buffer, sizeof buffer), 0);
}

TEST(Streams, a_channel_is_no_terminal) {
  Channel c;
  ASSERT_EQ(c.status, QRV_OK);
  uint64_t mode = 0, columns = 0, rows = 0;
  EXPECT_EQ(qrv_terminal_get_mode(c.read, &mode), QRV_ENOSYS);
  EXPECT_EQ(qrv_terminal_size(c.write, &columns, &rows), QRV_ENOSYS);
  EXPECT_EQ(qrv_terminal_props(c.read), 0u);
  EXPECT_EQ(qrv_stream_props(c.write), 0u);
}

TEST(Streams, writing_to_a_channel_without_reader_is_a_broken_pipe) {
  Channel c;
  ASSERT_EQ(c.status, QRV_OK);
  c.close_read();
  EXPECT_EQ(qrv_stream_write(c.write, "abc", 3), -QRV_EPIPE);
  // The process is still here and the stream keeps answering the same.
  EXPECT_EQ(qrv_stream_write(c.write, "abc", 3), -QRV_EPIPE);
}

TEST(Timeouts, a_timed_read_of_an_idle_channel_times_out_then_sees_data_and_end) {
  Channel c;
  ASSERT_EQ(c.status, QRV_OK);
  EXPECT_EQ(qrv_timeout_granularity(), UINT64_C(1000000));
  char buffer[8];
  uint64_t before = qrv_time_monotonic();
  EXPECT_EQ(qrv_timeout_read(c.read, buffer, sizeof buffer, 5000000), -QRV_EAGAIN);
  EXPECT_GE(qrv_time_monotonic() - before, UINT64_C(4000000));
  EXPECT_EQ(qrv_timeout_read(c.read, buffer, 0, 5000000), 0) << "a read of length 0 does not wait";
  ASSERT_EQ(qrv_stream_write(c.write, "xy", 2), 2);
  EXPECT_EQ(qrv_timeout_read(c.read, buffer, sizeof buffer, 5000000), 2);
  c.close_write();
  EXPECT_EQ(qrv_timeout_read(c.read, buffer, sizeof buffer, 5000000), 0);
  EXPECT_EQ(qrv_timeout_read(c.read, buffer, sizeof buffer, 0), 0);
}

// A bound below a millisecond only looks: idle answers -2, and what is there
// is read; poll probes many descriptors this way each pass.
TEST(Timeouts, a_bound_below_a_millisecond_looks_without_waiting) {
  Channel c;
  ASSERT_EQ(c.status, QRV_OK);
  char buffer[8];
  EXPECT_EQ(qrv_timeout_read(c.read, buffer, sizeof buffer, 1), -QRV_EAGAIN);
  ASSERT_EQ(qrv_stream_write(c.write, "xy", 2), 2);
  // The written bytes may take a moment to show; the look is repeated until
  // they do, with a generous guard.
  int64_t got = -QRV_EAGAIN;
  for (int i = 0; i < 20000 && got == -QRV_EAGAIN; i++) got = qrv_timeout_read(c.read, buffer, sizeof buffer, 1);
  EXPECT_EQ(got, 2);
  c.close_write();
  got = -QRV_EAGAIN;
  for (int i = 0; i < 20000 && got == -QRV_EAGAIN; i++) got = qrv_timeout_read(c.read, buffer, sizeof buffer, 1);
  EXPECT_EQ(got, 0);
}

TEST(Timeouts, a_timed_write_to_a_channel_writes) {
  Channel c;
  ASSERT_EQ(c.status, QRV_OK);
  int64_t written = qrv_timeout_write(c.write, "abcd", 4, 5000000);
  // Reading below would block for ever if nothing was written.
  ASSERT_EQ(written, 4);
  EXPECT_EQ(qrv_timeout_write(c.write, "abcd", 0, 5000000), 0);
  char buffer[8];
  EXPECT_EQ(qrv_stream_read(c.read, buffer, sizeof buffer), 4);
}

TEST(Streams, a_file_stream_shares_the_position_that_positional_calls_leave_alone) {
  Scratch scratch;
  qrv_file file = 0;
  ASSERT_EQ(qrv_fs_open(scratch.dir(), "f", 1, QRV_OPEN_READ | QRV_OPEN_WRITE | QRV_OPEN_CREATE, &file), QRV_OK);
  qrv_stream stream = qrv_fs_stream(file);
  ASSERT_NE(stream, 0u);
  qrv_status flushed = qrv_stream_flush(stream);
  EXPECT_EQ(flushed, QRV_OK);
  EXPECT_EQ(qrv_stream_write(stream, "hello world", 11), 11);
  EXPECT_EQ(qrv_stream_flush(stream), QRV_OK);
  char buffer[16];
  EXPECT_EQ(qrv_fs_read_at(file, buffer, 5, 6), 5);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_EQ(qrv_fs_write_at(file, "W", 1, 6), 1);
  uint64_t position = 0;
  EXPECT_EQ(qrv_fs_seek(file, 0, QRV_SEEK_CUR, &position), QRV_OK);
  EXPECT_EQ(position, 11u);
  EXPECT_EQ(qrv_stream_read(stream, buffer, sizeof buffer), 0) << "at the end of the file";
  EXPECT_EQ(qrv_fs_seek(file, 0, QRV_SEEK_SET, &position), QRV_OK);
  EXPECT_EQ(qrv_stream_read(stream, buffer, sizeof buffer), 11);
  EXPECT_EQ(std::string(buffer, 11), "hello World");
  EXPECT_EQ(qrv_fs_read_at(file, buffer, sizeof buffer, 11), 0);
  EXPECT_EQ(qrv_fs_read_at(file, buffer, sizeof buffer, 1000), 0);
  int64_t timed = qrv_timeout_read(stream, buffer, sizeof buffer, 5000000);
  qrv_fs_close_file(file);
  EXPECT_EQ(timed, 0) << "a disk file is always ready";
}

}  // namespace
