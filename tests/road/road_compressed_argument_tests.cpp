// Arguments a client sends compressed: they unpack within a cap (a ratio,
// and the listener's request body limit), so a small value made to swell is
// refused with a clear fault and changes nothing, while one that packs as
// text does still works.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "auth/mac.h"
#include "testing/ServerInstance.h"
#include "testing/SignedSession.h"

namespace quor::admin::testing {
namespace {

class CompressedArgumentRoad : public CollabRoad {};

// Letters drawn from a few, in no short period: text that packs a few times.
std::string Letters(size_t n) {
  std::string out;
  out.reserve(n);
  for (uint32_t x = 1; out.size() < n;) {
    x = x * 1103515245u + 12345u;
    out += static_cast<char>('a' + (x >> 16) % 16);
  }
  return out;
}

TEST_P(CompressedArgumentRoad, ASwellingArgumentIsRefusedAndTextStillWorks) {
  constexpr size_t kBody = size_t{4} << 20;
  InstanceOptions options;
  options.serverArgs = {"--max-body", std::to_string(kBody)};
  QUOR_START_COLLAB(options);
  ASSERT_TRUE(Call(*alice, "PutVOContent", {{"name", "doc"}, {"content", "old"}}).ok);
  const bench::Frame frame = bench::FrameOf(*alice, "PutVOContent");

  soap::HttpClient http;
  bench::Session raw;
  std::string error;
  ASSERT_TRUE(bench::OpenSession(http, instance_->CoreUrl(), alice->Ticket(), raw, error)) << error;
  const uint32_t kinds[] = {auth::kKindPlain, auth::kKindCompressed};
  const auto put = [&](const std::string& name, const std::string& content) {
    const std::string body = bench::SignedRequest(raw.handler.get(), frame, "PutVOContent",
                                                  {{"name", name}, {"content", content}}, kinds);
    EXPECT_FALSE(body.empty());
    EXPECT_LT(body.size(), kBody);
    const Result<soap::HttpReply> reply = http.Post(instance_->CoreUrl(), body);
    EXPECT_TRUE(reply.ok()) << reply.status().message();
    Result<soap::Answer> answer = reply.ok() ? soap::ParseAnswer(reply->body) : Result<soap::Answer>(reply.status());
    EXPECT_TRUE(answer.ok()) << (reply.ok() ? reply->body.substr(0, 300) : "");
    return answer.ok() ? *answer : soap::Answer{};
  };
  const auto refused = [&](const soap::Answer& answer, std::string_view why) {
    EXPECT_TRUE(answer.isFault);
    EXPECT_EQ(answer.fault.status, E_OUTOFMEMORY) << answer.fault.description;
    EXPECT_NE(answer.fault.description.find(why), std::string::npos) << answer.fault.description;
  };

  // Text packed as a client packs it: stored as sent.
  std::string text;
  for (int i = 0; text.size() < (256u << 10); ++i) text += "line " + std::to_string(i) + " of the document\n";
  const soap::Answer stored = put("doc", text);
  ASSERT_FALSE(stored.isFault) << stored.fault.description;
  EXPECT_EQ(Call(*alice, "GetVOContent", {{"name", "doc"}}).decoded, "<root>" + text + "</root>");

  // A megabyte of one letter packs to about a kilobyte: past the ratio.
  refused(put("doc", std::string(1u << 20, 'A')), "than 256 times its packed size");
  refused(put("fresh", std::string(1u << 20, 'A')), "than 256 times its packed size");
  // Text that packs as text does, but unpacks to more than a request may
  // carry.
  const std::string over = "more than the " + std::to_string(kBody) + " bytes";
  refused(put("doc", Letters(kBody / 2 + 1)), over);

  // Nothing changed, the refusals were logged, and the session goes on.
  EXPECT_EQ(Call(*alice, "GetVOContent", {{"name", "doc"}}).decoded, "<root>" + text + "</root>");
  EXPECT_EQ(Call(*alice, "GetVOURI", {{"vouser", alice_}, {"name", "fresh"}}).decoded, "<root/>");
  EXPECT_NE(instance_->Events().find("256 times its packed size"), std::string::npos) << instance_->Events();
  const soap::Answer after = put("doc", "short");
  EXPECT_FALSE(after.isFault) << after.fault.description;
  EXPECT_EQ(Call(*alice, "GetVOContent", {{"name", "doc"}}).decoded, "<root>short</root>");
}

INSTANTIATE_TEST_SUITE_P(Engines, CompressedArgumentRoad, ::testing::Values(Database::Sqlite), EngineName);

}  // namespace
}  // namespace quor::admin::testing
