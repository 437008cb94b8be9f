// Connection slots shared fairly: past an address's share or the cap, the
// oldest connection that waits for a request or for the rest of its head is
// closed for the newcomer; a trusted balancer's PROXY header names the
// client it is counted under, and nobody else may send one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "server/proxy_header.h"
#include "server/listener_options.h"
#include "testing/Loopback.h"
#include "testing/ServerProcess.h"

using namespace quor;
using namespace quor::soap;
using namespace quor::soap::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kBin = QUOR_BIN_DIR;
const fs::path kLib = QUOR_LIB_DIR;
constexpr std::string_view kGet = "GET /quor-bench/fixed HTTP/1.1\r\nHost: x\r\n\r\n";

ServerProcess::Config Config(std::vector<std::string> args) {
  for (const char* a : {"--bench-route", "--read-timeout", "600", "--keep-alive", "600"}) args.push_back(a);
  return {kBin, kLib, {}, std::move(args)};
}

void Send(const UniqueFd& fd, std::string_view s) { (void)!::send(fd.get(), s.data(), s.size(), MSG_NOSIGNAL); }

// The status of one answer (0: none came, the peer closed first).
int Status(const UniqueFd& fd) {
  std::string in;
  for (const auto until = Clock::now() + 60s; Clock::now() < until && in.find("\r\n\r\n") == std::string::npos;)
    if (!test::ReadSome(fd.get(), in)) break;
  return in.starts_with("HTTP/1.1 ") ? std::atoi(in.c_str() + 9) : 0;
}

// Waits until the server closes `fd`; false if it is still open after a minute.
bool ClosedByServer(const UniqueFd& fd) {
  std::string in;
  for (const auto until = Clock::now() + 60s; Clock::now() < until;)
    if (!test::ReadSome(fd.get(), in)) return true;
  return false;
}

bool Open(const UniqueFd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// A kept-alive connection from 127.0.0.`from`, served once (so that the
// server has counted it), then idle. Until the server has seen the others'
// answers go, they are busy and make no room: it is tried again until then.
UniqueFd Idle(int port, uint8_t from, std::string_view header = {}) {
  for (const auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    UniqueFd fd = test::ConnectLoopback(port, 0, from);
    Send(fd, std::string(header) + std::string(kGet));
    if (Status(fd) == 200) return fd;
  }
  ADD_FAILURE() << "never served from 127.0.0." << int{from};
  return UniqueFd();
}

std::string V1(std::string_view client) {
  return "PROXY TCP4 " + std::string(client) + " 127.0.0.1 40000 80\r\n";
}

std::string V2(const uint8_t (&client)[4]) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += '\x21';  // version 2, PROXY
  h += '\x11';  // TCP over IPv4
  h += std::string("\0\x0C", 2);
  h.append(reinterpret_cast<const char*>(client), 4);
  h += std::string("\x7F\0\0\x01\x9C\x40\0\x50", 8);
  return h;
}

TEST(ProxyHeaderTest, ReadsBothVersionsAndRefusesWhatIsNotOne) {
  const std::string v1 = V1("10.1.2.3");
  ProxyHeader h = ParseProxyHeader(v1 + "GET / HTTP/1.1\r\n");
  EXPECT_EQ(h.outcome, ProxyHeader::Outcome::Done);
  EXPECT_EQ(h.length, v1.size());
  EXPECT_EQ(h.source, "10.1.2.3");
  EXPECT_EQ(ParseProxyHeader("PROXY TCP6 2001:db8::1 ::1 1 2\r\n").source, "2001:db8::1");
  h = ParseProxyHeader("PROXY UNKNOWN\r\n");
  EXPECT_EQ(h.outcome, ProxyHeader::Outcome::Done);
  EXPECT_EQ(h.source, "");
  const std::string v2 = V2({192, 168, 7, 9});
  h = ParseProxyHeader(v2 + "tls bytes");
  EXPECT_EQ(h.outcome, ProxyHeader::Outcome::Done);
  EXPECT_EQ(h.length, 28u);
  EXPECT_EQ(h.source, "192.168.7.9");
  // Any prefix is incomplete, never taken for another thing.
  for (const std::string& whole : {v1, v2})
    for (size_t n = 0; n < whole.size(); ++n)
      EXPECT_EQ(ParseProxyHeader(whole.substr(0, n)).outcome, ProxyHeader::Outcome::Incomplete) << n;
  for (const std::string_view bad :
       {std::string_view("GET / HTTP/1.1\r\n"), std::string_view("PROXY TCP4 10.1.2.3 127.0.0.1 1\r\n"),
        std::string_view("PROXY TCP4 10.1.2.300 127.0.0.1 1 2\r\n"), std::string_view("PROXY TCP4 ::1 ::1 1 2\r\n"),
        std::string_view("PROXY TCP4 10.1.2.3 127.0.0.1 1 65536\r\n")})
    EXPECT_EQ(ParseProxyHeader(bad).outcome, ProxyHeader::Outcome::Malformed) << bad;
  EXPECT_EQ(ParseProxyHeader(std::string(108, 'x').insert(0, "PROXY ")).outcome, ProxyHeader::Outcome::Malformed);
  std::string wrongVersion = v2;
  wrongVersion[12] = '\x31';
  EXPECT_EQ(ParseProxyHeader(wrongVersion).outcome, ProxyHeader::Outcome::Malformed);

  const auto net = ProxyNetwork::Parse("10.0.0.0/8");
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->Contains("10.200.1.1"));
  EXPECT_TRUE(net->Contains("::ffff:10.0.0.1"));
  EXPECT_FALSE(net->Contains("11.0.0.1"));
  EXPECT_FALSE(ProxyNetwork::Parse("10.0.0.0/33"));
  EXPECT_FALSE(ProxyNetwork::Parse("balancer"));
}

TEST(ConnectionShareTest, IdleOnesMakeRoomOldestFirstAndAnAddressOnlyAmongItsOwn) {
  ServerProcess server(Config({"--max-connections", "8", "--connections-per-address", "4"}));
  ASSERT_EQ(server.Error(), "");
  const int port = server.Port();
  std::vector<UniqueFd> two, three;
  for (int i = 0; i < 4; ++i) two.push_back(Idle(port, 2));
  // Past its share an address makes room among its own, oldest first.
  two.push_back(Idle(port, 2));
  EXPECT_TRUE(ClosedByServer(two[0]));
  for (size_t i = 1; i < two.size(); ++i) EXPECT_TRUE(Open(two[i])) << i;
  // Idle or silent alike, by age.
  UniqueFd silent = test::ConnectLoopback(port, 0, 3);
  for (int i = 0; i < 3; ++i) three.push_back(Idle(port, 3));
  // The cap is full (4 + 4): a newcomer of another address takes the
  // oldest of all, whoever holds it.
  std::vector<UniqueFd> newcomers;
  for (size_t i = 1; i <= 4; ++i) {
    newcomers.push_back(Idle(port, static_cast<uint8_t>(10 + i)));
    EXPECT_TRUE(ClosedByServer(two[i])) << i;
  }
  newcomers.push_back(Idle(port, 20));
  EXPECT_TRUE(ClosedByServer(silent));
  for (const UniqueFd& fd : three) EXPECT_TRUE(Open(fd));
  EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

TEST(ConnectionShareTest, ATrustedBalancersHeaderNamesTheClientAndNobodyElseMaySendOne) {
  ServerProcess server(
      Config({"--max-connections", "64", "--connections-per-address", "2", "--trusted-proxy", "127.0.0.5/32"}));
  ASSERT_EQ(server.Error(), "");
  const int port = server.Port();
  // Both versions from the balancer; each client counted under its own
  // address, the balancer's not at all.
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(Idle(port, 5, V1("10.3.3." + std::to_string(i))));
  clients.push_back(Idle(port, 5, V2({10, 4, 4, 4})));
  // Past a client's share, its own oldest goes.
  const UniqueFd a = Idle(port, 5, V1("10.2.2.2"));
  const UniqueFd b = Idle(port, 5, V2({10, 2, 2, 2}));
  const UniqueFd c = Idle(port, 5, V1("10.2.2.2"));
  EXPECT_TRUE(ClosedByServer(a));
  EXPECT_TRUE(Open(b));
  for (const UniqueFd& fd : clients) EXPECT_TRUE(Open(fd));

  // From the balancer, a connection without the header is not served.
  UniqueFd bare = test::ConnectLoopback(port, 0, 5);
  Send(bare, kGet);
  EXPECT_EQ(Status(bare), 0);
  // From anyone else, one with it is refused.
  for (const std::string& header : {V1("10.9.9.9"), V2({10, 9, 9, 9})}) {
    UniqueFd other = test::ConnectLoopback(port, 0, 6);
    Send(other, header + std::string(kGet));
    EXPECT_EQ(Status(other), 400);
  }
  EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

}  // namespace
