// memory_probe's hostile Query conditions: one long string literal, many OR
// terms, and long IN lists of numbers, each sent alone and many at once
// under a budget, while another signed-in client calls GetLogCount and a
// small Query in a loop beside them.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "bench/hostile_kit.h"
#include "bench/hostile_shapes.h"
#include "bench/soak_wire.h"
#include "platform/text/text.h"

namespace quor::probe {

using namespace std::chrono_literals;
using namespace kit;
using admin::CVeltService;

namespace {

// A Query of "few" whose condition is `condition` (its text as written,
// escaped here).
std::string QueryOfFew(std::string_view condition) {
  return "<query><get><content>record</content>" + TargetFew() + "<condition>" + CVeltService::EscapeXml(condition) +
         "</condition></get></query>";
}

// Every row of "few" but one that equals a literal of `bytes` bytes: the
// answer is the table's 10 rows.
std::string LiteralQuery(size_t bytes) {
  std::string condition = "code <> '";
  condition.append(bytes, 'x');
  condition += "'";
  return QueryOfFew(condition);
}

// "id = 1 OR id = 2 OR ...": the table's rows up to `terms`.
std::string OrsQuery(long terms) {
  std::string condition;
  condition.reserve(static_cast<size_t>(terms) * 16);
  for (long i = 1; i <= terms; ++i) {
    if (i > 1) condition += " OR ";
    condition += "id = " + std::to_string(i);
  }
  return QueryOfFew(condition);
}

// "id IN (0, 1, ...)" of `numbers` numbers: the table's rows.
std::string InQuery(long numbers) {
  std::string condition = "id IN (";
  condition.reserve(static_cast<size_t>(numbers) * 9);
  for (long i = 0; i < numbers; ++i) {
    if (i > 0) condition += ", ";
    condition += std::to_string(i);
  }
  return QueryOfFew(condition + ")");
}

// The goal of one run: a single call within twice its own budget, calls at
// once (or, with `underAll`, a single one too) within the all-calls budget
// and 64 MB.
struct Run {
  std::string what;
  long calls = 1;
  long perCallMB = 0;  // AnswerMemoryMB; 0: the default
  long allMB = kDefaultBudgetMB;
  bool underAll = false;
};

long DefaultPerCallMB() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  return static_cast<long>(static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) / 8 >> 20);
}

// Sends `document` as `run.calls` signed-in Queries at once to a server of
// its own, with a client looping GetLogCount and a small Query beside them
// when there are several, and prints the peak above idle next to its goal.
bool Measure(const HostileOptions& o, const char* shape, const Run& run, const std::string& document,
             Goals& goals) {
  ServerSettings settings;
  settings.budgetMB = run.allMB;
  settings.perCallMB = run.perCallMB;
  // The request of one call is taken whole.
  if (document.size() + (1 << 20) > (16u << 20))
    settings.args = {"--max-body", std::to_string(document.size() + (4 << 20))};
  ShapeServer s;
  if (!StartServer(o, shape, settings, s)) return false;
  std::vector<bench::Session> sessions;
  if (!OpenSessions(s, static_cast<size_t>(run.calls), sessions)) return false;
  std::vector<std::string> requests;
  for (bench::Session& session : sessions)
    requests.push_back(soak::PostText(
        soap::kCorePath, bench::SignedRequest(session.handler.get(), s.frame, "Query", {{"sqlstmt", document}})));
  std::printf("%s: %s: %ld signed-in Queries at once, each a document of %.1f MB\n", shape, run.what.c_str(),
              run.calls, static_cast<double>(document.size()) / 1e6);
  std::fflush(stdout);

  // Beside several calls, one signed-in client in a loop.
  auto watcher = std::make_unique<CVeltService>();
  watcher->SetTimeout(std::chrono::seconds(o.capSeconds));
  if (run.calls > 1 && (watcher->Connect(s.url, kWatcher, kPassword) != 0 || !Answers(*watcher))) {
    std::fprintf(stderr, "memory_probe: %s: the client beside: %s\n", shape, watcher->FormatFault().c_str());
    return false;
  }
  const std::string small = QueryOfFew("id = 3");
  std::atomic<bool> stop{false};
  Latencies logCounts, smallQueries;
  std::thread beside;
  if (run.calls > 1)
    beside = std::thread([&] {
      while (!stop) {
        auto start = Clock::now();
        logCounts.Add(Answers(*watcher) ? Since(start) : std::numeric_limits<double>::infinity());
        start = Clock::now();
        watcher->BeginRequest("Query");
        watcher->AddParameter("sqlstmt", small);
        const bool ok = watcher->Invoke() && watcher->DecodedResult().find("<record>") != std::string::npos;
        smallQueries.Add(ok ? Since(start) : std::numeric_limits<double>::infinity());
      }
    });

  PeakWatch peak(s.pid);
  const std::vector<CallResult> results = CallAll(s.process->Port(), requests, std::chrono::seconds(o.capSeconds));
  peak.Stop();
  stop = true;
  if (beside.joinable()) beside.join();
  size_t records = 0;
  for (const CallResult& r : results) records += r.records;
  std::printf("  clients got: %s (in %s), %zu records in all\n", Summary(results, o.capSeconds).c_str(),
              TimeRange(results).c_str(), records);
  if (run.calls > 1)
    std::printf("  beside them: GetLogCount %zu calls, %zu failed, p50 %s, max %s; small Query %zu calls, %zu failed, "
                "p50 %s, max %s\n",
                logCounts.Count(), logCounts.Failed(), Seconds(logCounts.Rank(0.5)).c_str(),
                Seconds(logCounts.Rank(1.0)).c_str(), smallQueries.Count(), smallQueries.Failed(),
                Seconds(smallQueries.Rank(0.5)).c_str(), Seconds(smallQueries.Rank(1.0)).c_str());
  const bool perCall = run.calls == 1 && !run.underAll;
  const long goalMB = perCall ? 2 * (run.perCallMB > 0 ? run.perCallMB : DefaultPerCallMB()) : run.allMB + 64;
  const std::string goal = perCall ? text::Format("<= %ld MB (2 x AnswerMemoryMB)", goalMB)
                                   : text::Format("<= %ld MB (AllAnswersMemoryMB + 64)", goalMB);
  goals.Line(std::string(shape) + ": " + run.what + ", peak above idle", AboveIdle(peak.PeakKiB(), s.idle), goal,
             peak.PeakKiB() - s.idle <= goalMB << 10);
  const bool alive = s.process->Running() && Answers(*s.owner);
  goals.Line(std::string(shape) + ": " + run.what + ", server answers afterwards", alive ? "yes" : "no", "yes", alive);
  watcher->EndSession();
  return true;
}

}  // namespace

bool Literal(const HostileOptions& o, Goals& goals) {
  const std::string single = LiteralQuery(o.literalBytes);
  const std::string many = LiteralQuery(o.literalManyBytes);
  const std::string mb = text::Format("%.1f MB", static_cast<double>(o.literalBytes) / 1e6);
  const std::string manyMb = text::Format("%.1f MB", static_cast<double>(o.literalManyBytes) / 1e6);
  const Run runs[] = {
      {"one " + mb + " literal, AnswerMemoryMB " + std::to_string(o.literalPerCallMB), 1, o.literalPerCallMB},
      {std::to_string(o.literalAtOnce) + " x " + mb + ", AllAnswersMemoryMB " + std::to_string(o.literalAllMB),
       o.literalAtOnce, 0, o.literalAllMB},
      {std::to_string(o.literalMany) + " x " + manyMb + ", AllAnswersMemoryMB " + std::to_string(kDefaultBudgetMB),
       o.literalMany, 0, kDefaultBudgetMB},
      {std::to_string(o.literalSome) + " x " + manyMb + ", AllAnswersMemoryMB " + std::to_string(o.literalSomeMB),
       o.literalSome, 0, o.literalSomeMB},
  };
  for (size_t i = 0; i < std::size(runs); ++i)
    if (runs[i].calls > 0 && !Measure(o, "literal", runs[i], i < 2 ? single : many, goals)) return false;
  return true;
}

bool Ors(const HostileOptions& o, Goals& goals) {
  const std::string document = OrsQuery(o.orTerms);
  const std::string terms = std::to_string(o.orTerms) + " ORs";
  const Run runs[] = {
      {"one of " + terms + ", AllAnswersMemoryMB " + std::to_string(kDefaultBudgetMB), 1},
      {std::to_string(o.orsAtOnce) + " x " + terms + ", AllAnswersMemoryMB " + std::to_string(kDefaultBudgetMB),
       o.orsAtOnce},
  };
  for (const Run& run : runs)
    if (!Measure(o, "ors", run, document, goals)) return false;
  return true;
}

bool InList(const HostileOptions& o, Goals& goals) {
  const std::string one = InQuery(o.inNumbers), many = InQuery(o.inManyNumbers);
  const std::string numbers = std::to_string(o.inNumbers) + " numbers";
  const std::string manyNumbers = std::to_string(o.inManyNumbers) + " numbers";
  for (const long budget : o.inBudgets) {
    const std::string under = ", AllAnswersMemoryMB " + std::to_string(budget);
    const Run runs[] = {
        {"one of " + numbers + under, 1, 0, budget, true},
        {std::to_string(o.inAtOnce) + " x " + numbers + under, o.inAtOnce, 0, budget},
        {std::to_string(o.inMany) + " x " + manyNumbers + under, o.inMany, 0, budget},
    };
    for (size_t i = 0; i < std::size(runs); ++i)
      if (runs[i].calls > 0 && !Measure(o, "inlist", runs[i], i < 2 ? one : many, goals)) return false;
  }
  return true;
}

}  // namespace quor::probe
