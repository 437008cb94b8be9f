// Large calls waiting for room in the memory budget wait off the workers:
// with two workers and more large calls waiting than that, small calls and
// sign-ins are answered while they wait.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testing/Loopback.h"
#include "testing/RawHttp.h"
#include "testing/ServerInstance.h"
#include "testing/SignedSession.h"
#include "testing/Timing.h"

namespace quor::admin::testing {
namespace {

class WaitRoad : public CollabRoad {};

long Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::atol(line.c_str() + 8);
  return -1;
}

// Reads on `fd` until the server closes it (each request asks it to).
std::string ReadAnswer(int fd) {
  std::string in;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60) * quor::test::kSanitizerFactor;
  while (test::ReadSome(fd, in) && std::chrono::steady_clock::now() < until) {
  }
  return in;
}

TEST_P(WaitRoad, SmallCallsAreAnsweredWhileLargeCallsWaitForRoom) {
  InstanceOptions options;
  options.serverArgs = {"--threads", "2", "--read-timeout", "3600"};
  options.serviceDwords = {{"AllAnswersMemoryMB", 16}};
  QUOR_START_COLLAB(options);
  const pid_t pid = instance_->Pid();
  const long before = Threads(pid);
  ASSERT_TRUE(Call(*alice, "PutVOContent", {{"name", "big"}, {"content", std::string(1u << 20, 'y')}}).ok);
  ASSERT_TRUE(Call(*alice, "GetVOContent", {{"name", "none"}}).ok);  // the frame of the raw requests
  // The put stood aside; its thread ends after a while as a spare.
  ASSERT_TRUE(quor::test::WaitUntil([&] { return Threads(pid) <= before; }));

  const bench::Frame frame = bench::FrameOf(*alice, "GetVOContent");
  soap::HttpClient http;
  const auto send = [&](int window) {
    bench::Session session;
    std::string error;
    EXPECT_TRUE(bench::OpenSession(http, instance_->CoreUrl(), alice->Ticket(), session, error)) << error;
    UniqueFd fd = test::ConnectLoopback(instance_->Port(), window);
    const std::string request = test::RequestText(
        "POST", soap::kCorePath, bench::SignedRequest(session.handler.get(), frame, "GetVOContent", {{"name", "big"}}),
        "Connection: close\r\n");
    EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    return fd;
  };
  // An upload that stops a byte short of its end holds the room of what
  // came: no room is left for a read of the content, which asks more than
  // its size until the driver tells the length.
  const UniqueFd upload = test::ConnectLoopback(instance_->Port());
  constexpr size_t kUpload = 14u << 20;
  const std::string head = "POST " + std::string(soap::kCorePath) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                           std::to_string(kUpload) + "\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_EQ(::send(upload.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string went;
  while (went.find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(test::ReadSome(upload.get(), went));
  ASSERT_TRUE(went.starts_with("HTTP/1.1 100")) << went;
  const std::string most(kUpload - 1, ' ');
  for (size_t sent = 0; sent < most.size();) {
    const ssize_t n = ::send(upload.get(), most.data() + sent, most.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  // Twice as many large calls as workers then ask for room that nobody
  // gives back. Each stands aside before it waits: a new thread takes its
  // worker's place, and stays a worker however the wait ends. A call that
  // waited on its worker would leave none.
  // (Thread ids wrap at the system's pid_max: a new one is one not seen
  // before, not a larger one.)
  const std::vector<long> earlier = st::ThreadIds(pid);
  const auto born = [&] {
    const std::vector<long> now = st::ThreadIds(pid);
    return std::count_if(now.begin(), now.end(),
                         [&](long id) { return std::find(earlier.begin(), earlier.end(), id) == earlier.end(); });
  };
  std::vector<UniqueFd> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(send(1 << 20));
  ASSERT_TRUE(quor::test::WaitUntil([&] { return born() >= 4; })) << born() << " threads born since the large calls";

  // Small calls and a sign-in are answered with the workers left to them.
  for (int i = 0; i < 2; ++i) {
    const CallOutcome count = Call(*bob, "GetLogCount");
    EXPECT_TRUE(count.ok) << count.fault;
  }
  const std::unique_ptr<CVeltService> again = instance_->SignIn(bob_, "bob-pw");
  ASSERT_TRUE(again);
  again->EndSession();

  // Room given back: each waiting call got it, or was refused over the budget.
  ::shutdown(upload.get(), SHUT_RDWR);
  for (size_t i = 0; i < waiting.size(); ++i) {
    const std::string answer = ReadAnswer(waiting[i].get());
    const bool whole = answer.starts_with("HTTP/1.1 200") && answer.size() > (size_t{1} << 20);
    const bool refused = answer.starts_with("HTTP/1.1 500") && answer.find("AllAnswersMemoryMB") != std::string::npos;
    EXPECT_TRUE(whole || refused) << "large call " << i << ": " << answer.substr(0, 600);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, WaitRoad, ::testing::Values(Database::Sqlite), EngineName);

}  // namespace
}  // namespace quor::admin::testing
