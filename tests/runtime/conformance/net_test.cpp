// Loopback stream sockets: listen, connect, accept, addresses, shutdown and
// close, and the timed accept.
#include "tests/runtime/conformance/support.h"

#include <atomic>
#include <cstring>
#include <thread>

using namespace conformance;

namespace {

TEST(Sockets, a_loopback_connection_carries_bytes_both_ways) {
  qrv_address any = loopback(0);
  qrv_listener listener = 0;
  qrv_status s = qrv_net_listen(&any, &listener);
  ASSERT_EQ(s, QRV_OK);
  qrv_address local{};
  ASSERT_EQ(qrv_net_listener_local(listener, &local), QRV_OK);
  EXPECT_EQ(local.length, QRV_ADDRESS_IPV4);
  ASSERT_NE(local.port, 0);
  EXPECT_EQ(std::memcmp(local.address, any.address, 16), 0);

  qrv_address again = loopback(local.port);
  qrv_listener second = 0;
  EXPECT_EQ(qrv_net_listen(&again, &second), QRV_EEXIST) << "the port is taken";

  qrv_connection client = 0, server = 0;
  ASSERT_EQ(qrv_net_connect(&again, &client), QRV_OK);
  ASSERT_EQ(qrv_timeout_accept(listener, 5000000000, &server), QRV_OK);
  qrv_address peer{};
  ASSERT_EQ(qrv_net_peer(client, &peer), QRV_OK);
  EXPECT_EQ(peer.port, local.port);
  EXPECT_EQ(peer.length, QRV_ADDRESS_IPV4);
  EXPECT_EQ(peer.scope_id, 0u);
  EXPECT_EQ(peer.reserved, 0u);

  qrv_stream to_server = qrv_net_stream(client);
  qrv_stream to_client = qrv_net_stream(server);
  ASSERT_NE(to_server, 0u);
  EXPECT_EQ(qrv_stream_write(to_server, "ping", 4), 4);
  char buffer[16];
  EXPECT_EQ(qrv_timeout_read(to_client, buffer, sizeof buffer, 5000000000), 4);
  EXPECT_EQ(qrv_stream_write(to_client, "pong!", 5), 5);
  EXPECT_EQ(qrv_stream_read(to_server, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "pong!");
  EXPECT_EQ(qrv_timeout_read(to_client, buffer, sizeof buffer, 5000000), -QRV_EAGAIN);

  EXPECT_EQ(qrv_net_shutdown(client, 4), QRV_EINVAL);
  EXPECT_EQ(qrv_net_shutdown(client, QRV_SHUT_WRITE), QRV_OK);
  EXPECT_EQ(qrv_stream_read(to_client, buffer, sizeof buffer), 0) << "the peer ended writing";
  EXPECT_EQ(qrv_net_shutdown(server, QRV_SHUT_READ), QRV_OK);
  EXPECT_EQ(qrv_stream_read(to_client, buffer, sizeof buffer), 0);
  EXPECT_EQ(qrv_timeout_read(to_client, buffer, sizeof buffer, 5000000), 0);
  EXPECT_EQ(qrv_stream_write(to_client, "still", 5), 5) << "writing still works";

  qrv_net_close(client);
  EXPECT_EQ(qrv_net_local(client, &peer), QRV_EINVAL);
  EXPECT_EQ(qrv_net_stream(client), 0u);
  qrv_net_close(server);
  qrv_net_close_listener(listener);
  EXPECT_EQ(qrv_net_listener_local(listener, &local), QRV_EINVAL);
}

TEST(Sockets, shutting_down_the_reading_side_ends_a_read_waiting_in_another_thread) {
  qrv_address any = loopback(0);
  qrv_listener listener = 0;
  ASSERT_EQ(qrv_net_listen(&any, &listener), QRV_OK);
  qrv_address local{};
  ASSERT_EQ(qrv_net_listener_local(listener, &local), QRV_OK);
  qrv_address at = loopback(local.port);
  qrv_connection client = 0, server = 0;
  ASSERT_EQ(qrv_net_connect(&at, &client), QRV_OK);
  ASSERT_EQ(qrv_timeout_accept(listener, 5000000000, &server), QRV_OK);
  std::atomic<int64_t> read{-99};
  std::thread reader([&] {
    char buffer[8];
    read.store(qrv_stream_read(qrv_net_stream(server), buffer, sizeof buffer));
  });
  qrv_time_sleep(50000000);  // the reader is waiting by now
  EXPECT_EQ(read.load(), -99) << "nothing was sent";
  EXPECT_EQ(qrv_net_shutdown(server, QRV_SHUT_READ), QRV_OK);
  reader.join();
  EXPECT_EQ(read.load(), 0) << "the waiting read ends as end of input";
  qrv_net_close(client);
  qrv_net_close(server);
  qrv_net_close_listener(listener);
}

TEST(Sockets, bad_records_nobody_listening_and_timed_accepts) {
  qrv_address bad = loopback(1);
  bad.length = 8;
  qrv_connection connection = 0;
  qrv_status s = qrv_net_connect(&bad, &connection);
  EXPECT_EQ(s, QRV_EINVAL);
  EXPECT_EQ(qrv_net_listen(&bad, &connection), QRV_EINVAL);
  EXPECT_EQ(qrv_net_connect(nullptr, &connection), QRV_EINVAL);

  qrv_address any = loopback(0);
  qrv_listener listener = 0;
  ASSERT_EQ(qrv_net_listen(&any, &listener), QRV_OK);
  EXPECT_EQ(qrv_timeout_accept(listener, 10000000, &connection), QRV_EAGAIN);
  qrv_address local{};
  ASSERT_EQ(qrv_net_listener_local(listener, &local), QRV_OK);
  qrv_net_close_listener(listener);
  qrv_address gone = loopback(local.port);
  EXPECT_EQ(qrv_net_connect(&gone, &connection), QRV_ENOENT);
}

}  // namespace

namespace {

TEST(Sockets, local_sockets_are_named_beneath_a_directory) {
  Scratch scratch;
  qrv_listener listener = 0;
  qrv_status s = qrv_net_listen_at(scratch.dir(), "sock", 4, &listener);
  if ((qrv_fs_props(scratch.dir()) & QRV_FS_LOCAL_SOCKETS) == 0) {
    // Without them (Wine's volumes have none) the refusal is the answer.
    EXPECT_EQ(s, QRV_ENOSYS);
    return;
  }
  ASSERT_EQ(s, QRV_OK);
  qrv_listener twice = 0;
  EXPECT_EQ(qrv_net_listen_at(scratch.dir(), "sock", 4, &twice), QRV_EEXIST);
  qrv_connection client = 0, server = 0;
  ASSERT_EQ(qrv_net_connect_at(scratch.dir(), "sock", 4, &client), QRV_OK);
  ASSERT_EQ(qrv_timeout_accept(listener, 5000000000, &server), QRV_OK);
  EXPECT_EQ(qrv_stream_write(qrv_net_stream(client), "hi", 2), 2);
  char buffer[4];
  EXPECT_EQ(qrv_stream_read(qrv_net_stream(server), buffer, sizeof buffer), 2);
  qrv_address address{};
  EXPECT_EQ(qrv_net_local(client, &address), QRV_ENOSYS);
  EXPECT_EQ(qrv_net_connect_at(scratch.dir(), "nobody", 6, &client), QRV_ENOENT);
  for (std::string name : {"a/b", "a\\b", "..", ""}) {
    EXPECT_EQ(qrv_net_listen_at(scratch.dir(), name.data(), name.size(), &twice), QRV_EINVAL) << name;
  }
  EXPECT_EQ(qrv_net_listen_at(scratch.dir(), std::string(120, 'n').data(), 120, &twice), QRV_EINVAL);
  qrv_net_close(client);
  qrv_net_close(server);
  qrv_net_close_listener(listener);
}

}  // namespace
