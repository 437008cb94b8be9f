// Loopback sockets for tests: a connection to a local port, a port held so
// that nothing else takes it, and servers that take connections and never
// say a word, for clients that must give up by their own time-outs.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "platform/base/unique_fd.h"

namespace quor::test {

// A connected socket, or an invalid one when nothing listens. A
// `receiveBuffer` (bytes) is set before the connect, so that the window the
// peer sees stays that small.
// `from` (0: any) picks the client's own address 127.0.0.`from`: the server
// counts some things per client address.
inline UniqueFd ConnectLoopback(int port, int receiveBuffer = 0, uint8_t from = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid() && receiveBuffer > 0 &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
    return UniqueFd();
  if (fd.valid() && from != 0) {
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl((uint32_t{127} << 24) | from);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) return UniqueFd();
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return UniqueFd();
  return fd;
}

// Waits up to 50 ms for bytes on `fd` and appends what came; false once the
// peer closed or the socket failed.
inline bool ReadSome(int fd, std::string& in) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 50) <= 0) return true;
  char buffer[65536];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  in.append(buffer, static_cast<size_t>(n));
  return true;
}

// A socket bound to a free loopback port, and that port (0 when it could
// not be made). With `shareable`, SO_REUSEADDR, so that a service that sets
// it too can later listen on the same port.
inline UniqueFd BindLoopback(int& port, int flags = 0, bool shareable = false) {
  port = 0;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd.valid() || (shareable && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return UniqueFd();
  port = ntohs(address.sin_port);
  return fd;
}

// A loopback port that nothing listens on, kept for the object's life: bound
// and never listened on, so that no other program's bind to port 0 or
// outgoing connection takes it meanwhile. A `shareable` one can be handed to
// a service that sets SO_REUSEADDR and listens on it.
class HeldPort {
 public:
  explicit HeldPort(bool shareable = false) : fd_(BindLoopback(port_, 0, shareable)) {}
  // 0 when the socket could not be made.
  int Port() const { return port_; }

 private:
  int port_ = 0;
  UniqueFd fd_;
};

class SilentListener {
 public:
  SilentListener() : fd_(BindLoopback(port_, SOCK_NONBLOCK)) {
    if (fd_.valid() && ::listen(fd_.get(), 8) != 0) port_ = 0;
  }

  // 0 when the socket could not be made.
  int Port() const { return port_; }

  // Whether a client connected since the last look.
  bool Contacted() const {
    const UniqueFd accepted(::accept(fd_.get(), nullptr, nullptr));
    return accepted.valid();
  }

 private:
  int port_ = 0;
  UniqueFd fd_;
};

// A silent server that keeps the first connection it takes, and sees when
// its client hangs up.
class HoldingListener {
 public:
  HoldingListener() : fd_(BindLoopback(port_, SOCK_NONBLOCK)) {
    if (fd_.valid() && ::listen(fd_.get(), 8) != 0) port_ = 0;
  }
  int Port() const { return port_; }
  // Whether a client has connected (and is kept).
  bool Accepted() {
    if (!held_.valid()) held_ = UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return held_.valid();
  }
  // Whether the kept client has closed its end (what it sent does not count).
  bool HungUp() const {
    pollfd p{held_.get(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  int port_ = 0;
  UniqueFd fd_;
  UniqueFd held_;
};

// The server's end of our loopback connection `client` to `serverPort`, as
// the kernel lists it (/proc/net/tcp): what it still holds unsent or
// unacknowledged, what it received and the server has not read yet, and its
// timer (4 while it probes a window that is shut).
struct ServerEnd {
  long sendQueue = 0;
  int timer = 0;
  long receiveQueue = 0;
};
// The server's ends of every connection to `serverPort`, by the client's port.
inline std::map<int, ServerEnd> ServerEnds(int serverPort) {
  char local[8];
  std::snprintf(local, sizeof local, ":%04X", static_cast<unsigned>(serverPort));
  std::map<int, ServerEnd> ends;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string slot, ours, theirs, state, queues, timer;
      fields >> slot >> ours >> theirs >> state >> queues >> timer;
      if (!ours.ends_with(local) || theirs.size() < 5) continue;
      ends[std::stoi(theirs.substr(theirs.size() - 4), nullptr, 16)] =
          ServerEnd{std::stol(queues.substr(0, queues.find(':')), nullptr, 16),
                    std::stoi(timer.substr(0, timer.find(':')), nullptr, 16),
                    std::stol(queues.substr(queues.find(':') + 1), nullptr, 16)};
    }
  }
  return ends;
}

// The port a connected socket has on this side (0 when it has none).
inline int LocalPort(int fd) {
  sockaddr_in self{};
  socklen_t length = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) return 0;
  return ntohs(self.sin_port);
}

inline std::optional<ServerEnd> FindServerEnd(int serverPort, int client) {
  const int port = LocalPort(client);
  if (port == 0) return std::nullopt;
  const std::map<int, ServerEnd> ends = ServerEnds(serverPort);
  const auto it = ends.find(port);
  if (it == ends.end()) return std::nullopt;
  return it->second;
}

}  // namespace quor::test
