// What a request sends before anyone is known: an envelope past a bound is
// refused with HTTP 400 and an event naming the bound, one that is merely
// odd gets its fault (naming what it sent by a short prefix), and the server
// answers ordinary calls afterwards; the requests of one client address
// being read hold at most their share.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <utility>

#include "platform/text/text.h"
#include "testing/RawHttp.h"
#include "testing/ServerInstance.h"
#include "testing/Timing.h"

namespace quor::admin::testing {
namespace {

constexpr std::string_view kPath = "/QuorService/QuorServiceCore.sod";

std::string Envelope(std::string_view inner) {
  return "<?xml version='1.0'?><SOAP-ENV:Envelope xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/'>"
         "<SOAP-ENV:Body>" +
         std::string(inner) + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string Times(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A request whose body stops half-way (its head asks for 100 Continue, so
// the server reads the body as it comes), finished on demand.
class HalfSentRequest {
 public:
  void Start(int port, std::string body) {
    body_ = std::move(body);
    text_ = quor::test::RequestText("POST", kPath, body_, "Connection: close\r\nExpect: 100-continue\r\n");
    head_ = text_.find("\r\n\r\n") + 4;
    fd_ = quor::test::ConnectLoopback(port);
    ASSERT_TRUE(fd_.valid());
    ASSERT_NO_FATAL_FAILURE(Send(0, head_));
    std::string in;
    while (in.find("\r\n\r\n") == std::string::npos && quor::test::ReadSome(fd_.get(), in)) {
    }
    ASSERT_TRUE(in.starts_with("HTTP/1.1 100")) << in;
    ASSERT_NO_FATAL_FAILURE(Send(head_, head_ + body_.size() / 2));
  }
  // Sends the rest; the whole answer.
  std::string Finish() {
    Send(head_ + body_.size() / 2, text_.size());
    std::string in;
    while (quor::test::ReadSome(fd_.get(), in)) {
    }
    return in;
  }

 private:
  void Send(size_t from, size_t to) {
    for (size_t sent = from; sent < to;) {
      const ssize_t n = ::send(fd_.get(), text_.data() + sent, to - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      sent += static_cast<size_t>(n);
    }
  }
  std::string body_, text_;
  size_t head_ = 0;
  UniqueFd fd_;
};

class EnvelopeLimitsRoad : public RoadTest {
 protected:
  // An ordinary call, signed in, still answered.
  void ExpectOrdinaryCall() {
    auto client = instance_->SignIn("administrator", "pw");
    ASSERT_TRUE(client);
    const CallOutcome count = Call(*client, "GetLogCount");
    EXPECT_TRUE(count.ok) << count.fault;
  }
};

TEST_F(EnvelopeLimitsRoad, HostileShapesAreRefusedBeforeAnyCall) {
  QUOR_START_INSTANCE(InstanceOptions{});
  const int port = instance_->Port();
  ASSERT_NO_FATAL_FAILURE(ExpectOrdinaryCall());

  std::string attributes = "<GetLogCount><p";
  for (int i = 0; i < 200; ++i) attributes += " a" + std::to_string(i) + "='1'";
  attributes += "/></GetLogCount>";
  std::string namespaces = "<E:Envelope xmlns:E='http://schemas.xmlsoap.org/soap/envelope/'><E:Header>";
  for (int i = 0; i < 200; ++i) namespaces += "<h xmlns:n" + std::to_string(i) + "='urn:x'/>";
  namespaces += "</E:Header><E:Body><GetLogCount/></E:Body></E:Envelope>";
  const struct {
    std::string body;
    std::string_view bound;
  } refused[] = {
      {Envelope("<GetLogCount>" + Times("<a/>", 100000) + "</GetLogCount>"), "method element holds more than"},
      {namespaces, "declares more than 64 namespaces"},
      {Envelope(attributes), "more than 32 attributes"},
      {Envelope("<GetLogCount><p>" + Times("<n>", 1000) + Times("</n>", 1000) + "</p></GetLogCount>"),
       "nested deeper than 32"},
      {"<E:Envelope xmlns:E='http://schemas.xmlsoap.org/soap/envelope/'><E:Header>" + Times("<h/>", 100000) +
           "</E:Header><E:Body><GetLogCount/></E:Body></E:Envelope>",
       "Header holds more than 256"},
      {Envelope("<GetLogCount><" + Times("n", 70000) + "/></GetLogCount>"), "A tag is longer than 65536 bytes"},
  };
  for (const auto& c : refused) {
    const quor::test::RawAnswer a = quor::test::RawRequest(port, "POST", kPath, c.body);
    EXPECT_EQ(a.status, 400) << c.bound;
    EXPECT_NE(a.body.find(c.bound), std::string::npos) << a.body;
    EXPECT_NE(instance_->Events().find(c.bound), std::string::npos) << c.bound;
  }
  // Many character references in an element the method does not take: its
  // ordinary fault, the value never held.
  const quor::test::RawAnswer odd = quor::test::RawRequest(
      port, "POST", kPath, Envelope("<GetLogCount><x>" + Times("&#65;", 200000) + "</x></GetLogCount>"));
  EXPECT_EQ(odd.status, 500);
  EXPECT_NE(odd.body.find("has no parameter"), std::string::npos) << odd.body.substr(0, 400);
  // A long name the method does not take: its fault, naming a short prefix.
  const quor::test::RawAnswer named = quor::test::RawRequest(
      port, "POST", kPath, Envelope("<GetLogCount><" + Times("n", 60000) + "/></GetLogCount>"));
  EXPECT_EQ(named.status, 500);
  EXPECT_NE(named.body.find("has no parameter \"nnnn"), std::string::npos) << named.body.substr(0, 400);
  EXPECT_LT(named.body.size(), 4096u);
  ExpectOrdinaryCall();
}

TEST_F(EnvelopeLimitsRoad, OneAddressHoldsAtMostItsShareOfRequestsBeingRead) {
  InstanceOptions options;
  options.serviceDwords = {{"AllAnswersMemoryMB", 8}};  // a share of 2 MB
  QUOR_START_INSTANCE(options);
  const int port = instance_->Port();
  // The core reads its budget when it first runs.
  ASSERT_NO_FATAL_FAILURE(ExpectOrdinaryCall());
  // A request of 1.5 MB whose body stops half-way: alone, it takes its room
  // (once its head is read, before the server asks for the body).
  HalfSentRequest slow;
  ASSERT_NO_FATAL_FAILURE(slow.Start(port, Envelope("<GetLogCount>" + Times("<!-- -->", 196608) + "</GetLogCount>")));
  // A second one from the same address passes the share while the first is
  // read: refused as a body over the budget is (never the first, which came
  // before it, whichever grows first).
  quor::test::RawAnswer second;
  const std::string other = Envelope("<GetLogCount>" + Times("<!-- -->", 65536) + "</GetLogCount>");
  EXPECT_TRUE(quor::test::WaitUntil([&] {
    second = quor::test::RawRequest(port, "POST", kPath, other);
    return second.body.find("one client address") != std::string::npos;
  })) << second.body.substr(0, 400);
  EXPECT_EQ(second.status, 500);
  EXPECT_NE(second.body.find("0x8007000E"), std::string::npos);
  EXPECT_NE(instance_->Events().find("one client address"), std::string::npos);
  // The first goes on to its ordinary answer.
  const std::string first = slow.Finish();
  EXPECT_NE(first.find("0x81000078"), std::string::npos) << first.substr(0, 400);
  ExpectOrdinaryCall();
}

// A body whose reading holds more than the body again (UTF-16 of CJK text:
// its UTF-8 copy and values, twice the body) draws that on its address's
// share once it has come; a UTF-8 body draws twice its text and its read's
// buffer (at most half the body) while it comes.
TEST_F(EnvelopeLimitsRoad, AUtf16BodyDrawsWhatReadingItHoldsOnTheShare) {
  InstanceOptions options;
  options.serviceDwords = {{"AllAnswersMemoryMB", 3}};  // a share of 768 KiB
  QUOR_START_INSTANCE(options);
  const int port = instance_->Port();
  ASSERT_NO_FATAL_FAILURE(ExpectOrdinaryCall());
  // A body that stops half-way keeps the address's requests from being
  // lone ones (a lone one is bounded by the budget alone); it holds a few
  // kilobytes of the share.
  HalfSentRequest slow;
  ASSERT_NO_FATAL_FAILURE(slow.Start(port, Envelope("<GetLogCount>" + Times("<!-- -->", 250) + "</GetLogCount>")));
  const auto call = [](std::string_view user) {
    return Envelope("<GetLogCount><user>" + std::string(user) + "</user></GetLogCount>");
  };
  // 306 KB in UTF-16: at most 765 KB drawn while it comes, 918 KB once read.
  const auto wide = text::FromUtf8(call(Times("\xE6\x97\xA5", 153000)), "UTF-16LE");
  ASSERT_TRUE(wide.ok());
  const std::string utf16 = "\xFF\xFE" + *wide;
  // 270 KB in UTF-8: at most 675 KB drawn.
  const std::string utf8 = call(std::string(270000, 'a'));
  quor::test::RawAnswer refused;
  EXPECT_TRUE(quor::test::WaitUntil([&] {
    refused = quor::test::RawRequest(port, "POST", kPath, utf16);
    return refused.body.find("one client address") != std::string::npos;
  })) << refused.body.substr(0, 400);
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("0x8007000E"), std::string::npos);
  const quor::test::RawAnswer taken = quor::test::RawRequest(port, "POST", kPath, utf8);
  EXPECT_EQ(taken.status, 500);
  EXPECT_EQ(taken.body.find("one client address"), std::string::npos) << taken.body.substr(0, 400);
  const std::string first = slow.Finish();
  EXPECT_NE(first.find("SOAP-ENV:Envelope"), std::string::npos) << first.substr(0, 400);
}

}  // namespace
}  // namespace quor::admin::testing
