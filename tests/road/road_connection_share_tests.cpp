// What strangers hold of the server's connections and of its budget for
// requests being read: connections that send nothing keep no sign-in out,
// from one address or from many, and strangers' large bodies never make a
// signed-in user's upload fail.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/Loopback.h"
#include "testing/ServerInstance.h"
#include "testing/Timing.h"

namespace quor::admin::testing {
namespace {

class ShareRoad : public CollabRoad {};

bool SendAll(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// How many of `fds` the server has closed, once that many are or a minute passed.
size_t ClosedOf(const std::vector<UniqueFd>& fds, size_t want) {
  std::vector<bool> closed(fds.size());
  size_t n = 0;
  test::WaitUntil([&] {
    for (size_t i = 0; i < fds.size(); ++i) {
      std::string in;
      if (!closed[i] && !test::ReadSome(fds[i].get(), in)) closed[i] = true, ++n;
    }
    return n >= want;
  });
  return n;
}

TEST_P(ShareRoad, SilentConnectionsFromOneAddressOrManyKeepNoSignInOut) {
  rlimit r{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
  r.rlim_cur = std::max<rlim_t>(r.rlim_cur, std::min<rlim_t>(4096, r.rlim_max));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
  if (r.rlim_cur < 2048) GTEST_SKIP() << "the descriptor limit is " << r.rlim_cur;
  InstanceOptions options;
  // The silent ones are never timed out here: what closes them is the room
  // others need.
  options.serverArgs = {"--max-connections", "64", "--read-timeout", "3600"};
  QUOR_START_COLLAB(options);
  const int port = instance_->Port();
  int signedIn = 0;
  for (const int addresses : {1, 64}) {
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 300; ++i) {
      silent.push_back(test::ConnectLoopback(port, 0, static_cast<uint8_t>(10 + i % addresses)));
      ASSERT_TRUE(silent.back().valid()) << i;
    }
    // One address holds at most half the slots: the rest of its own went.
    if (addresses == 1) {
      EXPECT_GE(ClosedOf(silent, 300 - 32), 300u - 32);
    }
    for (int i = 0; i < 8; ++i) {
      auto fresh = instance_->SignIn(bob_, "bob-pw");
      if (fresh && Call(*fresh, "GetLogCount").ok) ++signedIn;
      if (fresh) fresh->EndSession();
    }
  }
  EXPECT_EQ(signedIn, 16);
  // The users signed in before keep being answered.
  EXPECT_TRUE(Call(*alice, "GetLogCount").ok);
}

// A body declared at `length` from 127.0.0.`from` of which half came: the
// rest never does.
UniqueFd HalfSent(int port, size_t length, uint8_t from) {
  UniqueFd fd = test::ConnectLoopback(port, 0, from);
  const std::string head = "POST " + std::string(soap::kCorePath) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nExpect: 100-continue\r\n"
                           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  std::string in;
  if (!fd.valid() || !SendAll(fd.get(), head) ||
      !test::WaitUntil([&] { return in.find("\r\n\r\n") != std::string::npos || !test::ReadSome(fd.get(), in); }) ||
      !in.starts_with("HTTP/1.1 100"))
    return UniqueFd();
  // What the server takes of the half: it may refuse some for room.
  const std::string half(length / 2, ' ');
  for (size_t sent = 0; sent < half.size();) {
    const ssize_t n = ::send(fd.get(), half.data() + sent, half.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return fd;
}

TEST_P(ShareRoad, StrangersBodiesNeverFailASignedInUpload) {
  InstanceOptions options;
  options.serverArgs = {"--read-timeout", "3600"};
  options.serviceDwords = {{"AllAnswersMemoryMB", 48}};
  QUOR_START_COLLAB(options);
  const int port = instance_->Port();
  ASSERT_TRUE(Call(*alice, "GetLogCount").ok);  // the budget is read at the first call
  // 24 bodies of 12 MB from 8 addresses, each stopped half-way: together
  // far past the budget.
  std::vector<UniqueFd> strangers;
  for (int i = 0; i < 24; ++i) strangers.push_back(HalfSent(port, 12u << 20, static_cast<uint8_t>(20 + i % 8)));
  const std::string content(4u << 20, 'u');
  int answered = 0;
  for (int i = 0; i < 6; ++i) {
    const CallOutcome put =
        Call(*alice, "PutVOContent", {{"name", "upload" + std::to_string(i)}, {"content", content}});
    EXPECT_TRUE(put.ok) << put.fault;
    answered += put.ok;
  }
  EXPECT_EQ(answered, 6);
}

TEST_P(ShareRoad, UnfinishedLongHeadsHoldAtMostTheirShareAndShortOnesPass) {
  InstanceOptions options;
  options.serverArgs = {"--read-timeout", "3600"};
  options.serviceDwords = {{"AllAnswersMemoryMB", 16}};  // heads: 1 MB past their first 8 KiB each
  QUOR_START_COLLAB(options);
  const int port = instance_->Port();
  ASSERT_TRUE(Call(*alice, "GetLogCount").ok);
  // 40 heads of 60 KiB that never end: about 1 MB holds some 20 of them.
  const std::string head = "POST " + std::string(soap::kCorePath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " +
                           std::string(60u << 10, 'p');
  std::vector<UniqueFd> heads;
  for (int i = 0; i < 40; ++i) {
    heads.push_back(test::ConnectLoopback(port, 0, static_cast<uint8_t>(30 + i % 4)));
    ASSERT_TRUE(SendAll(heads.back().get(), head)) << i;
  }
  size_t refused = 0;
  test::WaitUntil([&] {
    for (UniqueFd& fd : heads) {
      std::string in;
      if (fd.valid() && (!test::ReadSome(fd.get(), in) || !in.empty())) {
        refused += in.starts_with("HTTP/1.1 503") && in.find("room for the request's head") != std::string::npos;
        fd.Reset();
      }
    }
    return refused >= 10;
  });
  EXPECT_GE(refused, 10u);
  EXPECT_LT(refused, 40u);
  // Short heads take no part of that room.
  auto fresh = instance_->SignIn(bob_, "bob-pw");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(Call(*fresh, "GetLogCount").ok);
  fresh->EndSession();
}

INSTANTIATE_TEST_SUITE_P(Engines, ShareRoad, ::testing::Values(Database::Sqlite), EngineName);

}  // namespace
}  // namespace quor::admin::testing
