// A burst of sign-ins over real HTTP against quor-server: the password checks
// beyond what the password threads may hold waiting are refused at once with
// the server's busy fault, the others sign in, nothing fails otherwise, and a
// signed-in client's calls through the burst are all answered. A refused
// OpenSession writes one event line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/directory/accounts.h"
#include "platform/soap/envelope.h"
#include "platform/soap/http_client.h"
#include "platform/text/text.h"
#include "testing/ServerInstance.h"
#include "testing/Timing.h"

namespace quor::admin::testing {
namespace {

constexpr HRESULT kBusy = static_cast<HRESULT>(0x8001010Au);

class SignInBurstRoad : public RoadTest {};

// One CreateTicket: its fault's status (S_OK for a ticket), its text.
std::pair<HRESULT, std::string> CreateTicket(const std::string& url, std::string_view user, std::string_view password) {
  const soap::NamedValue params[] = {{"authority", com::Bstr(u"")},
                                     {"realm", com::Bstr(u"")},
                                     {"principal", com::Bstr::FromUtf8(user)},
                                     {"credential", com::Bstr::FromUtf8(password)}};
  soap::HttpClient http;
  http.SetTimeout(std::chrono::seconds(120) * test::kSanitizerFactor);
  const Result<soap::HttpReply> reply = http.Post(url, soap::WriteRequest("CreateTicket", params));
  if (!reply.ok()) return {reply.status().code(), "no answer: " + reply.status().message()};
  const Result<soap::Answer> answer = soap::ParseAnswer(reply->body);
  if (!answer.ok()) return {answer.status().code(), "unreadable answer: " + reply->body.substr(0, 300)};
  if (!answer->isFault) return {S_OK, {}};
  return {answer->fault.status, answer->fault.description};
}

TEST_F(SignInBurstRoad, PastTheBoundSignInsAreRefusedBusyAndSignedInCallsAnswer) {
  InstanceOptions options;
  options.accounts = {{"administrator", "pw"}, {"watcher", "watch-pw"}};
  QUOR_START_INSTANCE(options);
  auto watcher = instance_->SignIn("watcher", "watch-pw");
  ASSERT_TRUE(watcher);
  // The administrator's password at the store's default cost, so that the
  // checks outlast the burst's arrival; the server reads the store anew.
  ASSERT_TRUE(dir::UpdateAccountStore(instance_->RegistryFile().string() + ".accounts", [](dir::AccountStore& store) {
                store.iterations = dir::AccountStore::kDefaultIterations;
                return store.SetPassword("administrator", "pw");
              }).ok());

  // The signed-in client calls on through the burst.
  std::atomic<bool> burstOver{false};
  size_t calls = 0;
  std::vector<std::string> failedCalls;
  std::thread watching([&] {
    do {
      const CallOutcome outcome = Call(*watcher, "GetLogCount");
      ++calls;
      if (!outcome.ok) failedCalls.push_back(outcome.fault);
    } while (!burstOver);
  });

  // Sign-ins one after another, none waiting for the one before, until the
  // server refuses one as busy; a cap far past any machine's bound ends a
  // run that never sees it.
  const size_t cap = 64 + 16 * std::max(1u, std::thread::hardware_concurrency());
  const std::string url = instance_->CoreUrl();
  std::mutex lock;
  size_t signedIn = 0, busy = 0;
  std::vector<std::string> others, busyTexts;  // guarded by `lock`
  std::atomic<bool> refused{false};
  std::vector<std::thread> burst;
  while (burst.size() < cap && !refused)
    burst.emplace_back([&] {
      const auto [status, text] = CreateTicket(url, "administrator", "pw");
      std::lock_guard guard(lock);
      if (status == S_OK) {
        ++signedIn;
      } else if (status == kBusy) {
        ++busy;
        busyTexts.push_back(text);
        refused = true;
      } else {
        others.push_back(text::Format("0x%08X %s", static_cast<uint32_t>(status), text));
      }
    });
  for (std::thread& t : burst) t.join();
  burstOver = true;
  watching.join();

  EXPECT_GE(busy, 1u) << burst.size() << " sign-ins, none refused as busy";
  EXPECT_GE(signedIn, 1u);
  EXPECT_TRUE(others.empty()) << others.size() << " failed otherwise, the first: " << others.front();
  EXPECT_EQ(signedIn + busy + others.size(), burst.size());
  for (const std::string& text : busyTexts)
    EXPECT_TRUE(text.starts_with("The server is busy:") && text.find("password") != std::string::npos) << text;
  EXPECT_GE(calls, 1u);
  EXPECT_TRUE(failedCalls.empty()) << failedCalls.size() << " of " << calls << " calls failed, the first: "
                                   << failedCalls.front();
  // The administrator learns of the refusals (a few lines, then a count, from one address).
  EXPECT_NE(instance_->Events().find("[0x8001010A] CreateTicket The server is busy:"), std::string::npos)
      << instance_->Events();
  // Once the burst is over, the account signs in again.
  EXPECT_TRUE(instance_->SignIn("administrator", "pw"));
}

// An account past its share of sessions: each refused OpenSession writes the
// authentication component's warning, which names the account and the
// address, and nothing more.
TEST_F(SignInBurstRoad, ARefusedOpenSessionWritesOneEventLine) {
  InstanceOptions options;
  options.serviceDwords = {{"SessionsPerAccount", 2}};
  QUOR_START_INSTANCE(options);
  auto first = instance_->SignIn("administrator", "pw");
  auto second = instance_->SignIn("administrator", "pw");
  ASSERT_TRUE(first && second);
  const size_t before = instance_->Events().size();
  constexpr int kRefused = 3;
  for (int i = 0; i < kRefused; ++i) {
    CVeltService refused;
    EXPECT_EQ(refused.Connect(instance_->CoreUrl(), "administrator", "pw"), -4) << i;  // OpenSession failed
  }
  const std::string written = instance_->Events().substr(before);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), kRefused) << written;
  EXPECT_EQ(Occurrences(written, "\tQuorAuth\tWarning\t2\tSession refused: principal \"administrator\""),
            static_cast<size_t>(kRefused))
      << written;
  EXPECT_EQ(Call(*first, "GetLogCount").status, S_OK);
}

}  // namespace
}  // namespace quor::admin::testing
