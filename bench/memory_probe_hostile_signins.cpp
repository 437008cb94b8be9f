// memory_probe's shape "signins": a burst of sign-ins at once, each checking
// a password at the account store's default cost, while signed-in clients
// call on and writers wait for a row held elsewhere. On a PostgreSQL
// repository (QUOR_TEST_PG) the row is one share field's, its row lock
// taken by this process over ODBC as another server would hold it; without
// one the repository is SQLite and the writers are left out.
#include <sql.h>
#include <sqlext.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/mac.h"
#include "bench/hostile_kit.h"
#include "bench/hostile_shapes.h"
#include "platform/soap/dispatcher.h"
#include "platform/soap/envelope.h"
#include "platform/soap/http_client.h"
#include "platform/text/text.h"

namespace quor::probe {

using namespace kit;
namespace fs = std::filesystem;
namespace st = soap::testing;
using admin::CVeltService;

namespace {

constexpr const char* kBurstUser = "burst";
constexpr HRESULT kBusy = static_cast<HRESULT>(0x8001010Au);
constexpr HRESULT kRowLocked = static_cast<HRESULT>(0x81000071u);
constexpr double kRowBound = 2.0;  // seconds a writer waits for a row at most
constexpr std::chrono::milliseconds kPace{20};  // between one signed-in client's calls

// The row lock's key of a share field, as the repository's servers make it
// (core/store/RowLock.cpp): FNV-1a over the table, a NUL and the uri.
int64_t ShareFieldRowKey(std::string_view uri) {
  uint64_t hash = 14695981039346656037ull;
  const auto mix = [&](std::string_view bytes) {
    for (const char c : bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ull;
    }
  };
  mix("QUORCOLLAB");
  mix(std::string_view("\0", 1));
  mix(uri);
  return static_cast<int64_t>(hash);
}

// One connection of this process to the repository, holding a row lock as
// another server would while it is open.
class RowHolder {
 public:
  explicit RowHolder(const std::string& odbc) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    std::string copy = odbc;
    connected_ = SQL_SUCCEEDED(SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(copy.data()), SQL_NTS,
                                                nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT));
  }
  ~RowHolder() {
    if (connected_) SQLDisconnect(dbc_);
    if (dbc_) SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  RowHolder(const RowHolder&) = delete;
  RowHolder& operator=(const RowHolder&) = delete;

  bool Hold(int64_t key) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!connected_ || !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) return false;
    std::string sql = "SELECT pg_advisory_lock(" + std::to_string(key) + ")";
    const bool held = SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS));
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return held;
  }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool connected_ = false;
};

// The server of the shape: the repository on PostgreSQL when `pg` names
// one; the account store at its default cost.
bool StartSignInServer(const HostileOptions& o, const std::string& pg, ShapeServer& s) {
  const auto made = Clock::now();
  s.process = std::make_unique<st::ServerProcess>(
      st::ServerProcess::Config{o.bin, o.lib, {"libQuorServiceCore.so", "libQuorAuth.so", "libQuorAccessor.so"}, {}},
      [&pg](const fs::path& dir, const fs::path& registry, std::string& error) {
        bench::InstanceSettings settings;
        settings.users = {kOwner, kWatcher, kBurstUser};
        settings.password = kPassword;
        settings.repositoryOdbc = pg;
        fs::path repository;
        return bench::PrepareInstance(dir, registry, settings, repository, error);
      });
  if (!s.process->Error().empty()) {
    std::fprintf(stderr, "memory_probe: signins: %s\n", s.process->Error().c_str());
    return false;
  }
  s.pid = s.process->Pid();
  s.url = s.process->Url(soap::kCorePath);
  s.owner = std::make_unique<CVeltService>();
  s.owner->SetTimeout(std::chrono::seconds(o.capSeconds));
  if (s.owner->Connect(s.url, kOwner, kPassword) != 0) {
    std::fprintf(stderr, "memory_probe: signins: sign-in failed: %s\n", s.owner->FormatFault().c_str());
    s.owner.reset();
    return false;
  }
  for (int i = 0; i < 3; ++i)
    if (!Must(*s.owner, "GetLogCount", {})) return false;
  s.frame = bench::FrameOf(*s.owner, "GetLogCount");
  s.idle = bench::ResidentKiB(s.pid);
  std::printf("\n== signins: quor-server %d on 127.0.0.1:%d, %s repository, passwords at the store's default cost; "
              "instance made in %.1f s; idle VmRSS %.1f MB\n",
              static_cast<int>(s.pid), s.process->Port(), pg.empty() ? "SQLite" : "PostgreSQL", Since(made),
              Mb(s.idle));
  std::fflush(stdout);
  return true;
}

// One signed call on `http`: the fault's status, S_OK for an answer, or the
// client's failure.
HRESULT Signed(soap::HttpClient& http, const std::string& url, const std::string& request) {
  const Result<soap::HttpReply> reply = http.Post(url, request);
  if (!reply.ok()) return reply.status().code();
  const Result<soap::Answer> answer = soap::ParseAnswer(reply->body);
  if (!answer.ok()) return answer.status().code();
  return answer->isFault ? answer->fault.status : S_OK;
}

std::string Summary(const std::map<std::string, long>& counts) {
  std::string out;
  for (const auto& [what, n] : counts) out += text::Format("%s%ld %s", out.empty() ? "" : "; ", n, what);
  return out.empty() ? "none" : out;
}

}  // namespace

bool SignIns(const HostileOptions& o, Goals& goals) {
  const char* pgText = std::getenv("QUOR_TEST_PG");
  const std::string pg = pgText ? pgText : "";
  ShapeServer s;
  if (!StartSignInServer(o, pg, s)) return false;

  // The signed-in clients' sessions and the writers', on the owner's ticket.
  const size_t writers = pg.empty() ? 0 : static_cast<size_t>(o.signinsWriters);
  std::vector<bench::Session> sessions;
  if (!OpenSessions(s, static_cast<size_t>(o.signinsCallers) + writers, sessions)) return false;

  // The row the writers wait for: a share field of the owner's, its lock
  // held here.
  std::string field;
  std::unique_ptr<RowHolder> holder;
  if (writers > 0) {
    const std::string name = text::Format("signins-%d-%lld", static_cast<int>(::getpid()),
                                          static_cast<long long>(std::time(nullptr)));
    if (!Must(*s.owner, "PutShareField", {{"author", kOwner}, {"name", name}, {"field", std::string(64, 'f')}}))
      return false;
    field = std::string("urn:vocontent:covodb000:") + kOwner + "-" + name;
    holder = std::make_unique<RowHolder>(pg);
    if (!holder->Hold(ShareFieldRowKey(field))) {
      std::fprintf(stderr, "memory_probe: signins: the row lock of %s could not be taken\n", field.c_str());
      return false;
    }
  }
  std::printf("signins: %d sign-ins at once (CreateTicket and OpenSession, a %d s client time-out); beside them %d "
              "signed-in clients call GetLogCount every %d ms (a call's time counted from when it was due)%s\n",
              o.signinsBurst, o.signinsTimeout, o.signinsCallers, static_cast<int>(kPace.count()),
              writers ? text::Format(", and %zu writers of a share field whose row is held elsewhere each write it "
                                     "once, one every 250 ms",
                                     writers)
                            .c_str()
                      : " (no PostgreSQL repository: QUOR_TEST_PG unset, so no writers of a held row)");
  std::fflush(stdout);

  std::atomic<bool> over{false};
  Latencies calls;
  std::vector<std::thread> callers;
  for (int c = 0; c < o.signinsCallers; ++c)
    callers.emplace_back([&, c] {
      soap::HttpClient http;
      http.SetTimeout(std::chrono::seconds(o.capSeconds));
      auth::TokenHandler* handler = sessions[static_cast<size_t>(c)].handler.get();
      // A call every kPace, its time counted from when it was due: a call
      // held up delays those after it, and they count as late as they are.
      auto due = Clock::now();
      do {
        std::this_thread::sleep_until(due);
        const bool ok = Signed(http, s.url, bench::SignedRequest(handler, s.frame, "GetLogCount", {})) == S_OK;
        calls.Add(ok ? Since(due) : std::numeric_limits<double>::infinity());
        due += kPace;
      } while (!over);
    });

  std::mutex lock;
  std::map<std::string, long> outcomes;  // guarded by `lock`
  Latencies admitted, refused;
  std::vector<std::unique_ptr<CVeltService>> signedIn(static_cast<size_t>(o.signinsBurst));
  std::latch go(o.signinsBurst + 1);
  std::vector<std::thread> burst;
  for (int i = 0; i < o.signinsBurst; ++i)
    burst.emplace_back([&, i] {
      auto client = std::make_unique<CVeltService>();
      client->SetTimeout(std::chrono::seconds(o.signinsTimeout));
      go.arrive_and_wait();
      const auto start = Clock::now();
      const int rc = client->Connect(s.url, kBurstUser, kPassword);
      const double took = Since(start);
      std::string what;
      if (rc == 0) {
        what = "signed in";
        admitted.Add(took);
        signedIn[static_cast<size_t>(i)] = std::move(client);
      } else if (const Result<soap::Answer> answer = soap::ParseAnswer(client->LastAnswer()); !answer.ok()) {
        what = took >= o.signinsTimeout ? text::Format("no answer within %d s", o.signinsTimeout) : "no answer";
      } else if (answer->isFault && answer->fault.status == kBusy) {
        what = "refused busy (0x8001010A)";
        refused.Add(took);
      } else {
        what = text::Format("failed, fault 0x%08X", static_cast<uint32_t>(answer->fault.status));
      }
      std::lock_guard guard(lock);
      ++outcomes[what];
    });

  // The writers, one every 250 ms from the burst's start.
  std::vector<double> rowTimes(writers, 0);
  std::vector<HRESULT> rowFaults(writers, S_OK);
  std::vector<std::thread> writing;
  const auto burstStart = Clock::now();
  go.arrive_and_wait();
  for (size_t w = 0; w < writers; ++w) {
    std::this_thread::sleep_until(burstStart + std::chrono::milliseconds(250 * w));
    writing.emplace_back([&, w] {
      soap::HttpClient http;
      http.SetTimeout(std::chrono::seconds(o.capSeconds));
      auth::TokenHandler* handler = sessions[static_cast<size_t>(o.signinsCallers) + w].handler.get();
      const std::string request = bench::SignedRequest(handler, s.frame, "UpdateShareField",
                                                       {{"uri", field}, {"field", std::string(64, 'w')}});
      const auto start = Clock::now();
      rowFaults[w] = Signed(http, s.url, request);
      rowTimes[w] = Since(start);
    });
  }
  for (std::thread& t : burst) t.join();
  const double burstTook = Since(burstStart);
  for (std::thread& t : writing) t.join();
  over = true;
  for (std::thread& t : callers) t.join();
  for (auto& client : signedIn)
    if (client) client->EndSession();
  holder.reset();

  const auto times = [](Latencies& l) {
    return l.Count() == 0 ? std::string("none")
                          : text::Format("after %.2f s at the median, %.2f s the slowest", l.Rank(0.5), l.Rank(1.0));
  };
  std::printf("  the burst: %s, over %.1f s; signed in: %s; refused: %s\n", Summary(outcomes).c_str(), burstTook,
              times(admitted).c_str(), times(refused).c_str());
  std::printf("  the signed-in clients' GetLogCount: %zu calls, %zu failed, p50 %.1f ms, slowest %.1f ms\n",
              calls.Count(), calls.Failed(), 1000 * calls.Rank(0.5), 1000 * calls.Rank(1.0));
  const double p99 = calls.Rank(0.99);
  goals.Line("signins: the other calls' p99", text::Format("%.1f ms", 1000 * p99), "<= 200 ms", p99 <= 0.2);
  long others = 0;
  for (const auto& [what, n] : outcomes)
    if (what != "signed in" && what != "refused busy (0x8001010A)") others += n;
  goals.Line("signins: sign-ins neither signed in nor refused busy", std::to_string(others), "0", others == 0);
  if (writers > 0) {
    size_t locked = 0;
    for (const HRESULT fault : rowFaults) locked += fault == kRowLocked ? 1 : 0;
    const double slowest = *std::max_element(rowTimes.begin(), rowTimes.end());
    std::printf("  the writers of the held row: %zu of %zu refused 0x81000071, answered after %.2f to %.2f s\n",
                locked, writers, *std::min_element(rowTimes.begin(), rowTimes.end()), slowest);
    goals.Line("signins: the slowest row-lock refusal", text::Format("%.2f s", slowest),
               text::Format("<= %.1f s", kRowBound + 0.2), locked == writers && slowest <= kRowBound + 0.2);
  }
  const bool answers = Answers(*s.owner);
  goals.Line("signins: the server answers afterwards", answers ? "yes" : "no", "yes", answers);
  return true;
}

}  // namespace quor::probe
