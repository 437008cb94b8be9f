// Long Vesk contents over the wire, on SQLite and PostgreSQL: ten megabytes
// with markup, carriage returns and characters of every UTF-8 length come
// back byte for byte, by a new put and by an overwrite; a reader that stops
// reading one holds up nobody's writes; a put and a read of one hold a few
// times its size at most.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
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

class LargeContentRoad : public CollabRoad {
 protected:
  void TearDown() override {
    core::CSqlServerDBConnect db;
    if (instance_ && instance_->IsPostgres() &&
        db.Open("MSDASQL.1", com::Bstr(u""), com::Bstr(u""), com::Bstr(u""), com::Bstr(u""),
                com::Bstr::FromUtf8(instance_->Odbc())).code() == 0) {
      const com::Variant like[] = {com::Variant(com::Bstr::FromUtf8("%" + alice_ + "%"))};
      db.ExecuteNonQuery("DELETE FROM QUORVESK WHERE VOURI LIKE ?", like).Ignore();
    }
    CollabRoad::TearDown();
  }
};

// What the server still holds unsent or unacknowledged on its end of our
// loopback connection `fd` to `serverPort`; -1 when the connection is not
// listed. Once an answer is more than a reader that stopped reading takes,
// this stays above nought.
long ServerSendQueue(int serverPort, int fd) {
  const std::optional<test::ServerEnd> end = test::FindServerEnd(serverPort, fd);
  return end ? end->sendQueue : -1;
}

// Reads a chunked answer on `fd` on to its last chunk: whether it came whole,
// never cut off by the server.
bool ReadsToItsEnd(int fd, std::string& in) {
  constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60) * quor::test::kSanitizerFactor;
  while (!in.ends_with(kLastChunk) && std::chrono::steady_clock::now() < until)
    if (!test::ReadSome(fd, in)) break;
  return in.ends_with(kLastChunk);
}

TEST_P(LargeContentRoad, TenMegabytesComeBackByteForByte) {
  QUOR_START_COLLAB(InstanceOptions{});
  const std::string pieces[] = {std::string(90, 'a'), "<b a=\"1\">&amp;</b>", "\r\n\t", "\xC3\xA9\xC3\xBC",
                                "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80", "]]>'\""};
  for (const char tag : {'1', '2'}) {  // a new object, then an overwrite
    std::string content, expected = "<root>";
    for (size_t i = 0; content.size() < (10u << 20); ++i) content += pieces[i % std::size(pieces)] + tag;
    for (const char c : content) expected += c == '\r' ? "&#xD;" : XmlText(std::string_view(&c, 1));
    expected += "</root>";
    const CallOutcome put = Call(*alice, "PutVOContent", {{"name", "big"}, {"content", content}});
    ASSERT_TRUE(put.ok) << put.fault;
    EXPECT_EQ(put.decoded, kResultOk);
    const CallOutcome got = Call(*alice, "GetVOContent", {{"name", "big"}});
    ASSERT_TRUE(got.ok) << got.fault;
    EXPECT_TRUE(got.decoded == expected)
        << "differs from byte "
        << std::mismatch(got.decoded.begin(), got.decoded.end(), expected.begin(), expected.end()).first -
               got.decoded.begin();
  }
}

TEST_P(LargeContentRoad, AReaderThatStopsReadingHoldsUpNoWriter) {
  // The stalled reader is not cut off while the writes run, however slow
  // the machine: a write that waited for it would then wait for good.
  InstanceOptions options;
  options.serverArgs = {"--read-timeout", "3600"};
  QUOR_START_COLLAB(options);
  // Far more than the pieces in flight and the sockets' buffers hold.
  ASSERT_TRUE(Call(*alice, "PutVOContent", {{"name", "big"}, {"content", std::string(12u << 20, 'x')}}).ok);
  ASSERT_TRUE(Call(*alice, "GetVOContent", {{"name", "none"}}).ok);

  // alice's read of it, signed by a session of its own, on a connection
  // with a small window that reads no further than the first bytes.
  soap::HttpClient http;
  bench::Session raw;
  std::string error;
  ASSERT_TRUE(bench::OpenSession(http, instance_->CoreUrl(), alice->Ticket(), raw, error)) << error;
  const std::string body = bench::SignedRequest(raw.handler.get(), bench::FrameOf(*alice, "GetVOContent"),
                                                "GetVOContent", {{"name", "big"}});
  ASSERT_FALSE(body.empty());
  const UniqueFd fd = test::ConnectLoopback(instance_->Port(), 4096);
  ASSERT_TRUE(fd.valid());
  const std::string request = test::RequestText("POST", soap::kCorePath, body);
  ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string in;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       in.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until;)
    ASSERT_TRUE(test::ReadSome(fd.get(), in));
  ASSERT_TRUE(in.starts_with("HTTP/1.1 200")) << in.substr(0, 300);
  ASSERT_NE(in.find("Transfer-Encoding: chunked"), std::string::npos) << in.substr(0, 300);
  // The answer fills what it may and waits.
  ASSERT_TRUE(quor::test::WaitUntil([&] { return ServerSendQueue(instance_->Port(), fd.get()) > 0; }))
      << "the answer never waited on the reader";

  // Meanwhile the other users' and alice's own writes go through, while the
  // stalled answer still waits: it comes whole once read.
  for (CVeltService* writer : {bob.get(), alice.get()}) {
    const CallOutcome put = Call(*writer, "PutVOContent", {{"name", "small"}, {"content", "written"}});
    EXPECT_TRUE(put.ok) << "a write waited for the stalled reader: " << put.fault;
  }
  EXPECT_GT(ServerSendQueue(instance_->Port(), fd.get()), 0) << "the stalled answer ended before the writes";
  EXPECT_TRUE(ReadsToItsEnd(fd.get(), in)) << "the stalled answer was cut off after " << in.size() << " bytes";
  EXPECT_GT(in.size(), size_t{12} << 20);
}

// A number of the server's /proc status (its sizes in KiB, its threads), and
// its peak size set back to now.
long StatusKiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  return -1;
}
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

TEST_P(LargeContentRoad, APutAndAReadHoldAFewTimesTheContent) {
  // Under the address sanitizer freed memory would stay held for a while:
  // the server gives it back at once, so its peak is what it holds.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string before = sanitizer ? sanitizer : "";
  ::setenv("ASAN_OPTIONS", (before + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
  QUOR_START_COLLAB(InstanceOptions{});
  if (sanitizer) ::setenv("ASAN_OPTIONS", before.c_str(), 1);
  else ::unsetenv("ASAN_OPTIONS");
  const pid_t pid = instance_->Pid();
  // Within the request's limit (16 MiB) once escaped.
  constexpr long kContentKiB = 12 << 10;
  const std::string piece = std::string(100, 'a') + " caf\xC3\xA9 <b>&</b>";
  std::string content;
  while (content.size() + piece.size() <= size_t{kContentKiB} << 10) content += piece;
  content.resize(size_t{kContentKiB} << 10, 'z');
  // A few times the goals (2.5 for the put, 2 or the driver's floor for a
  // read): the copies a whole answer or a wide read made are past it.
  constexpr double kLimit = 6;
  ASSERT_TRUE(Call(*alice, "PutVOContent", {{"name", "warm"}, {"content", "warm"}}).ok);
  const long threads = StatusKiB(pid, "Threads");
  ResetPeak(pid);
  long idle = StatusKiB(pid, "VmRSS");
  const CallOutcome stored = Call(*alice, "PutVOContent", {{"name", "big"}, {"content", content}});
  ASSERT_TRUE(stored.ok) << stored.fault;
  const double put = static_cast<double>(StatusKiB(pid, "VmHWM") - idle) / kContentKiB;
  EXPECT_LT(put, kLimit) << "the put held " << put << " times the content";
  // The put's thread stood aside from the workers and ends with its work,
  // giving back what it held: the read is measured from there.
  ASSERT_TRUE(quor::test::WaitUntil([&] { return StatusKiB(pid, "Threads") <= threads; }))
      << StatusKiB(pid, "Threads") << " threads, " << threads << " before the put";
  ResetPeak(pid);
  idle = StatusKiB(pid, "VmRSS");
  const CallOutcome got = Call(*alice, "GetVOContent", {{"name", "big"}});
  ASSERT_TRUE(got.ok) << got.fault;
  const double read = static_cast<double>(StatusKiB(pid, "VmHWM") - idle) / kContentKiB;
  EXPECT_LT(read, kLimit) << "the read held " << read << " times the content";
  EXPECT_EQ(got.decoded.size(), XmlText(content).size() + 13);
}

TEST_P(LargeContentRoad, SlowReadersOfLargeAnswersHoldUpNoSmallCall) {
  // Two workers and three times as many readers that stop reading: each
  // large answer stands aside from the workers, so small calls still find one.
  // The readers are not cut off meanwhile, however slow the machine: a small
  // call that waited for them would wait for good.
  InstanceOptions options;
  options.serverArgs = {"--threads", "2", "--read-timeout", "3600"};
  QUOR_START_COLLAB(options);
  ASSERT_TRUE(Call(*alice, "PutVOContent", {{"name", "big"}, {"content", std::string(4u << 20, 'y')}}).ok);
  ASSERT_TRUE(Call(*alice, "GetVOContent", {{"name", "none"}}).ok);
  const bench::Frame frame = bench::FrameOf(*alice, "GetVOContent");
  soap::HttpClient http;
  std::vector<bench::Session> sessions(6);
  for (bench::Session& session : sessions) {
    std::string error;
    ASSERT_TRUE(bench::OpenSession(http, instance_->CoreUrl(), alice->Ticket(), session, error)) << error;
  }
  std::vector<UniqueFd> stalled;
  for (bench::Session& session : sessions) {
    const std::string body = bench::SignedRequest(session.handler.get(), frame, "GetVOContent", {{"name", "big"}});
    ASSERT_FALSE(body.empty());
    stalled.push_back(test::ConnectLoopback(instance_->Port(), 4096));
    ASSERT_TRUE(stalled.back().valid());
    const std::string request = test::RequestText("POST", soap::kCorePath, body);
    ASSERT_EQ(::send(stalled.back().get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  // Every answer began, filled what it may and waits.
  std::vector<std::string> answers(stalled.size());
  for (size_t i = 0; i < stalled.size(); ++i) {
    std::string& in = answers[i];
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         in.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until;)
      ASSERT_TRUE(test::ReadSome(stalled[i].get(), in));
    ASSERT_TRUE(in.starts_with("HTTP/1.1 200")) << in.substr(0, 1000);
    ASSERT_NE(in.find("Transfer-Encoding: chunked"), std::string::npos) << in.substr(0, 300);
  }
  ASSERT_TRUE(quor::test::WaitUntil([&] {
    return std::all_of(stalled.begin(), stalled.end(),
                       [&](const UniqueFd& fd) { return ServerSendQueue(instance_->Port(), fd.get()) > 0; });
  })) << "not every answer waited on its reader";

  // The small calls are answered while every stalled answer still waits:
  // each comes whole once read.
  for (int round = 0; round < 5; ++round) {
    const CallOutcome count = Call(*bob, "GetLogCount");
    EXPECT_TRUE(count.ok) << "a small call waited behind the stalled readers: " << count.fault;
  }
  for (size_t i = 0; i < stalled.size(); ++i) {
    EXPECT_GT(ServerSendQueue(instance_->Port(), stalled[i].get()), 0) << "answer " << i << " ended before the calls";
    EXPECT_TRUE(ReadsToItsEnd(stalled[i].get(), answers[i])) << "answer " << i << " was cut off";
    EXPECT_GT(answers[i].size(), size_t{4} << 20);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, LargeContentRoad, ::testing::Values(Database::Sqlite, Database::Postgres),
                         EngineName);

}  // namespace
}  // namespace quor::admin::testing
