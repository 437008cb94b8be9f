// A request body holds room in the memory budget as it comes, never as its
// head declares, and must keep a pace: bodies that drip hold next to
// nothing, are closed with 408, and take no room from signed-in calls, from
// their own client address or any other.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/Loopback.h"
#include "testing/RawHttp.h"
#include "testing/ServerInstance.h"
#include "testing/SignedSession.h"
#include "testing/Timing.h"

namespace quor::admin::testing {
namespace {

class BodyRoad : public CollabRoad {};

bool SendAll(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string Head(size_t length, std::string_view more = {}) {
  return "POST " + std::string(soap::kCorePath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n" +
         std::string(more) + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A body declared at `length` from 127.0.0.`from`: its head is read and its
// first byte sent, and the rest never comes.
UniqueFd Drip(int port, size_t length, uint8_t from) {
  UniqueFd fd = test::ConnectLoopback(port, 0, from);
  std::string in;
  if (!fd.valid() || !SendAll(fd.get(), Head(length, "Expect: 100-continue\r\n")) ||
      !test::WaitUntil([&] { return in.find("\r\n\r\n") != std::string::npos || !test::ReadSome(fd.get(), in); }) ||
      !in.starts_with("HTTP/1.1 100") || !SendAll(fd.get(), "<"))
    return UniqueFd();
  return fd;
}

TEST_P(BodyRoad, DripsDeclaringMoreThanTheBudgetTakeNoRoomFromSignedInCalls) {
  InstanceOptions options;
  options.serverArgs = {"--read-timeout", "3600"};  // the drips stay for the whole test
  QUOR_START_COLLAB(options);
  // Stored under the machine's budget; read under one of 16 MB, where it
  // takes most of it (a third of the budget, reserved about twice).
  const std::string content(static_cast<size_t>(0.3 * (16 << 20)), 'c');
  ASSERT_TRUE(Call(*alice, "PutVOContent", {{"name", "third"}, {"content", content}}).ok);
  ASSERT_NO_FATAL_FAILURE(RestartWith({{"AllAnswersMemoryMB", 16}}));
  alice = instance_->SignIn(alice_, "alice-pw");
  ASSERT_TRUE(alice);
  const int port = instance_->Port();

  // 20 MiB declared in all: two from the signed-in client's own address
  // (whose share is a quarter of the budget), four from addresses of their own.
  std::vector<UniqueFd> drips;
  for (int i = 0; i < 2; ++i) drips.push_back(Drip(port, 2u << 20, 1));
  for (int i = 0; i < 4; ++i) drips.push_back(Drip(port, 4u << 20, static_cast<uint8_t>(10 + i)));
  for (size_t i = 0; i < drips.size(); ++i) ASSERT_TRUE(drips[i].valid()) << "drip " << i;

  int served = 0;
  for (int i = 0; i < 2; ++i) {
    const CallOutcome got = Call(*alice, "GetVOContent", {{"name", "third"}});
    EXPECT_TRUE(got.ok) << got.fault;
    served += got.ok && got.decoded == "<root>" + content + "</root>";
  }
  // A request past the small ones from the drips' own address.
  const std::string half(512u << 10, 'h');
  const CallOutcome put = Call(*alice, "PutVOContent", {{"name", "half"}, {"content", half}});
  EXPECT_TRUE(put.ok) << put.fault;
  served += put.ok;
  EXPECT_EQ(served, 3);

  // The drips are still being read: neither refused nor closed.
  for (size_t i = 0; i < drips.size(); ++i) {
    std::string in;
    EXPECT_TRUE(test::ReadSome(drips[i].get(), in)) << "drip " << i << " was closed";
    EXPECT_EQ(in, "") << "drip " << i;
  }
}

TEST_P(BodyRoad, ADripIsClosedWith408AndASlowBodyWithinThePaceIsServed) {
  InstanceOptions options;
  // A body allowed a second per MiB declared would be given 514 s.
  options.serverArgs = {"--read-timeout", "2", "--max-body", std::to_string(512u << 20)};
  QUOR_START_COLLAB(options);
  const int port = instance_->Port();

  // A byte every 100 ms: never a pause of the read time-out.
  const UniqueFd drip = test::ConnectLoopback(port);
  ASSERT_TRUE(SendAll(drip.get(), Head(512u << 20)));
  std::string in;
  bool open = true;
  ASSERT_TRUE(test::WaitUntil([&] {
    ::send(drip.get(), " ", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    open = test::ReadSome(drip.get(), in);
    return !open || in.find("\r\n\r\n") != std::string::npos;
  })) << in;
  EXPECT_TRUE(in.starts_with("HTTP/1.1 408")) << in;
  EXPECT_NE(in.find("Connection: close\r\n"), std::string::npos) << in;
  EXPECT_NE(in.find("the body did not come in time"), std::string::npos) << in;
  EXPECT_TRUE(test::WaitUntil([&] { return !test::ReadSome(drip.get(), in); })) << "not closed";

  // A signed-in put whose body takes twice the read time-out, at four
  // times the least pace, is served.
  soap::HttpClient http;
  bench::Session session;
  std::string error;
  ASSERT_TRUE(bench::OpenSession(http, instance_->CoreUrl(), alice->Ticket(), session, error)) << error;
  ASSERT_TRUE(Call(*alice, "PutVOContent", {{"name", "slow"}, {"content", "first"}}).ok);
  const std::string content(16u << 10, 's');
  const std::string body = bench::SignedRequest(session.handler.get(), bench::FrameOf(*alice, "PutVOContent"),
                                                "PutVOContent", {{"name", "slow"}, {"content", content}});
  ASSERT_FALSE(body.empty());
  const UniqueFd slow = test::ConnectLoopback(port);
  ASSERT_TRUE(SendAll(slow.get(), Head(body.size(), "Connection: close\r\n")));
  for (size_t sent = 0; sent < body.size(); sent += 400) {
    ASSERT_TRUE(SendAll(slow.get(), std::string_view(body).substr(sent, 400)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string answer;
  ASSERT_TRUE(test::WaitUntil([&] { return !test::ReadSome(slow.get(), answer); }));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  const CallOutcome got = Call(*alice, "GetVOContent", {{"name", "slow"}});
  EXPECT_TRUE(got.ok && got.decoded == "<root>" + content + "</root>") << got.fault;
}

INSTANTIATE_TEST_SUITE_P(Engines, BodyRoad, ::testing::Values(Database::Sqlite), EngineName);

}  // namespace
}  // namespace quor::admin::testing
