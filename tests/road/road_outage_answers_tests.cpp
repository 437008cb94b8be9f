#include "testing/PrivateService.h"
#include "testing/ServerInstance.h"
#include "testing/Timing.h"
// What each operation answers while the PostgreSQL repository cannot be
// reached: the driver's status and words, never "not found", "no ACL" or an
// empty success, and the same answers as before once it is back.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace quor::admin::testing {
namespace {

using namespace std::chrono_literals;

std::string Between(const std::string& text, std::string_view open, std::string_view close) {
  const size_t from = text.find(open);
  if (from == std::string::npos) return {};
  const size_t to = text.find(close, from + open.size());
  return to == std::string::npos ? std::string() : text.substr(from + open.size(), to - from - open.size());
}

struct Operation {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;
};

CallOutcome Ask(CVeltService& client, const Operation& op) {
  if (client.BeginRequest(op.name) != 0) return {};
  for (const auto& [name, value] : op.params) client.AddParameter(name, value);
  CallOutcome out;
  out.ok = client.Invoke();
  if (out.ok) {
    out.decoded = client.DecodedResult();
    return out;
  }
  out.fault = FaultDescription(client);
  if (const Result<soap::Answer> answer = soap::ParseAnswer(client.LastAnswer()); answer.ok() && answer->isFault)
    out.status = answer->fault.status;
  return out;
}

class OutageAnswersRoad : public RoadTest {};

TEST_F(OutageAnswersRoad, EveryOperationAnswersTheDriversFaultWhileDownAndAsBeforeOnceBack) {
  if (Env("QUOR_TEST_PG").empty()) GTEST_SKIP() << "no PostgreSQL";
  PrivateService pg("pg.sh");
  ASSERT_TRUE(StartRepositoryPostgres(pg));
  ScopedEnv odbc("QUOR_TEST_PG", RepositoryPostgresOdbc(pg));
  InstanceOptions options;
  options.database = Database::Postgres;
  options.logLevel = "None";  // no log rows of their own: the log's answers stay as they were
  QUOR_START_INSTANCE(options);
  auto client = instance_->SignIn("administrator", "pw");
  ASSERT_TRUE(client);

  ASSERT_TRUE(Call(*client, "PutVOContent", {{"name", "doc"}, {"content", "text"}}).ok);
  const std::string vo = Between(Call(*client, "GetVOURI", {{"vouser", "administrator"}, {"name", "doc"}}).decoded,
                                 "<uri>", "</uri>");
  const std::string field =
      Between(Call(*client, "PutShareField", {{"author", "administrator"}, {"name", "sf"}, {"field", "f"}}).decoded,
              "<uri>", "</uri>");
  ASSERT_TRUE(Call(*client, "PutLog", {{"log", "a row"}}).ok);
  ASSERT_FALSE(vo.empty());
  ASSERT_FALSE(field.empty());
  const std::string logId = ChildTexts(Call(*client, "GetLogIDList").decoded).at(0);

  // Each area's reads, and writes that read first; run twice, each answers
  // the same.
  const std::vector<Operation> operations = {
      // Vesk objects: locks, ACLs, contents, attributes, lists.
      {"LockVO", {{"uri", vo}}},
      {"UnlockVO", {{"uri", vo}}},
      {"GetACL", {{"uri", vo}}},
      {"GetACLEntry", {{"uri", vo}, {"acluser", "administrator"}}},
      {"GetVOContent", {{"name", "doc"}}},
      {"GetVOContentbyURIwithLock", {{"uri", vo}}},
      {"UpdateVOContentbyURIwithUnlock", {{"uri", vo}, {"content", "changed"}}},
      {"UpdateVOContent", {{"name", "doc"}, {"content", "text"}}},
      {"RemoveVOContentbyURI", {{"uri", vo + "-none"}}},
      {"GetVOAttribute", {{"uri", vo}}},
      {"GetVOURIList", {}},
      // Share fields: locks, ACLs, the field, messages, attendees, lists.
      {"LockVO", {{"uri", field}}},
      {"UnlockVO", {{"uri", field}}},
      {"GetACL", {{"uri", field}}},
      {"GetShareField", {{"uri", field}}},
      {"UpdateShareField", {{"uri", field}, {"field", "f"}}},
      {"GetMessage", {{"uri", field}}},
      {"GetAttendeesList", {{"uri", field}}},
      {"GetShareFieldList", {}},
      {"PutShareField", {{"author", "administrator"}, {"name", "sf"}, {"field", "f"}}},
      // The log, the resume queue, resources.
      {"GetLogCount", {}},
      {"GetLogIDList", {}},
      {"GetLog", {{"logID", logId}}},
      {"GetLogbyUser", {{"opuser", "administrator"}}},
      {"GetResumeIDList", {{"name", "x"}}},
      {"GetResourceACL", {{"name", "res"}}},
      {"GetVOResourceURL", {{"name", "res"}}},
      {"GetVOResourceURIList", {}},
  };
  std::vector<CallOutcome> before;
  for (const Operation& op : operations) before.push_back(Ask(*client, op));

  pg.Stop();
  // The moment it goes: a pooled connection's statement fails (SQLSTATE 08).
  const CallOutcome gone = Ask(*client, {"LockVO", {{"uri", vo}}});
  EXPECT_EQ(gone.status, ado::DB_E_ERRORSINCOMMAND) << gone.fault;
  EXPECT_FALSE(gone.fault.empty());
  // Then a call that cannot get a connection: the driver's status and words.
  const CallOutcome refused = Ask(*client, {"PutVOContent", {{"name", "other"}, {"content", "x"}}});
  ASSERT_EQ(refused.status, ado::DB_E_ERRORSINCOMMAND) << refused.fault;
  const std::string server = "port " + pg.Port();
  ASSERT_NE(refused.fault.find(server), std::string::npos) << refused.fault;
  for (const Operation& op : operations) {
    const CallOutcome down = Ask(*client, op);
    EXPECT_FALSE(down.ok) << op.name << " " << down.decoded;
    EXPECT_EQ(down.status, refused.status) << op.name << " " << down.fault;
    EXPECT_NE(down.fault.find(server), std::string::npos) << op.name << " " << down.fault;
  }

  ASSERT_TRUE(pg.Start());
  ASSERT_TRUE(quor::test::WaitUntil([&] { return Call(*client, "GetLogCount").ok; }, quor::test::Margin(4s)));
  // As before, and nothing stored was lost; the stamps of the writes above
  // and the resume entry's number aside.
  const std::regex moving("<updatedate>[^<]*</updatedate>|<resumeID>[^<]*</resumeID>");
  for (size_t i = 0; i < operations.size(); ++i) {
    const CallOutcome after = Ask(*client, operations[i]);
    EXPECT_EQ(after.status, before[i].status) << operations[i].name << " " << after.fault;
    EXPECT_EQ(std::regex_replace(after.decoded, moving, ""), std::regex_replace(before[i].decoded, moving, ""))
        << operations[i].name;
  }
}

}  // namespace
}  // namespace quor::admin::testing
