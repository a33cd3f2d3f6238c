// The floor of a program at rest on a 10 Hz feed: connect to the simulator,
// wake on epoll once per sentence, throw the bytes away. What any reader of
// the feed pays at the least; the rest bench compares the bridge with it.
//   usage: floor_reader HOST PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor_reader HOST PORT\n");
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[2])));
  if (fd < 0 || inet_pton(AF_INET, argv[1], &to.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::perror("floor_reader: connect");
    return 1;
  }
  const int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  char buf[4096];
  for (;;) {
    epoll_event got{};
    if (epoll_wait(ep, &got, 1, -1) < 1) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return 0;
  }
}
