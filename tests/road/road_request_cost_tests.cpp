// What a call costs the server beside its answer: a content read reserves
// about what it holds, a streamed answer that meets a full memory budget
// waits for room rather than being cut off, and one client's refused calls
// cannot flood the event log.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "platform/text/text.h"
#include "testing/Loopback.h"
#include "testing/RawHttp.h"
#include "testing/ServerInstance.h"
#include "testing/SignedSession.h"
#include "testing/Timing.h"

namespace quor::admin::testing {
namespace {

class CostRoad : public CollabRoad {};

bool SendAll(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads on `fd` until `in` holds `what`; false when the connection ended first.
bool ReadUntil(int fd, std::string& in, std::string_view what) {
  return test::WaitUntil([&] { return in.find(what) != std::string::npos || !test::ReadSome(fd, in); }) &&
         in.find(what) != std::string::npos;
}

TEST_P(CostRoad, AContentOfAThirdOfTheBudgetIsReadAlone) {
  QUOR_START_COLLAB(InstanceOptions{});
  // Put while the budget is the machine's; read under one of 16 MB, where
  // reserving six times the content would pass it.
  const std::string content(static_cast<size_t>(0.3 * (16 << 20)), 'c');
  ASSERT_TRUE(Call(*alice, "PutVOContent", {{"name", "third"}, {"content", content}}).ok);
  ASSERT_NO_FATAL_FAILURE(RestartWith({{"AllAnswersMemoryMB", 16}}));
  alice = instance_->SignIn(alice_, "alice-pw");
  ASSERT_TRUE(alice);
  const CallOutcome got = Call(*alice, "GetVOContent", {{"name", "third"}});
  ASSERT_TRUE(got.ok) << got.fault;
  EXPECT_TRUE(got.decoded == "<root>" + content + "</root>") << got.decoded.size();
}

TEST_P(CostRoad, AStreamedQueryThatMeetsAFullBudgetWaitsForRoom) {
  // Rows the SQLite driver reads whole (no WAL): the Query holds them for
  // its whole answer, so each of its pieces needs room in the process.
  st::TempDir data;
  const auto source = SqliteSource(data.Path() / "whole.db", "whole",
                                   "CREATE TABLE many (id INTEGER, t TEXT); WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL "
                                   "SELECT x + 1 FROM n WHERE x < 20000) INSERT INTO many SELECT x, "
                                   "printf(\"%0100d\", x) FROM n;");
  ASSERT_FALSE(source.first.empty());
  InstanceOptions options;
  options.homeFiles = {source};
  options.serviceDwords = {{"AllAnswersMemoryMB", 8}};
  options.serverArgs = {"--read-timeout", "3600"};  // nobody is cut off for reading slowly
  QUOR_START_COLLAB(options);
  const std::string query =
      "<query><get><content>record</content><target><provider>MSDASQL.1</provider><dsn>whole</dsn><catalog>main"
      "</catalog><table>many</table></target></get></query>";

  // One call of the client's own first, whose frame the raw one takes.
  const CallOutcome few = Call(*alice, "Query", {{"sqlstmt", query.substr(0, query.find("</get>")) +
                                                               "<condition>id &lt;= 2</condition></get></query>"}});
  ASSERT_TRUE(few.ok) << few.fault;
  // The Query on a connection with a small window that stops reading once
  // its answer began.
  soap::HttpClient http;
  bench::Session session;
  std::string error;
  ASSERT_TRUE(bench::OpenSession(http, instance_->CoreUrl(), alice->Ticket(), session, error)) << error;
  const std::string body =
      bench::SignedRequest(session.handler.get(), bench::FrameOf(*alice, "Query"), "Query", {{"sqlstmt", query}});
  ASSERT_FALSE(body.empty());
  const UniqueFd answer = test::ConnectLoopback(instance_->Port(), 4096);
  ASSERT_TRUE(answer.valid());
  ASSERT_TRUE(SendAll(answer.get(), test::RequestText("POST", soap::kCorePath, body)));
  std::string in;
  ASSERT_TRUE(ReadUntil(answer.get(), in, "\r\n\r\n"));
  ASSERT_TRUE(in.starts_with("HTTP/1.1 200")) << in;
  ASSERT_TRUE(test::WaitUntil([&] {
    const auto end = test::FindServerEnd(instance_->Port(), answer.get());
    return end && end->sendQueue > 0;
  })) << "the answer never waited on its reader";

  // Bodies small enough to be counted whatever the others hold (with the
  // buffer of their reads), sent but for their last byte: together more
  // than the process may hold. Each from an address of its own, whose share
  // of the budget it stays within.
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 48; ++i) {
    fillers.push_back(test::ConnectLoopback(instance_->Port(), 0, static_cast<uint8_t>(10 + i)));
    ASSERT_TRUE(fillers.back().valid());
    ASSERT_TRUE(SendAll(fillers.back().get(), "POST " + std::string(soap::kCorePath) +
                                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                                                  "Content-Length: 150000\r\nExpect: 100-continue\r\n\r\n"));
    std::string reply;
    ASSERT_TRUE(ReadUntil(fillers.back().get(), reply, "100 Continue")) << reply;
    ASSERT_TRUE(SendAll(fillers.back().get(), std::string(149999, ' ')));
  }
  // The Query's reader takes all that was sent: its next piece finds no room.
  ASSERT_TRUE(test::WaitUntil([&] {
    test::ReadSome(answer.get(), in);
    const auto end = test::FindServerEnd(instance_->Port(), answer.get());
    return end && end->sendQueue == 0;
  }));
  ASSERT_FALSE(in.ends_with("\r\n0\r\n\r\n")) << "the answer ended before the budget was full";
  // A large body waits the budget's whole bounded wait for room, then is
  // refused; the second one's wait began after the Query's own: the Query,
  // waiting longer than the budget's wait, is still not cut off.
  for (int round = 0; round < 2; ++round) {
    const UniqueFd large = test::ConnectLoopback(instance_->Port());
    ASSERT_TRUE(large.valid());
    ASSERT_TRUE(SendAll(large.get(), "POST " + std::string(soap::kCorePath) +
                                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                                         "Content-Length: 1000000\r\n\r\n" + std::string(1000000, ' ')));
    std::string reply;
    ASSERT_TRUE(ReadUntil(large.get(), reply, "\r\n\r\n")) << reply;
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 500")) << reply;
  }
  EXPECT_TRUE(test::ReadSome(answer.get(), in)) << "the waiting answer was cut off";
  EXPECT_FALSE(in.ends_with("\r\n0\r\n\r\n"));

  // Room comes back: the answer goes on to its end.
  fillers.clear();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60) * test::kSanitizerFactor;
  while (!in.ends_with("\r\n0\r\n\r\n") && std::chrono::steady_clock::now() < until)
    if (!test::ReadSome(answer.get(), in)) break;
  EXPECT_TRUE(in.ends_with("\r\n0\r\n\r\n")) << "cut off after " << in.size() << " bytes";
  EXPECT_NE(in.find("</SOAP-ENV:Envelope>"), std::string::npos);
  EXPECT_EQ(instance_->Events().find("was cut off"), std::string::npos) << instance_->Events();
}

TEST_P(CostRoad, OneClientsRefusedCallsWriteABoundedNumberOfLines) {
  QUOR_START_COLLAB(InstanceOptions{});
  const auto refuse = [&] { return Call(*alice, "GetVOContentbyURI", {{"uri", ""}}); };
  const CallOutcome first = refuse();
  ASSERT_FALSE(first.ok);
  const std::string status = text::Format("\t[0x%X]", static_cast<uint32_t>(first.status));
  const auto started = std::chrono::steady_clock::now();
  int calls = 1;
  for (; calls < 200; ++calls) refuse();
  std::string events = instance_->Events();
  // Past the burst, the next line written follows one that says how many
  // were left out: once the last call's line ends the log so, none is left
  // out untold.
  const auto lastLines = [&] {
    const size_t end = events.rfind('\n', events.size() - 2);
    const size_t before = end == std::string::npos ? std::string::npos : events.rfind('\n', end - 1);
    return before == std::string::npos ? std::pair<std::string, std::string>()
                                       : std::pair(events.substr(before + 1, end - before), events.substr(end + 1));
  };
  ASSERT_TRUE(test::WaitUntil([&] {
    const size_t before = events.size();
    refuse();
    ++calls;
    events = instance_->Events();
    const auto [told, last] = lastLines();
    return events.size() > before && told.find("were left out") != std::string::npos &&
           last.find(status) != std::string::npos;
  })) << events;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  size_t written = 0;
  for (size_t at = events.find(status); at != std::string::npos; at = events.find(status, at + 1)) ++written;
  uint64_t leftOut = 0;
  constexpr std::string_view kLeft = " entries of event 4096 from 127.0.0.1 were left out";
  for (size_t at = events.find(kLeft); at != std::string::npos; at = events.find(kLeft, at + 1)) {
    const size_t start = events.rfind('\t', at) + 1;
    leftOut += std::strtoull(events.c_str() + start, nullptr, 10);
  }
  EXPECT_LE(written, eventlog::EventSource::kBurst + eventlog::EventSource::kPerSecond * seconds + 1) << events;
  EXPECT_GT(leftOut, 0u);
  // Every refused call is either written or counted.
  EXPECT_EQ(written + leftOut, static_cast<uint64_t>(calls)) << events;
}

INSTANTIATE_TEST_SUITE_P(Engines, CostRoad, ::testing::Values(Database::Sqlite), EngineName);

}  // namespace
}  // namespace quor::admin::testing
