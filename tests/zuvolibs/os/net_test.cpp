// The loopback listener and byte-stream connections, end to end on
// 127.0.0.1 with a system-chosen port.
#include <gtest/gtest.h>

#include <thread>

#include "zuvolibs/os/net.h"

namespace {

std::string read_all(os::ipc::connection& c) {
  std::string all;
  while (true) {
    auto chunk = c.read(4);
    if (!chunk || chunk->empty()) return all;
    all += *chunk;
  }
}

TEST(Loopback, connect_write_read_and_shut_down_writing) {
  auto listener = os::net::loopback_listener::listen(0);
  ASSERT_TRUE(listener) << listener.error().message();
  ASSERT_NE(listener->port(), 0);

  auto client = os::net::connect_loopback(listener->port());
  ASSERT_TRUE(client) << client.error().message();
  auto server = listener->accept();
  ASSERT_TRUE(server) << server.error().message();

  ASSERT_TRUE(client->write(""));
  ASSERT_TRUE(client->write("hello over loopback"));
  client->shutdown_write();
  EXPECT_EQ(read_all(*server), "hello over loopback");
  // The other direction still works after the client stopped writing.
  ASSERT_TRUE(server->write("reply"));
  server->close();
  EXPECT_EQ(read_all(*client), "reply");
}

TEST(Loopback, writers_on_several_threads_keep_each_buffer_whole) {
  auto listener = os::net::loopback_listener::listen(0);
  ASSERT_TRUE(listener);
  auto client = os::net::connect_loopback(listener->port());
  auto server = listener->accept();
  ASSERT_TRUE(client && server);
  const std::string a(50000, 'a');
  const std::string b(50000, 'b');
  std::thread ta([&] { for (int i = 0; i < 4; ++i) (void)client->write(a); });
  std::thread tb([&] { for (int i = 0; i < 4; ++i) (void)client->write(b); });
  std::string got;
  std::thread reader([&] { got = read_all(*server); });
  ta.join();
  tb.join();
  client->shutdown_write();
  reader.join();
  ASSERT_EQ(got.size(), 400000u);
  for (std::size_t i = 0; i < got.size(); i += 50000)
    EXPECT_EQ(got.substr(i, 50000).find_first_not_of(got[i]), std::string::npos) << i;
}

TEST(Loopback, closed_objects_fail_with_closed) {
  auto listener = os::net::loopback_listener::listen(0);
  ASSERT_TRUE(listener);
  os::net::loopback_listener moved = std::move(*listener);
  auto accepted = listener->accept();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().condition, os::condition::closed);
  EXPECT_EQ(accepted.error().code, 0);
  EXPECT_EQ(accepted.error().what, "accepting on a closed listener");

  auto client = os::net::connect_loopback(moved.port());
  ASSERT_TRUE(client);
  os::ipc::connection taken = std::move(*client);
  EXPECT_EQ(client->read(10), "");
  auto wrote = client->write("x");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().condition, os::condition::closed);
  EXPECT_EQ(wrote.error().what, "writing a local connection");
  taken.close();
  EXPECT_FALSE(taken.write("x"));
}

TEST(Loopback, refused_connection_names_the_port) {
  std::uint16_t port = 0;
  {
    auto listener = os::net::loopback_listener::listen(0);
    ASSERT_TRUE(listener);
    port = listener->port();
  }
  auto refused = os::net::connect_loopback(port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what, "connecting to 127.0.0.1:" + std::to_string(port));
  auto taken = os::net::loopback_listener::listen(0);
  ASSERT_TRUE(taken);
  auto again = os::net::loopback_listener::listen(taken->port());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what, "listening on 127.0.0.1:" + std::to_string(taken->port()));
}

} // namespace
