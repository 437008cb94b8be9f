// sharing_bench: what keeping the sharing list and the resume queue in a
// PostgreSQL repository costs a share-field call, and what a second server
// stopped while it holds a row costs the other's writers, in one run.
//
//   sharing_bench [--pg ODBC] [--seconds N] [--stall S]
//
// Starts one quor-server on the PostgreSQL database of --pg (or QUOR_TEST_PG;
// its tables made beforehand), and with 1 and 8 clients for N seconds each
// (default 3) makes GetShareField (which looks at no sharing), UpdateShareField
// (which looks the field up in QUORSHARING first) and PutShareField of an
// existing field (which queues a resume entry in QUORRESUME), and whole
// sign-ins (which look at the service's failure counts in QUORSIGNIN; the
// figure includes CloseSession). For each it
// prints calls per second, the median latency, and the repository's
// transactions per call (pg_stat_database, the server's renewals while idle
// taken off): every statement outside a transaction is one, so the figure
// counts round trips. Next to them, the look-up alone: the same SELECT on
// QUORSHARING through bare ODBC from this process.
//
// Then a stalled peer: a second quor-server (A) on the same database, its own
// instance folder, registry, keys and port, the same accounts. One client
// writes a field F through A in a loop (UpdateShareField) while A is stopped
// (SIGSTOP) until the repository shows an advisory lock granted, that is A
// holding F's row lock; else A goes on a moment and is stopped again. While A
// stays stopped (--stall S, default 10 s, 4 s when --seconds is below 1), 8
// clients write fields of their own through the first server (B), and one
// more writes F through B: their latencies, and the answer to the write of F
// and when it came. At the same time 256 more clients (64 in the quick form)
// each write F once through B, all at once, and one client fetches B's
// service description (GET ?wsdl, a balancer's health check) one after
// another; the 8 clients and the description are measured for the first 3 s
// (the writers' bound and a second): when the writers of F were refused (p50 and the last, against the
// row lock's 2 s bound, counted from when they were sent) and the
// description's p99. Then A goes on, its writer stops after the call it was
// in, and every field written is read back through both servers: each must
// hold its writer's last acknowledged value (F: B's write when B's call was
// acknowledged, as it came after A's; else A's).
#include <sql.h>
#include <sqlext.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin/VeltService.h"
#include "bench/bench_instance.h"
#include "platform/soap/dispatcher.h"
#include "platform/soap/http_client.h"
#include "server/bench/measure.h"
#include "testing/ServerProcess.h"
#include "testing/Timing.h"

using namespace std::chrono;
namespace fs = std::filesystem;
namespace st = quor::soap::testing;

namespace {

constexpr const char* kPassword = "bench-pw";
std::string g_pg;

// One ODBC connection of this process with one statement.
struct Odbc {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  bool ok = false;
  explicit Odbc(const std::string& text) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::string copy = text;
    ok = SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(copy.data()), SQL_NTS, nullptr, 0,
                                        nullptr, SQL_DRIVER_NOPROMPT)) &&
         SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt));
  }
  ~Odbc() {
    if (stmt) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (dbc) SQLDisconnect(dbc), SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    if (env) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  // The first column of the first row of `sql` as a number; -1 on failure.
  long long Number(const std::string& sql) {
    std::string copy = sql;
    long long value = -1;
    SQLLEN length = 0;
    if (SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(copy.data()), SQL_NTS)) &&
        SQL_SUCCEEDED(SQLFetch(stmt)))
      SQLGetData(stmt, 1, SQL_C_SBIGINT, &value, sizeof value, &length);
    SQLFreeStmt(stmt, SQL_CLOSE);
    return value;
  }
};

// The database's committed transactions so far, once its statistics caught up.
long long Transactions(Odbc& odbc) {
  std::this_thread::sleep_for(milliseconds(1200));
  odbc.Number("SELECT pg_stat_clear_snapshot()::text IS NULL");
  return odbc.Number("SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()");
}

bool Prepare(const fs::path& dir, const fs::path& registry, std::string& error) {
  quor::bench::InstanceSettings settings;
  settings.repositoryOdbc = g_pg;
  // Cheap password hashes: a sign-in's figure is then its round trips.
  settings.iterations = 1000;
  fs::path database;
  return quor::bench::PrepareInstance(dir, registry, settings, database, error);
}

// ---- A stalled peer ---------------------------------------------------------------

// The peer stopped by SIGSTOP now, and both servers, for the signal
// handlers: a bench that is interrupted lets the peer go on (else it would
// hold its row locks for good) and stops the servers.
std::atomic<pid_t> g_stoppedPeer{-1};
std::atomic<pid_t> g_servers[2] = {-1, -1};

extern "C" void ContinuePeerAndEnd(int signal) {
  const pid_t peer = g_stoppedPeer.load();
  if (peer > 0) ::kill(peer, SIGCONT);
  for (const std::atomic<pid_t>& server : g_servers)
    if (const pid_t pid = server.load(); pid > 0) ::kill(pid, SIGTERM);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// A process stopped (SIGSTOP) for as long as this lives: it goes on again
// (SIGCONT) at Continue or at the end, whatever the path.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) {
    g_stoppedPeer = pid_;
    ::kill(pid_, SIGSTOP);
  }
  ~Stopped() { Continue(); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  void Continue() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    g_stoppedPeer = -1;
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// Whether every thread of `pid` is stopped (the group stop is complete).
bool AllStopped(pid_t pid) {
  for (const long thread : st::ThreadIds(pid)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'T' && text[close + 2] != 't')
      return false;
  }
  return true;
}

// A share field's text of 64 characters that starts with `mark`.
std::string FieldText(const std::string& mark) {
  std::string text = mark;
  text.resize(64, '.');
  return text;
}

bool Update(quor::admin::CVeltService& client, const std::string& uri, const std::string& text) {
  client.BeginRequest("UpdateShareField");
  client.AddParameter("uri", uri);
  client.AddParameter("field", text);
  return client.Invoke();
}

// The field's text read through `client`; nullopt when the call failed.
std::optional<std::string> Read(quor::admin::CVeltService& client, const std::string& uri) {
  client.BeginRequest("GetShareField");
  client.AddParameter("uri", uri);
  if (!client.Invoke()) return std::nullopt;
  const std::string& answer = client.DecodedResult();
  const size_t open = answer.find("<field>"), close = answer.find("</field>");
  if (open == std::string::npos || close == std::string::npos || close < open) return std::string();
  return answer.substr(open + 7, close - open - 7);
}

// The status code of the last call's fault ("0x81000071"), else its text.
std::string FaultCode(quor::admin::CVeltService& client) {
  const std::string fault = client.FormatFault();
  const size_t open = fault.rfind('['), close = fault.rfind(']');
  if (open != std::string::npos && close != std::string::npos && open < close && fault.ends_with(']'))
    return fault.substr(open + 1, close - open - 1);
  return fault;
}

// One writer of one field, its calls one after another: what it last had
// acknowledged, and what it sent since without an answer that says whether
// it was written (such a write may be there too).
struct FieldWriter {
  FieldWriter(std::unique_ptr<quor::admin::CVeltService> signedIn, std::string field, std::string marked)
      : client(std::move(signedIn)), uri(std::move(field)), mark(std::move(marked)) {}

  std::unique_ptr<quor::admin::CVeltService> client;
  std::string uri;
  std::string mark;  // of this writer's texts
  long sent = 0;
  std::string acknowledged;
  std::vector<std::string> unsure;
  size_t failures = 0;
  std::string firstFault;

  bool WriteNext() {
    const std::string text = FieldText(mark + "-" + std::to_string(++sent));
    if (Update(*client, uri, text)) {
      acknowledged = text;
      unsure.clear();
      return true;
    }
    unsure.push_back(text);
    if (failures++ == 0) firstFault = client->FormatFault();
    return false;
  }
};

// The advisory locks granted in this database now (only row locks take them).
long long AdvisoryLocks(Odbc& odbc) {
  return odbc.Number(
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
      "database = (SELECT oid FROM pg_database WHERE datname = current_database())");
}

struct PeerStallSetup {
  std::string coreB;
  fs::path registryB;
  std::string tag;
  std::vector<std::string> fieldsB;  // one per client of B, made already
  std::string peerField;             // made here
  double stallSeconds = 10;
  size_t flood = 256;                // writers of F through B at once
};

// The stalled peer's figures, printed as they come; false when the run could
// not be made (the reason printed).
bool PeerStall(const PeerStallSetup& setup, Odbc& stats) {
  using quor::admin::CVeltService;
  const auto signIn = [](const std::string& core, std::chrono::milliseconds timeout) {
    auto client = std::make_unique<CVeltService>();
    if (client->Connect(core, "bench", kPassword) != 0) return std::unique_ptr<CVeltService>();
    client->SetTimeout(timeout);
    return client;
  };
  // A call held up by the stall must outlast it, not time out.
  const auto timeout = duration_cast<milliseconds>(duration<double>(setup.stallSeconds)) + seconds(30);

  // Declared first, so gone last: the peer is stopped (SIGTERM) only after it
  // went on again and its writer ended.
  st::ServerProcess peer({QUOR_BIN_DIR, QUOR_LIB_DIR, {"libQuorServiceCore.so", "libQuorAuth.so"}, {}}, Prepare);
  // Preparing the peer named its registry; this process's clients read B's.
  ::setenv("QUOR_REGISTRY", setup.registryB.c_str(), 1);
  if (!peer.Error().empty()) {
    std::fprintf(stderr, "sharing_bench: the second server: %s\n", peer.Error().c_str());
    return false;
  }
  const std::string coreA = peer.Url(quor::soap::kCorePath);
  {
    auto maker = signIn(setup.coreB, timeout);
    if (!maker) {
      std::fprintf(stderr, "sharing_bench: sign-in to B failed\n");
      return false;
    }
    maker->BeginRequest("PutShareField");
    maker->AddParameter("author", "bench");
    maker->AddParameter("name", setup.tag + "-peer");
    maker->AddParameter("field", FieldText("made"));
    if (!maker->Invoke()) {
      std::fprintf(stderr, "sharing_bench: PutShareField of F failed: %s\n", maker->FormatFault().c_str());
      return false;
    }
    maker->EndSession();
  }

  // Every client signs in before the stall: what is measured is the writes.
  FieldWriter peerWriter(signIn(coreA, timeout), setup.peerField, "A");
  FieldWriter conflicting(signIn(setup.coreB, timeout), setup.peerField, "B");
  auto readerA = signIn(coreA, timeout), readerB = signIn(setup.coreB, timeout);
  std::vector<FieldWriter> writersB;
  for (size_t i = 0; i < setup.fieldsB.size(); ++i)
    writersB.emplace_back(signIn(setup.coreB, timeout), setup.fieldsB[i], "B" + std::to_string(i));
  std::vector<FieldWriter> flood;
  for (size_t i = 0; i < setup.flood; ++i)
    flood.emplace_back(signIn(setup.coreB, timeout), setup.peerField, "F" + std::to_string(i));
  bool signedIn = peerWriter.client && conflicting.client && readerA && readerB;
  for (const FieldWriter& w : writersB) signedIn = signedIn && w.client;
  for (const FieldWriter& w : flood) signedIn = signedIn && w.client;
  if (!signedIn) {
    std::fprintf(stderr, "sharing_bench: a sign-in to A or B failed\n");
    return false;
  }

  // A's writer of F, one call after another until told to stop. Declared
  // after the peer and before the stop, so that on any way out A goes on
  // first, then the writer ends its call and is joined, then A stops.
  struct Loop {
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};  // acknowledged
    std::thread thread;
    ~Loop() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } loop;
  loop.thread = std::thread([&] {
    while (!loop.stop)
      if (peerWriter.WriteNext()) ++loop.calls;
  });
  std::optional<Stopped> stopped;
  const pid_t peerPid = peer.Pid();
  g_servers[1] = peerPid;
  struct Forget {
    ~Forget() { g_servers[1] = -1; }
  } forget;

  // Stop A until it is caught holding F's row lock: with B idle, A's writer
  // is the only one to take one.
  constexpr int kAttempts = 20;
  int attempt = 0;
  long long held = 0;
  while (held <= 0 && attempt < kAttempts) {
    ++attempt;
    const long before = loop.calls;
    if (!quor::test::WaitUntil([&] { return loop.calls >= before + 2; }, seconds(10))) {
      loop.stop = true;
      loop.thread.join();
      std::fprintf(stderr, "sharing_bench: A's writer of F makes no calls (%zu failed: %s)\n", peerWriter.failures,
                   peerWriter.firstFault.c_str());
      return false;
    }
    std::this_thread::sleep_for(microseconds(100 * attempt));
    stopped.emplace(peerPid);
    if (!quor::test::WaitUntil([&] { return AllStopped(peerPid); }, seconds(5))) {
      std::fprintf(stderr, "sharing_bench: A did not stop on SIGSTOP\n");
      return false;
    }
    // A statement it sent before it stopped (a lock or an unlock) lands first.
    std::this_thread::sleep_for(milliseconds(100));
    held = AdvisoryLocks(stats);
    if (held <= 0) stopped.reset();
  }
  if (held <= 0) {
    std::fprintf(stderr, "sharing_bench: A was never caught holding F's row lock in %d stops (%lld locks seen)\n",
                 kAttempts, held);
    return false;
  }

  // The stall: B's writers of their own fields, and B's writer of F.
  const auto stallStart = steady_clock::now();
  const auto stallEnd = stallStart + duration_cast<steady_clock::duration>(duration<double>(setup.stallSeconds));
  bool conflictWritten = false;
  std::string conflictCode;
  steady_clock::time_point conflictAnswered;
  std::thread conflict([&] {
    conflictWritten = conflicting.WriteNext();
    conflictAnswered = steady_clock::now();
    if (!conflictWritten) conflictCode = FaultCode(*conflicting.client);
  });
  // The other calls are measured while the writers of F wait (their bound
  // and a second), so that calls held up then are not lost among later ones.
  const duration<double> window = std::min(duration<double>(setup.stallSeconds - 1), duration<double>(3));
  quor::bench::Result others, described;
  std::atomic<size_t> nextWriter{0};
  std::thread measure([&] {
    others = quor::bench::Measure(
        static_cast<int>(writersB.size()), window,
        [&] { return &writersB[nextWriter++]; }, [](FieldWriter& w) { return w.WriteNext(); });
  });
  const std::string wsdlUrl = setup.coreB + "?wsdl";
  std::thread describe([&] {
    described = quor::bench::Measure(
        1, window, [] { return std::make_unique<quor::soap::HttpClient>(); },
        [&](quor::soap::HttpClient& http) {
          const auto reply = http.Get(wsdlUrl);
          return reply.ok() && reply->status == 200;
        });
  });
  // The writers of F, each once, all at once.
  std::vector<double> floodSeconds(flood.size(), 0);
  std::vector<std::string> floodCodes(flood.size());
  std::vector<std::thread> flooding;
  for (size_t i = 0; i < flood.size(); ++i)
    flooding.emplace_back([&, i] {
      if (!flood[i].WriteNext()) floodCodes[i] = FaultCode(*flood[i].client);
      floodSeconds[i] = duration<double>(steady_clock::now() - stallStart).count();
    });
  for (std::thread& t : flooding) t.join();
  std::this_thread::sleep_until(stallEnd);
  const long long heldAtEnd = AdvisoryLocks(stats);
  loop.stop = true;
  const auto resumed = steady_clock::now();
  stopped->Continue();
  conflict.join();
  measure.join();
  describe.join();
  loop.thread.join();

  std::printf("\nA second server (A) on the same repository, stopped (SIGSTOP) for %.1f s while it holds field F's "
              "row lock\n  (caught at stop %d of at most %d; advisory locks granted at the stop %lld, before A resumed "
              "%lld):\n",
              setup.stallSeconds, attempt, kAttempts, held, heldAtEnd);
  std::printf("  the first %.0f s, while the writers of F below wait:\n", window.count());
  std::printf("  UpdateShareField through B, %zu clients on fields of their own: %zu calls (%zu failed), p50 %.1f ms, "
              "p99 %.1f ms (goal p99 <= 200 ms)\n",
              writersB.size(), others.calls, others.failures, others.medianUs / 1000, others.p99Us / 1000);
  std::printf("  GET ?wsdl through B (a balancer's health check), one client: %zu calls (%zu failed), p50 %.1f ms, p99 "
              "%.1f ms (goal p99 <= 200 ms)\n",
              described.calls, described.failures, described.medianUs / 1000, described.p99Us / 1000);
  if (!flood.empty()) {
    size_t refused = 0;
    for (const std::string& code : floodCodes) refused += code == "0x81000071" ? 1 : 0;
    std::vector<double> sorted = floodSeconds;
    std::sort(sorted.begin(), sorted.end());
    std::printf("  UpdateShareField on F through B, %zu clients at once: %zu refused 0x81000071, %zu otherwise; answered "
                "p50 %.2f s, last %.2f s (goal: refused, none after the 2 s bound)\n",
                flood.size(), refused, flood.size() - refused, sorted[sorted.size() / 2], sorted.back());
  }
  const double conflictSeconds = duration<double>(conflictAnswered - stallStart).count();
  std::printf("  UpdateShareField on F through B: %s after %.2f s, %s A resumed (goal: the conflict answer "
              "0x81000071 before A resumes)\n",
              conflictWritten ? "written" : ("fault " + conflictCode).c_str(), conflictSeconds,
              conflictAnswered < resumed ? "before" : "after");

  // Every field read back through both servers. F holds A's last write, or
  // B's when B's was acknowledged: it waited for A's lock, so came after.
  // The conflict answer has 0x81000071 written nothing; another fault is a
  // write that may be there.
  FieldWriter& lastOfF = conflictWritten ? conflicting : peerWriter;
  std::vector<const FieldWriter*> fields = {&lastOfF};
  for (const FieldWriter& w : writersB) fields.push_back(&w);
  std::vector<std::string> alsoF;
  if (!conflictWritten && conflictCode != "0x81000071") alsoF = conflicting.unsure;
  for (size_t i = 0; i < flood.size(); ++i)
    if (floodCodes[i] != "0x81000071") {
      alsoF.insert(alsoF.end(), flood[i].unsure.begin(), flood[i].unsure.end());
      if (!flood[i].acknowledged.empty()) alsoF.push_back(flood[i].acknowledged);
    }
  int lost = 0, unread = 0;
  for (const FieldWriter* w : fields) {
    for (CVeltService* reader : {readerA.get(), readerB.get()}) {
      const char* through = reader == readerA.get() ? "A" : "B";
      const std::optional<std::string> text = Read(*reader, w->uri);
      if (!text) {
        ++unread;
        std::printf("  %s could not be read through %s: %s\n", w->uri.c_str(), through, reader->FormatFault().c_str());
        continue;
      }
      if (*text == w->acknowledged || std::find(w->unsure.begin(), w->unsure.end(), *text) != w->unsure.end() ||
          (w == &lastOfF && std::find(alsoF.begin(), alsoF.end(), *text) != alsoF.end()))
        continue;
      ++lost;
      std::printf("  %s read through %s: %s, not its last acknowledged write %s\n", w->uri.c_str(), through,
                  text->c_str(), w->acknowledged.c_str());
      break;
    }
  }
  std::printf("  A's writer of F: %ld calls, %zu failed%s%s; after A resumed, every field read back through A and B\n",
              peerWriter.sent, peerWriter.failures, peerWriter.failures ? ", the first: " : "",
              peerWriter.firstFault.c_str());
  std::printf("  edits lost: %d of %zu fields (goal 0)%s\n", lost, fields.size(),
              unread ? ", some reads failed (above)" : "");
  return lost == 0 && unread == 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3, stall = 0;
  if (const char* pg = std::getenv("QUOR_TEST_PG")) g_pg = pg;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
    if (std::string_view(argv[i]) == "--pg") g_pg = argv[i + 1];
    if (std::string_view(argv[i]) == "--stall") stall = std::atof(argv[i + 1]);
  }
  if (seconds <= 0) seconds = 3;
  // Longer than B's wait for a row A holds, with room for its answer.
  if (stall < 3) stall = seconds < 1 ? 4 : 10;
  if (g_pg.empty()) {
    std::fprintf(stderr, "sharing_bench: needs a PostgreSQL repository (--pg ODBC or QUOR_TEST_PG)\n");
    return 2;
  }
  st::ServerProcess server({QUOR_BIN_DIR, QUOR_LIB_DIR, {"libQuorServiceCore.so", "libQuorAuth.so"}, {}}, Prepare);
  if (!server.Error().empty()) {
    std::fprintf(stderr, "sharing_bench: %s\n", server.Error().c_str());
    return 1;
  }
  g_servers[0] = server.Pid();
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, ContinuePeerAndEnd);
  const std::string core = server.Url(quor::soap::kCorePath);
  const std::string tag = "sb" + std::to_string(::getpid());
  constexpr int kFields = 8;
  const auto uri = [&](int i) { return "urn:vocontent:covodb000:bench-" + tag + "-" + std::to_string(i); };
  {
    quor::admin::CVeltService writer;
    if (writer.Connect(core, "bench", kPassword) != 0) {
      std::fprintf(stderr, "sharing_bench: sign-in failed: %s\n", writer.FormatFault().c_str());
      return 1;
    }
    for (int i = 0; i < kFields; ++i) {
      writer.BeginRequest("PutShareField");
      writer.AddParameter("author", "bench");
      writer.AddParameter("name", tag + "-" + std::to_string(i));
      writer.AddParameter("field", std::string(64, 'f'));
      if (!writer.Invoke()) {
        std::fprintf(stderr, "sharing_bench: PutShareField failed: %s\n", writer.FormatFault().c_str());
        return 1;
      }
    }
    writer.EndSession();
  }
  Odbc stats(g_pg);
  if (!stats.ok) {
    std::fprintf(stderr, "sharing_bench: no ODBC connection to %s\n", g_pg.c_str());
    return 1;
  }
  // The server's own renewals, per second, while nothing else runs.
  const long long idleFrom = Transactions(stats);
  const auto idleStart = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(seconds));
  const long long idleTo = Transactions(stats);
  const double idlePerSecond =
      (idleTo - idleFrom - 1) / duration<double>(steady_clock::now() - idleStart - milliseconds(1200)).count();

  std::printf("quor-server on PostgreSQL, %.1f s per run, the server's own renewals %.1f transactions/s idle\n\n",
              seconds, idlePerSecond);
  std::printf("%-34s %7s %9s %11s %11s %13s\n", "call", "clients", "calls", "calls/s", "median us", "round trips");
  std::atomic<int> next{0};
  const auto signIn = [&] {
    auto client = std::make_unique<quor::admin::CVeltService>();
    if (client->Connect(core, "bench", kPassword) != 0) client.reset();
    return client;
  };
  struct Row {
    const char* name;
    std::function<bool(quor::admin::CVeltService&, int)> call;
  };
  const std::vector<Row> rows = {
      {"GetShareField (no sharing look-up)",
       [&](quor::admin::CVeltService& c, int i) {
         c.BeginRequest("GetShareField");
         c.AddParameter("uri", uri(i));
         return c.Invoke();
       }},
      {"UpdateShareField",
       [&](quor::admin::CVeltService& c, int i) {
         c.BeginRequest("UpdateShareField");
         c.AddParameter("uri", uri(i));
         c.AddParameter("field", std::string(64, 'u'));
         return c.Invoke();
       }},
      {"sign-in (CreateTicket, OpenSession)",
       [&](quor::admin::CVeltService&, int) {
         quor::admin::CVeltService fresh;
         const bool in = fresh.Connect(core, "bench", kPassword) == 0;
         if (in) fresh.EndSession();
         return in;
       }},
      {"PutShareField (existing: resume)",
       [&](quor::admin::CVeltService& c, int i) {
         c.BeginRequest("PutShareField");
         c.AddParameter("author", "bench");
         c.AddParameter("name", tag + "-" + std::to_string(i));
         c.AddParameter("field", std::string(64, 'p'));
         return c.Invoke() && c.DecodedResult().find("RESUME:") != std::string::npos;
       }},
  };
  double median[2][4] = {}, perSecond[2][4] = {};
  for (int clients : {1, 8}) {
    for (size_t r = 0; r < rows.size(); ++r) {
      next = 0;
      const long long from = Transactions(stats);
      const auto start = steady_clock::now();
      const quor::bench::Result result = quor::bench::Measure(
          clients, duration<double>(seconds),
          [&] {
            auto client = signIn();
            const int field = next++ % kFields;
            return std::make_unique<std::pair<std::unique_ptr<quor::admin::CVeltService>, int>>(std::move(client),
                                                                                                 field);
          },
          [&](std::pair<std::unique_ptr<quor::admin::CVeltService>, int>& state) {
            return state.first && rows[r].call(*state.first, state.second);
          });
      const double elapsed = duration<double>(steady_clock::now() - start).count();
      const long long to = Transactions(stats);
      const double perCall =
          result.calls ? (static_cast<double>(to - from - 1) - idlePerSecond * elapsed) / result.calls : 0;
      std::printf("%-34s %7d %9zu %11.0f %11.1f %13.2f\n", rows[r].name, clients, result.calls, result.perSecond,
                  result.medianUs, perCall);
      if (result.failures) std::printf("  %zu calls failed\n", result.failures);
      median[clients == 1 ? 0 : 1][r] = result.medianUs;
      perSecond[clients == 1 ? 0 : 1][r] = result.perSecond;
    }
  }
  // Writers of different fields need not wait for one another.
  std::printf("\nUpdateShareField, each client on its own field: 8 clients / 1 client = %.1fx (goal >= 4x)\n",
              perSecond[0][1] > 0 ? perSecond[1][1] / perSecond[0][1] : 0);

  // The look-up on its own, as the server makes it.
  Odbc bare(g_pg);
  std::string lookup =
      "SELECT AUTHOR, NAME, OWNER, IPADDRESS, MESSAGE, ACCESSLIST, ATTENDEES FROM QUORSHARING WHERE VOURI = '" +
      uri(0) +
      "' AND SERVERID IN (SELECT SERVERID FROM QUORSERVER WHERE RENEWED > "
      "CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000 AS BIGINT) - 5000)";
  std::vector<double> times;
  for (int i = 0; i < 2000 && bare.ok; ++i) {
    const auto start = steady_clock::now();
    SQLExecDirect(bare.stmt, reinterpret_cast<SQLCHAR*>(lookup.data()), SQL_NTS);
    while (SQL_SUCCEEDED(SQLFetch(bare.stmt))) {
    }
    SQLFreeStmt(bare.stmt, SQL_CLOSE);
    times.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  const double lookupUs = times.empty() ? 0 : times[times.size() / 2];
  std::printf("\nthe sharing look-up alone (bare ODBC, median): %.1f us\n", lookupUs);
  std::printf("its share of an UpdateShareField with 1 client: %.0f%% of %.1f us (goal: at most one more round "
              "trip per call)\n",
              median[0][1] > 0 ? 100 * lookupUs / median[0][1] : 0, median[0][1]);

  PeerStallSetup peer;
  peer.coreB = core;
  peer.registryB = server.Dir() / "registry.reg";
  peer.tag = tag;
  for (int i = 0; i < kFields; ++i) peer.fieldsB.push_back(uri(i));
  peer.peerField = "urn:vocontent:covodb000:bench-" + tag + "-peer";
  peer.stallSeconds = stall;
  if (seconds < 1) peer.flood = 64;
  return PeerStall(peer, stats) ? 0 : 1;
}
