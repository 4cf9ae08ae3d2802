/* Sockets and polling: loopback TCP and UDP through the runtime, the errors
 * of the socket calls, and poll keeping what it read ahead for the next
 * accept, recv or read. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "harness.h"

static struct sockaddr_in loopback(int port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

/* A listening socket on the loopback address, and the port it got. */
static int listening(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = loopback(0);
  EXPECT(fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof a) == 0 && listen(fd, 4) == 0);
  socklen_t length = sizeof a;
  EXPECT(getsockname(fd, (struct sockaddr*)&a, &length) == 0 && length == sizeof a);
  *port = ntohs(a.sin_port);
  EXPECT(*port != 0);
  return fd;
}

static void creation_errors(void) {
  EXPECT_ERRNO(socket(AF_UNIX, SOCK_STREAM, 0), EAFNOSUPPORT);
  EXPECT_ERRNO(socket(AF_INET, SOCK_RAW, 0), ESOCKTNOSUPPORT);
  EXPECT_ERRNO(listen(1, 1), ENOTSOCK);
  EXPECT_ERRNO(listen(900, 1), EBADF);
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  EXPECT(fd >= 0);
  EXPECT_ERRNO(setsockopt(fd, IPPROTO_TCP, 1, &(int){1}, sizeof(int)), ENOPROTOOPT);
  EXPECT(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &(int){1}, sizeof(int)) == 0);
  struct sockaddr_in a = loopback(0);
  EXPECT_ERRNO(bind(fd, (struct sockaddr*)&a, 8), EINVAL);
  EXPECT_ERRNO(send(fd, "x", 1, 0), ENOTCONN);
  int type = 0;
  socklen_t length = sizeof type;
  EXPECT(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM && length == 4);
  struct timeval tv = {1, 500000}, back = {0, 0};
  length = sizeof back;
  EXPECT(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0);
  EXPECT(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &back, &length) == 0);
  EXPECT(back.tv_sec == 1 && back.tv_usec == 500000);
}

static void loopback_tcp(void) {
  int port = 0;
  int server = listening(&port);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = loopback(port);
  EXPECT(connect(client, (struct sockaddr*)&a, sizeof a) == 0);
  EXPECT_ERRNO(connect(client, (struct sockaddr*)&a, sizeof a), EISCONN);
  EXPECT_ERRNO(sendto(client, "x", 1, 0, (struct sockaddr*)&a, sizeof a), EISCONN);
  EXPECT_ERRNO(recv(client, (char[1]){0}, 1, MSG_PEEK), ENOSYS);

  /* poll takes the connection in; accept then hands it out. */
  struct pollfd p = {server, POLLIN, 0};
  EXPECT(poll(&p, 1, 10000) == 1 && p.revents == POLLIN);
  struct sockaddr_in peer;
  socklen_t length = sizeof peer;
  int accepted = accept(server, (struct sockaddr*)&peer, &length);
  EXPECT(accepted >= 0 && length == sizeof peer && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK));

  EXPECT(write(client, "hello", 5) == 5);
  p = (struct pollfd){accepted, POLLIN | POLLOUT, 0};
  EXPECT(poll(&p, 1, 10000) == 1 && p.revents == (POLLIN | POLLOUT));
  char buffer[16] = {0};
  /* The byte poll read ahead comes first, alone. */
  EXPECT(recv(accepted, buffer, sizeof buffer, 0) == 1 && buffer[0] == 'h');
  EXPECT(read(accepted, buffer, sizeof buffer) == 4 && memcmp(buffer, "ello", 4) == 0);
  EXPECT(send(accepted, "back", 4, 0) == 4);
  EXPECT(recv(client, buffer, sizeof buffer, 0) == 4 && memcmp(buffer, "back", 4) == 0);

  /* Nothing waiting: a non-blocking receive says so at once. */
  EXPECT_ERRNO(recv(client, buffer, sizeof buffer, MSG_DONTWAIT), EAGAIN);
  EXPECT(shutdown(accepted, SHUT_WR) == 0);
  EXPECT(recv(client, buffer, sizeof buffer, 0) == 0);
  EXPECT_ERRNO(shutdown(server, SHUT_RDWR), ENOTCONN);
}

static void loopback_udp(void) {
  int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in at = loopback(0);
  EXPECT(bind(a, (struct sockaddr*)&at, sizeof at) == 0);
  socklen_t length = sizeof at;
  EXPECT(getsockname(a, (struct sockaddr*)&at, &length) == 0 && at.sin_port != 0);
  EXPECT_ERRNO(send(b, "x", 1, 0), EDESTADDRREQ);
  EXPECT_ERRNO(getpeername(b, (struct sockaddr*)&at, &length), ENOTCONN);
  EXPECT(connect(b, (struct sockaddr*)&at, sizeof at) == 0);
  struct sockaddr_in peer;
  length = sizeof peer;
  EXPECT(getpeername(b, (struct sockaddr*)&peer, &length) == 0 && peer.sin_port == at.sin_port);
  char const text[] = "a datagram of some length";
  EXPECT(send(b, text, sizeof text, 0) == (long)sizeof text);

  /* poll keeps the datagram; a short receive takes 10 bytes, the rest of
   * that datagram is gone. */
  struct pollfd p = {a, POLLIN, 0};
  EXPECT(poll(&p, 1, 10000) == 1 && (p.revents & POLLIN));
  char buffer[64] = {0};
  struct sockaddr_in from;
  length = sizeof from;
  EXPECT(recvfrom(a, buffer, 10, 0, (struct sockaddr*)&from, &length) == 10);
  EXPECT(memcmp(buffer, text, 10) == 0 && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK));
  EXPECT_ERRNO(recv(a, buffer, sizeof buffer, MSG_DONTWAIT), EAGAIN);

  /* sendmsg with two non-empty vectors cannot keep a datagram whole. */
  struct iovec two[2] = {{(void*)"ab", 2}, {(void*)"cd", 2}};
  struct msghdr m = {.msg_iov = two, .msg_iovlen = 2};
  EXPECT_ERRNO(sendmsg(b, &m, 0), ENOSYS);
  m.msg_iovlen = 1;
  EXPECT(sendmsg(b, &m, 0) == 2);
  EXPECT(recv(a, buffer, sizeof buffer, 0) == 2 && memcmp(buffer, "ab", 2) == 0);
}

static void poll_edges(void) {
  struct pollfd p[2] = {{-1, POLLIN, 7}, {900, POLLIN, 0}};
  EXPECT(poll(p, 2, 0) == 1 && p[0].revents == 0 && p[1].revents == POLLNVAL);
  EXPECT_ERRNO(poll(p, 1025, 0), EINVAL);
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  EXPECT(poll(NULL, 0, 5) == 0);
  clock_gettime(CLOCK_MONOTONIC, &b);
  EXPECT((b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec) >= 4000000L);

  /* Many idle sockets with a time-out: answers 0 once the time is over. */
  int port = 0;
  struct pollfd many[24];
  for (int i = 0; i < 24; i++) many[i] = (struct pollfd){listening(&port), POLLIN, 0};
  EXPECT(poll(many, 24, 20) == 0);

  /* select looks only below its count. */
  fd_set reading;
  FD_ZERO(&reading);
  FD_SET(many[0].fd, &reading);
  struct timeval zero = {0, 0};
  EXPECT(select(3, &reading, NULL, NULL, &zero) == 0 && !FD_ISSET(many[0].fd, &reading));
  EXPECT_ERRNO(select(1025, NULL, NULL, NULL, &zero), EINVAL);
}

/* A pipe's read end: nothing yet, then the byte poll read ahead comes first
 * to read, then the end with POLLHUP; write ends and files opened for
 * writing are writable at once, what was opened for reading never is. */
static void pipes_in_poll(void) {
  int p[2];
  EXPECT(pipe2(p, O_CLOEXEC) == 0);
  struct pollfd both[2] = {{p[0], POLLIN | POLLOUT, 0}, {p[1], POLLOUT, 0}};
  EXPECT(poll(both, 2, 0) == 1 && both[0].revents == 0 && both[1].revents == POLLOUT);
  EXPECT(write(p[1], "xy", 2) == 2);
  struct pollfd r = {p[0], POLLIN, 0};
  EXPECT(poll(&r, 1, 10000) == 1 && r.revents == POLLIN);
  char buffer[4] = {0};
  EXPECT(read(p[0], buffer, sizeof buffer) >= 1 && buffer[0] == 'x');
  close(p[1]);
  r.revents = 0;
  for (int i = 0; i < 2 && r.revents != (POLLIN | POLLHUP); i++) {
    EXPECT(poll(&r, 1, 10000) == 1);
    if (r.revents == POLLIN) EXPECT(read(p[0], buffer, 1) == 1 && buffer[0] == 'y');
  }
  EXPECT(r.revents == (POLLIN | POLLHUP));
  EXPECT(read(p[0], buffer, sizeof buffer) == 0);
  close(p[0]);

  int w = open("poll-probe.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int ro = open("poll-probe.txt", O_RDONLY);
  struct pollfd files[2] = {{w, POLLOUT, 0}, {ro, POLLIN | POLLOUT, 0}};
  EXPECT(poll(files, 2, 0) == 2 && files[0].revents == POLLOUT && files[1].revents == POLLIN);
  close(w);
  close(ro);
  unlink("poll-probe.txt");
}

static check const g_checks[] = {
    {"pipes_in_poll", pipes_in_poll}, {"creation_errors", creation_errors}, {"loopback_tcp", loopback_tcp},
    {"loopback_udp", loopback_udp},   {"poll_edges", poll_edges},
};
CONFORMANCE_AREA(sockets, g_checks)
