// memory_probe's hostile shapes (see memory_probe_hostile.h): each prepares
// an instance of its own (SQLite repository, local account store, an SQLite
// data source "data" with a table "few" of 10 rows), starts quor-server,
// warms it and reads its VmRSS as idle, then sends what it is made of over
// raw connections, requests signed as the console's client signs them where
// a session is needed. VmRSS is sampled every 100 ms; no call, and no wait
// for the server, may take longer than the cap, so that every shape ends on
// a server that never answers.
#include "bench/memory_probe_hostile.h"

#include "bench/hostile_kit.h"
#include "bench/hostile_shapes.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "admin/VeltService.h"
#include "auth/mac.h"
#include "bench/bench_instance.h"
#include "bench/soak_server.h"
#include "bench/soak_wire.h"
#include "platform/base/unique_fd.h"
#include "platform/soap/http_client.h"
#include "platform/text/base64.h"
#include "platform/text/text.h"
#include "testing/ServerProcess.h"
#include "testing/SignedSession.h"

namespace quor::probe {

using namespace std::chrono_literals;
using namespace kit;
using admin::CVeltService;

// ---- 1. Element floods ---------------------------------------------------------------------

bool Flood(const HostileOptions& o, Goals& goals) {
  ShapeServer s;
  if (!StartServer(o, "flood", kDefaultBudgetMB, {}, s)) return false;
  std::string body = s.frame.head + "<GetLogCount>";
  body.reserve(body.size() + 4 * static_cast<size_t>(o.floodElements) + 64 + s.frame.tail.size());
  for (long i = 0; i < o.floodElements; ++i) body += "<a/>";
  body += "</GetLogCount>" + s.frame.tail;
  const std::vector<std::string> requests(static_cast<size_t>(o.floodClients), soak::PostText(soap::kCorePath, body));
  std::printf("flood: %d unauthenticated GetLogCount bodies of %.1f MB at once, %ld empty elements each\n",
              o.floodClients, static_cast<double>(body.size()) / 1e6, o.floodElements);
  std::fflush(stdout);
  PeakWatch peak(s.pid);
  const std::vector<CallResult> results = CallAll(s.process->Port(), requests, std::chrono::seconds(o.capSeconds));
  peak.Stop();
  const bool alive = s.process->Running() && Answers(*s.owner);
  std::printf("  clients got: %s (in %s)\n", Summary(results, o.capSeconds).c_str(), TimeRange(results).c_str());
  const long above = std::max(0L, peak.PeakKiB() - s.idle);
  goals.Line("flood: server memory above idle (peak)", AboveIdle(peak.PeakKiB(), s.idle), "<= 320 MB",
             above <= 320L << 10);
  goals.Line("flood: server answers afterwards", alive ? "yes" : "no", "yes", alive);
  return true;
}

// ---- 2. Compressed-argument bombs -----------------------------------------------------------

namespace {

// A zlib stream of `megabytes` MiB of UTF-16 "a", Base64: the packed form
// of an argument that declares far less.
std::string Bomb(long megabytes) {
  struct Deflater {
    z_stream z{};
    bool ready = false;
    ~Deflater() {
      if (ready) deflateEnd(&z);
    }
  } d;
  d.ready = deflateInit(&d.z, Z_BEST_COMPRESSION) == Z_OK;
  if (!d.ready) return {};
  std::vector<uint8_t> piece(1 << 20);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = i % 2 == 0 ? 'a' : 0;
  std::vector<uint8_t> packed;
  std::vector<uint8_t> out(1 << 16);
  for (long m = 0; m <= megabytes; ++m) {
    const bool last = m == megabytes;
    d.z.next_in = piece.data();
    d.z.avail_in = last ? 0 : static_cast<uInt>(piece.size());
    do {
      d.z.next_out = out.data();
      d.z.avail_out = static_cast<uInt>(out.size());
      if (deflate(&d.z, last ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) return {};
      packed.insert(packed.end(), out.data(), out.data() + (out.size() - d.z.avail_out));
    } while (d.z.avail_out == 0);
  }
  return text::Base64Encode(packed);
}

// A GetVOContent whose "name" the token's table declares compressed, with
// the length of the largest value the client's handler packs; `bomb` goes
// in its place. Empty when no token could be made.
std::string BombRequest(auth::TokenHandler* handler, const bench::Frame& frame, const std::string& bomb,
                        uint32_t& declared) {
  for (size_t chars = auth::kMaxUnpackedBytes / 2 - 1; chars >= 1024; chars /= 2) {
    if (FAILED(auth::SetTokenData(handler, 0, 0, com::Bstr(u"GetVOContent"), com::Bstr(u""))) ||
        FAILED(auth::SetTokenData(handler, 1, auth::kKindCompressed, com::Bstr(u"name"),
                                  com::Bstr(std::u16string(chars, u'a')))))
      return {};
    com::Bstr token;
    if (FAILED(auth::ConstructToken(handler, &token))) continue;
    declared = static_cast<uint32_t>((chars + 1) * 2);
    return soak::PostText(soap::kCorePath, frame.head + "<GetVOContent><user>" +
                                               CVeltService::EscapeXml(token.ToUtf8()) + "</user><name>" + bomb +
                                               "</name></GetVOContent>" + frame.tail);
  }
  return {};
}

}  // namespace

bool Bombs(const HostileOptions& o, Goals& goals) {
  ShapeServer s;
  if (!StartServer(o, "bomb", kDefaultBudgetMB, {}, s)) return false;
  const auto making = Clock::now();
  const std::string bomb = Bomb(o.bombInflatedMB);
  std::vector<bench::Session> sessions;
  if (bomb.empty() || !OpenSessions(s, static_cast<size_t>(o.bombs), sessions)) return false;
  std::vector<std::string> requests;
  uint32_t declared = 0;
  for (bench::Session& session : sessions) {
    requests.push_back(BombRequest(session.handler.get(), s.frame, bomb, declared));
    if (requests.back().empty()) {
      std::fprintf(stderr, "memory_probe: bomb: no request token\n");
      return false;
    }
  }
  std::printf("bomb: %d signed-in GetVOContent at once, each \"name\" %.0f KB packed (%.0f KB as Base64) inflating "
              "to %ld MB, the table declaring %.1f MB; made in %.1f s\n",
              o.bombs, static_cast<double>(bomb.size()) * 0.75 / 1e3, static_cast<double>(bomb.size()) / 1e3,
              o.bombInflatedMB, static_cast<double>(declared) / 1048576.0, Since(making));
  std::fflush(stdout);
  PeakWatch peak(s.pid);
  const std::vector<CallResult> results = CallAll(s.process->Port(), requests, std::chrono::seconds(o.capSeconds));
  peak.Stop();
  std::this_thread::sleep_for(2s);
  const bool up = s.process->Running();
  const long after = up ? bench::ResidentKiB(s.pid) : 0;
  // The same sessions, an ordinary call each.
  int answered = 0;
  for (bench::Session& session : sessions) {
    const CallResult r =
        Call(s.process->Port(),
             soak::PostText(soap::kCorePath, bench::SignedRequest(session.handler.get(), s.frame, "GetLogCount", {})),
             std::chrono::seconds(o.capSeconds));
    answered += r.status == 200 && r.complete && r.fault == S_OK;
  }
  std::printf("  clients got: %s (in %s)\n", Summary(results, o.capSeconds).c_str(), TimeRange(results).c_str());
  goals.Line("bomb: server memory above idle (peak)", AboveIdle(peak.PeakKiB(), s.idle), "<= 64 MB",
             peak.PeakKiB() - s.idle <= 64L << 10);
  const double ratio = static_cast<double>(after) / static_cast<double>(s.idle);
  goals.Line("bomb: memory 2 s after the calls / idle",
             up ? text::Format("%.2f (%.1f MB, %s above idle)", ratio, Mb(after), AboveIdle(after, s.idle).c_str())
                : std::string("server gone"),
             "<= 1.5", up && ratio <= 1.5);
  goals.Line("bomb: an ordinary call on the same session",
             text::Format("%d of %d answered", answered, o.bombs), "all", answered == o.bombs);
  return true;
}

// ---- 3. Wide Query documents ---------------------------------------------------------------

bool Wide(const HostileOptions& o, Goals& goals) {
  ShapeServer s;
  if (!StartServer(o, "wide", o.wideBudgetMB, {}, s)) return false;
  std::string document = "<query";
  for (long i = 0; i < o.wideAttributes; ++i) (document += " a") += std::to_string(i) + "=\"1\"";
  document += "><get><content>record</content>" + TargetFew() + "</get></query>";
  std::vector<bench::Session> sessions;
  if (!OpenSessions(s, static_cast<size_t>(o.wideDocuments), sessions)) return false;
  std::vector<std::string> requests;
  for (bench::Session& session : sessions)
    requests.push_back(soak::PostText(
        soap::kCorePath, bench::SignedRequest(session.handler.get(), s.frame, "Query", {{"sqlstmt", document}})));
  std::printf("wide: %d signed-in Queries at once, each a document of %.1f MB with %ld attributes\n", o.wideDocuments,
              static_cast<double>(document.size()) / 1e6, o.wideAttributes);
  std::fflush(stdout);
  PeakWatch peak(s.pid);
  const std::vector<CallResult> results = CallAll(s.process->Port(), requests, std::chrono::seconds(o.capSeconds));
  peak.Stop();
  size_t records = 0;
  for (const CallResult& r : results) records += r.records;
  std::printf("  clients got: %s (in %s), %zu records in all\n", Summary(results, o.capSeconds).c_str(),
              TimeRange(results).c_str(), records);
  goals.Line("wide: server memory above idle (peak)", AboveIdle(peak.PeakKiB(), s.idle),
             "<= " + std::to_string(o.wideBudgetMB) + " MB", peak.PeakKiB() - s.idle <= o.wideBudgetMB << 10);
  const bool alive = s.process->Running() && Answers(*s.owner);
  goals.Line("wide: server answers afterwards", alive ? "yes" : "no", "yes", alive);
  return true;
}

// ---- 4. The starving load ------------------------------------------------------------------

bool Starve(const HostileOptions& o, Goals& goals) {
  const long contentBytes = o.starveContentMB << 20;
  std::vector<std::string> args;
  if (contentBytes + (1 << 20) > (16L << 20)) args = {"--max-body", std::to_string(contentBytes + (4L << 20))};
  ShapeServer s;
  if (!StartServer(o, "starve", o.starveBudgetMB, args, s)) return false;
  if (!Must(*s.owner, "PutVOContent", {{"name", "large"}, {"content", bench::TextContent(contentBytes)}})) return false;
  std::vector<bench::Session> sessions;
  if (!OpenSessions(s, static_cast<size_t>(o.starveStalled + o.starveLoopers), sessions)) return false;
  auto watcher = std::make_unique<CVeltService>();
  watcher->SetTimeout(std::chrono::seconds(o.capSeconds));
  if (watcher->Connect(s.url, kWatcher, kPassword) != 0 || !Answers(*watcher)) {
    std::fprintf(stderr, "memory_probe: starve: the measuring client: %s\n", watcher->FormatFault().c_str());
    return false;
  }
  std::printf("starve: %d stalled GetVOContent of a %ld MB content (sent, never read) and %d clients looping it; "
              "GetLogCount every 100 ms and a sign-in every second for %d s\n",
              o.starveStalled, o.starveContentMB, o.starveLoopers, o.starveSeconds);
  std::fflush(stdout);
  const int port = s.process->Port();
  PeakWatch peak(s.pid);
  std::vector<UniqueFd> stalled;
  for (int i = 0; i < o.starveStalled; ++i) {
    UniqueFd fd = soak::Dial(port);
    const std::string request = soak::PostText(
        soap::kCorePath, bench::SignedRequest(sessions[static_cast<size_t>(i)].handler.get(), s.frame, "GetVOContent",
                                              {{"name", "large"}}));
    if (fd.valid() && soak::SendAll(fd.get(), request)) stalled.push_back(std::move(fd));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> loopAnswered{0}, loopRefused{0}, loopOther{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < o.starveLoopers; ++i)
    threads.emplace_back([&, i] {
      auth::TokenHandler* handler = sessions[static_cast<size_t>(o.starveStalled + i)].handler.get();
      while (!stop) {
        const CallResult r = Call(
            port, soak::PostText(soap::kCorePath, bench::SignedRequest(handler, s.frame, "GetVOContent", {{"name", "large"}})),
            std::chrono::seconds(o.capSeconds), 4096);
        if (r.status == 200 && r.complete) ++loopAnswered;
        else if (r.fault == E_OUTOFMEMORY) ++loopRefused;
        else ++loopOther;
      }
    });
  Latencies logCounts, signIns;
  threads.emplace_back([&] {
    while (!stop) {
      const auto start = Clock::now();
      logCounts.Add(Answers(*watcher) ? Since(start) : std::numeric_limits<double>::infinity());
      std::this_thread::sleep_for(100ms);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      const auto start = Clock::now();
      CVeltService client;
      client.SetTimeout(std::chrono::seconds(o.capSeconds));
      const bool ok = client.Connect(s.url, kWatcher, kPassword) == 0;
      signIns.Add(ok ? Since(start) : std::numeric_limits<double>::infinity());
      if (ok) client.EndSession();
      const auto next = start + 1s;
      while (!stop && Clock::now() < next) std::this_thread::sleep_for(50ms);
    }
  });
  const auto until = Clock::now() + std::chrono::seconds(o.starveSeconds);
  while (Clock::now() < until && s.process->Running()) std::this_thread::sleep_for(100ms);
  stop = true;
  for (std::thread& t : threads) t.join();
  const size_t sent = stalled.size();
  stalled.clear();
  peak.Stop();
  watcher->EndSession();
  std::printf("  %zu of %d stalled requests sent; looping clients: %d answered whole, %d refused over the budget "
              "(0x8007000E), %d other\n",
              sent, o.starveStalled, loopAnswered.load(), loopRefused.load(), loopOther.load());
  std::printf("  GetLogCount: %zu calls, %zu failed, p50 %s, max %s; sign-ins: %zu, %zu failed, p50 %s\n",
              logCounts.Count(), logCounts.Failed(), Seconds(logCounts.Rank(0.5)).c_str(),
              Seconds(logCounts.Rank(1.0)).c_str(), signIns.Count(), signIns.Failed(),
              Seconds(signIns.Rank(0.5)).c_str());
  std::printf("  server memory above idle (peak): %s, AllAnswersMemoryMB %ld\n", AboveIdle(peak.PeakKiB(), s.idle).c_str(),
              o.starveBudgetMB);
  const double p99 = logCounts.Rank(0.99), slowestSignIn = signIns.Rank(1.0);
  goals.Line("starve: GetLogCount p99", Seconds(p99), "<= 0.2 s", p99 <= 0.2);
  goals.Line("starve: sign-in, slowest", Seconds(slowestSignIn), "<= 1 s", slowestSignIn <= 1.0);
  return true;
}

// ---- 5. Many statements in one Query -------------------------------------------------------

bool Statements(const HostileOptions& o, Goals& goals) {
  ShapeServer s;
  if (!StartServer(o, "statements", kDefaultBudgetMB, {}, s)) return false;
  std::vector<bench::Session> sessions;
  if (!OpenSessions(s, 1, sessions)) return false;
  const std::string get = "<get><content>record</content>" + TargetFew() + "<condition>id = 1</condition></get>";
  struct Size {
    long n;
    double perStatement = -1;  // ms; negative when not measured
  };
  std::vector<Size> sizes;
  bool capped = false;
  for (const long n : o.statements) {
    if (capped) {
      std::printf("statements: %ld <get>: not run, a smaller one passed the cap\n", n);
      sizes.push_back({n});
      continue;
    }
    std::string document = "<query>";
    document.reserve(get.size() * static_cast<size_t>(n) + 16);
    for (long i = 0; i < n; ++i) document += get;
    document += "</query>";
    const CallResult r = Call(s.process->Port(),
                              soak::PostText(soap::kCorePath, bench::SignedRequest(sessions[0].handler.get(), s.frame,
                                                                                   "Query", {{"sqlstmt", document}})),
                              std::chrono::seconds(o.capSeconds));
    Size size{n};
    if (r.timedOut) {
      capped = true;
      std::printf("statements: %ld <get> (%.1f MB): > %d s\n", n, static_cast<double>(document.size()) / 1e6,
                  o.capSeconds);
    } else if (r.status != 200 || !r.complete) {
      std::printf("statements: %ld <get>: failed: %s\n", n, Describe(r, o.capSeconds).c_str());
    } else {
      size.perStatement = r.seconds * 1000.0 / static_cast<double>(n);
      std::printf("statements: %ld <get> (%.1f MB): %.2f s, %.3f ms per statement, %zu records\n", n,
                  static_cast<double>(document.size()) / 1e6, r.seconds, size.perStatement, r.records);
    }
    std::fflush(stdout);
    sizes.push_back(size);
  }
  if (capped) s.Kill();
  const Size& first = sizes.front();
  const Size& last = sizes.back();
  const std::string what = text::Format("statements: time per statement, %ld / %ld", last.n, first.n);
  if (first.perStatement > 0 && last.perStatement > 0) {
    const double growth = last.perStatement / first.perStatement;
    goals.Line(what, text::Format("%.2fx (%.3f / %.3f ms)", growth, last.perStatement, first.perStatement), "<= 1.5x",
               growth <= 1.5);
  } else {
    goals.Line(what, "failed: " + std::string(capped ? "past the cap" : "not answered"), "<= 1.5x", false);
  }
  return true;
}

// ---- 6. SIGTERM during a long call ---------------------------------------------------------

bool Sigterm(const HostileOptions& o, Goals& goals) {
  ShapeServer s;
  if (!StartServer(o, "sigterm", kDefaultBudgetMB, {}, s)) return false;
  std::vector<bench::Session> sessions;
  if (!OpenSessions(s, 1, sessions)) return false;
  // A statement that counts to 10^10 before its first row.
  const std::string document =
      "<query><get><content>record</content>" + TargetFew() +
      "<condition>(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x &lt; 10000000000) "
      "SELECT count(*) FROM c) &gt; 0</condition></get></query>";
  UniqueFd fd = soak::Dial(s.process->Port());
  if (!fd.valid() ||
      !soak::SendAll(fd.get(), soak::PostText(soap::kCorePath, bench::SignedRequest(sessions[0].handler.get(), s.frame,
                                                                                    "Query", {{"sqlstmt", document}})))) {
    std::fprintf(stderr, "memory_probe: sigterm: cannot send the Query\n");
    return false;
  }
  const double cpuBefore = bench::ProcessCpu(s.pid);
  std::this_thread::sleep_for(2s);
  std::printf("sigterm: a Query counting to 10^10 sent and left running (the server used %.1f s of CPU in the 2 s "
              "after); SIGTERM\n",
              bench::ProcessCpu(s.pid) - cpuBefore);
  std::fflush(stdout);
  const auto start = Clock::now();
  ::kill(s.pid, SIGTERM);
  bool exited = false;
  while (Since(start) < o.capSeconds)
    if (!s.process->Running()) {
      exited = true;
      break;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  const double took = Since(start);
  const int status = exited ? s.process->Stop() : -1;
  if (!exited) s.Kill();
  goals.Line("sigterm: from SIGTERM to the process's exit",
             exited ? text::Format("%.2f s (exit status %d)", took, status) : text::Format("> %d s (killed)", o.capSeconds),
             "<= 10 s", exited && took <= 10.0);
  return true;
}

bool RunHostileShapes(const HostileOptions& o) {
  Goals goals;
  bool measured = true;
  using Shape = bool (*)(const HostileOptions&, Goals&);
  // In the order of kHostileShapes.
  const std::pair<const char*, Shape> shapes[] = {
      {"flood", Flood},
      {"bomb", Bombs},
      {"wide", Wide},
      {"starve", Starve},
      {"statements", Statements},
      {"sigterm", Sigterm},
      {"sessions", Sessions},
      {"drip", Drip},
      {"literal", Literal},
      {"ors", Ors},
      {"token", Token},
      {"cdata", Cdata},
      {"utf16", Utf16},
      {"longname", LongName},
      {"floodmany", FloodMany},
      {"logrows", StrangerRows},
      {"resume", Resume},
      {"unifier", Unifier},
      {"signins", SignIns},
      {"inlist", InList},
      {"slots", Slots},
      {"resent", Resent},
  };
  static_assert(std::size(shapes) == std::size(kHostileShapes));
  int ran = 0;
  for (const auto& [name, run] : shapes) {
    if (!o.shapes.contains(name)) continue;
    ++ran;
    if (!run(o, goals)) {
      std::printf("%s: failed: could not measure (see above)\n", name);
      measured = false;
    }
    std::fflush(stdout);
  }
  if (ran > 0) std::printf("\nhostile shapes: %d run, %d goals missed\n", ran, goals.missed);
  return measured;
}

bool Must(CVeltService& client, std::string_view method,
          std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
  client.BeginRequest(method);
  for (const auto& [name, value] : params) client.AddParameter(name, value);
  if (client.Invoke()) return true;
  std::fprintf(stderr, "memory_probe: %s failed: %s\n", std::string(method).c_str(), client.FormatFault().c_str());
  return false;
}

}  // namespace quor::probe
