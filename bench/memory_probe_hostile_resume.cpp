// memory_probe's hostile shapes on what a server keeps between calls: the
// resume queue under a loop of puts over one share field, and a large
// unifier file loaded, then removed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/hostile_kit.h"
#include "bench/hostile_shapes.h"
#include "bench/soak_server.h"
#include "platform/text/text.h"

namespace quor::probe {

using namespace std::chrono_literals;
using namespace kit;
namespace fs = std::filesystem;

namespace {

// The queue's bound on the entries of one user and name
// (CResumeQueue::kEntriesPerName).
constexpr long kResumeBound = 8;

// The keys of an answer, in order: "RESUME:<n>" each.
std::vector<std::string> ResumeKeys(const std::string& decoded) {
  static const std::regex key("<resumeID>(RESUME:[0-9]+)</resumeID>");
  std::vector<std::string> keys;
  for (auto it = std::sregex_iterator(decoded.begin(), decoded.end(), key); it != std::sregex_iterator(); ++it)
    keys.push_back((*it)[1].str());
  return keys;
}

// "rows bytes" of QUORRESUME, read from the repository file.
bool RepositoryRows(const fs::path& repository, long& rows, long& bytes) {
  std::string out;
  if (soak::Shell("sqlite3 -batch -separator ' ' " + soak::Quoted(repository.string()) +
                      " 'SELECT COUNT(*), COALESCE(SUM(LENGTH(ARGUMENTS)), 0) FROM QUORRESUME'",
                  &out) != 0)
    return false;
  return std::sscanf(out.c_str(), "%ld %ld", &rows, &bytes) == 2;
}

}  // namespace

// ---- The resume queue -------------------------------------------------------------------

bool Resume(const HostileOptions& o, Goals& goals) {
  ShapeServer s;
  if (!StartServer(o, "resume", kDefaultBudgetMB, {}, s)) return false;
  const long fieldBytes = o.resumeFieldKB * 1000;
  const std::string field = bench::TextContent(fieldBytes);
  if (!Must(*s.owner, "PutShareField", {{"author", kOwner}, {"name", "hot"}, {"field", field}})) return false;
  std::printf("resume: %ld PutShareField of %ld KB over one existing share field, one after the other\n",
              o.resumePuts, o.resumeFieldKB);
  std::fflush(stdout);
  PeakWatch peak(s.pid);
  const auto start = Clock::now();
  std::vector<std::string> answered;
  for (long i = 0; i < o.resumePuts; ++i) {
    if (!Must(*s.owner, "PutShareField", {{"author", kOwner}, {"name", "hot"}, {"field", field}})) return false;
    const std::vector<std::string> keys = ResumeKeys(s.owner->DecodedResult());
    if (keys.size() != 1) {
      std::fprintf(stderr, "memory_probe: resume: not a resume ID: %s\n", s.owner->DecodedResult().c_str());
      return false;
    }
    answered.push_back(keys.front());
  }
  const double took = Since(start);
  peak.Stop();
  if (!Must(*s.owner, "GetResumeIDList", {{"name", "hot"}})) return false;
  const std::vector<std::string> listed = ResumeKeys(s.owner->DecodedResult());
  long rows = -1, bytes = -1;
  if (!RepositoryRows(s.process->Dir() / "repo.db", rows, bytes)) {
    std::fprintf(stderr, "memory_probe: resume: sqlite3 could not read the repository\n");
    return false;
  }
  std::printf("  %ld puts in %.1f s; repository file %.1f MB\n", o.resumePuts, took,
              static_cast<double>(fs::file_size(s.process->Dir() / "repo.db")) / 1e6);
  // The newest keys answered, oldest first: what a bounded queue keeps.
  const size_t kept = std::min(answered.size(), static_cast<size_t>(kResumeBound));
  const bool newest = listed == std::vector<std::string>(answered.end() - static_cast<long>(kept), answered.end());
  goals.Line("resume: entries listed for the field", std::to_string(listed.size()),
             "<= " + std::to_string(kResumeBound), static_cast<long>(listed.size()) <= kResumeBound);
  goals.Line("resume: the ones kept are the newest answered", newest ? "yes" : "no", "yes", newest);
  const long rowGoal = kResumeBound * (fieldBytes + 1000);
  goals.Line("resume: rows in QUORRESUME, bytes they hold",
             text::Format("%ld rows, %.1f MB", rows, static_cast<double>(bytes) / 1e6),
             text::Format("<= %ld, %.1f MB", kResumeBound, static_cast<double>(rowGoal) / 1e6),
             rows <= kResumeBound && bytes <= rowGoal);
  // The server keeps no entry in memory; the margin is the calls' own.
  constexpr long kMarginMB = 32;
  const long memoryGoalKiB = kResumeBound * fieldBytes / 1024 + (kMarginMB << 10);
  goals.Line("resume: server memory above idle (peak)", AboveIdle(peak.PeakKiB(), s.idle),
             text::Format("<= %.1f MB", Mb(memoryGoalKiB)), peak.PeakKiB() - s.idle <= memoryGoalKiB);
  return true;
}

// ---- A large unifier file -----------------------------------------------------------------

namespace {

// A rule over the table "few" of "data" with pattern records enough to make
// `bytes` of text.
std::string LargeRule(long bytes) {
  std::string rule =
      "<unifyrule><Provider>MSDASQL.1</Provider><Dsn>data</Dsn><Catalog>main</Catalog><unify>full outer join"
      "</unify><table name=\"few\">";
  for (long i = 0; static_cast<long>(rule.size()) < bytes; ++i)
    rule += text::Format("<pattern><lid>l%07ld</lid><rid>r%07ld</rid></pattern>", i, i);
  return rule + "</table></unifyrule>";
}

}  // namespace

namespace {

// One server at AllAnswersMemoryMB `budgetMB`: the file written,
// ReLoadUnifyTable and a Query; then the file removed, ReLoadUnifyTable and
// a Query. Reading the file is held to the budget: loaded when the budget
// `holds` it, else left out with the budget's fault naming it, the server
// answering either way.
bool UnifierAt(const HostileOptions& o, long budgetMB, bool holds, Goals& goals) {
  ServerSettings settings;
  settings.adminUsers = kOwner;
  settings.budgetMB = budgetMB;
  ShapeServer s;
  if (!StartServer(o, "unifier", settings, s)) return false;
  const fs::path file = s.process->Dir() / "home" / "unifier" / "large.xml";
  {
    std::ofstream out(file, std::ios::binary);
    out << LargeRule(o.unifierMB << 20);
    if (!out) {
      std::fprintf(stderr, "memory_probe: unifier: cannot write %s\n", file.c_str());
      return false;
    }
  }
  const double fileMB = static_cast<double>(fs::file_size(file)) / 1e6;
  std::printf("unifier: a unifier file of %.1f MB (one rule of short pattern records) at AllAnswersMemoryMB %ld, "
              "ReLoadUnifyTable and a Query; then the file removed, ReLoadUnifyTable and a Query\n",
              fileMB, budgetMB);
  std::fflush(stdout);
  const std::string query = "<query><get><content>record</content>" + TargetFew() + "</get></query>";
  PeakWatch peak(s.pid);
  const auto start = Clock::now();
  s.owner->BeginRequest("ReLoadUnifyTable");
  const bool loaded = s.owner->Invoke();
  const std::string fault = loaded ? std::string() : s.owner->FormatFault();
  const double readIn = Since(start);
  if (!Must(*s.owner, "Query", {{"sqlstmt", query}})) return false;
  std::this_thread::sleep_for(1s);
  const long held = bench::ResidentKiB(s.pid);
  peak.Stop();
  fs::remove(file);
  if (!Must(*s.owner, "ReLoadUnifyTable", {}) || !Must(*s.owner, "Query", {{"sqlstmt", query}})) return false;
  std::this_thread::sleep_for(1s);
  const long after = bench::ResidentKiB(s.pid);
  std::printf("  %s in %.2f s; VmRSS idle %.1f MB, then %.1f MB (peak %.1f MB), after %.1f MB\n",
              loaded ? "loaded" : ("refused (" + fault + ")").c_str(), readIn, Mb(s.idle), Mb(held),
              Mb(peak.PeakKiB()), Mb(after));
  const std::string at = text::Format("unifier at AllAnswersMemoryMB %ld: ", budgetMB);
  // What reading it holds is reserved; what no reservation counts (the
  // allocator's slack, the text read again for a file not in UTF-8) stays
  // within 64 MB.
  const long peakGoalMB = budgetMB + 64;
  goals.Line(at + "peak above idle", AboveIdle(peak.PeakKiB(), s.idle), "<= " + std::to_string(peakGoalMB) + " MB",
             peak.PeakKiB() - s.idle <= peakGoalMB << 10);
  if (holds) {
    goals.Line(at + "loaded", loaded ? "yes" : fault, "yes", loaded);
    // The table the rule becomes; its parsed tree goes as the rule is read.
    const long loadedGoalMB = 8 * o.unifierMB;
    goals.Line(at + "server memory above idle, loaded", AboveIdle(held, s.idle),
               "<= " + std::to_string(loadedGoalMB) + " MB", held - s.idle <= loadedGoalMB << 10);
  } else {
    const bool named = fault.find("large.xml") != std::string::npos && fault.find("0x8007000E") != std::string::npos;
    goals.Line(at + "refused with the budget's fault naming the file", loaded ? "loaded" : named ? "yes" : fault,
               "yes", !loaded && named);
  }
  constexpr long kMarginMB = 32;
  goals.Line(at + "server memory above idle, removed and reloaded", AboveIdle(after, s.idle),
             "<= " + std::to_string(kMarginMB) + " MB", after - s.idle <= kMarginMB << 10);
  return true;
}

}  // namespace

// Reading the file takes about 25 times the file: under a budget of 8
// times it, and of 32.
bool Unifier(const HostileOptions& o, Goals& goals) {
  return UnifierAt(o, 8 * o.unifierMB, false, goals) && UnifierAt(o, 32 * o.unifierMB, true, goals);
}

}  // namespace quor::probe
