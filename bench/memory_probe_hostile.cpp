// memory_probe's hostile shapes (see memory_probe_hostile.h): each prepares
// an instance of its own (SQLite repository, local account store, an SQLite
// data source "data" with a table "few" of 10 rows), starts quor-server,
// warms it and reads its VmRSS as idle, then sends what it is made of over
// raw connections, requests signed as the console's client signs them where
// a session is needed. VmRSS is sampled every 100 ms; no call, and no wait
// for the server, may take longer than the cap, so that every shape ends on
// a server that never answers.
#include "bench/memory_probe_hostile.h"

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
namespace {

namespace fs = std::filesystem;
namespace st = quor::soap::testing;
using namespace std::chrono_literals;
using admin::CVeltService;
using Clock = std::chrono::steady_clock;

constexpr const char* kOwner = "probe";
constexpr const char* kWatcher = "watch";
constexpr const char* kPassword = "probe-pw";
constexpr long kDefaultBudgetMB = 512;  // the budget of the shapes that set none of their own
const char* const kLibraries[] = {"libQuorServiceCore.so", "libQuorAuth.so", "libQuorAccessor.so"};

double Mb(long kib) { return static_cast<double>(kib) / 1024.0; }
double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
std::string Seconds(double s) { return std::isinf(s) ? "failed" : text::Format("%.3f s", s); }

struct Goals {
  int missed = 0;
  void Line(const std::string& what, const std::string& figure, const std::string& goal, bool met) {
    std::printf("  %-50s %-44s goal %-10s %s\n", what.c_str(), figure.c_str(), goal.c_str(), met ? "PASS" : "MISS");
    missed += !met;
  }
};

// The server's highest VmRSS, sampled every 100 ms on a thread of its own.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid) : pid_(pid), thread_([this] { Sample(); }) {}
  ~PeakWatch() { Stop(); }
  PeakWatch(const PeakWatch&) = delete;
  PeakWatch& operator=(const PeakWatch&) = delete;
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long PeakKiB() const { return peak_; }

 private:
  void Sample() {
    while (!stop_) {
      peak_ = std::max(peak_.load(), bench::ResidentKiB(pid_));
      std::this_thread::sleep_for(100ms);
    }
  }
  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// ---- A server of the shape's own ----------------------------------------------------------

struct ShapeServer {
  std::unique_ptr<st::ServerProcess> process;
  std::unique_ptr<CVeltService> owner;
  std::string url;
  bench::Frame frame;  // the console's frame around a request
  long idle = 0;       // KiB
  pid_t pid = 0;

  ~ShapeServer() {
    if (owner && process && process->Running()) owner->EndSession();
  }
  // A server that may still run a capped call is not waited for.
  void Kill() {
    if (process) process->Stop(SIGKILL);
  }
};

std::string TargetFew() {
  return "<target><provider>MSDASQL.1</provider><dsn>data</dsn><catalog>main</catalog><table>few</table></target>";
}

// Prepares, starts and warms a server with AllAnswersMemoryMB = budgetMB;
// false with the reason printed.
bool StartServer(const HostileOptions& o, const char* shape, long budgetMB, std::vector<std::string> args,
                 ShapeServer& s) {
  const auto made = Clock::now();
  s.process = std::make_unique<st::ServerProcess>(
      st::ServerProcess::Config{o.bin, o.lib, {std::begin(kLibraries), std::end(kLibraries)}, std::move(args)},
      [budgetMB](const fs::path& dir, const fs::path& registry, std::string& error) {
        const fs::path data = dir / "data.db";
        std::string out;
        if (soak::Shell("sqlite3 -batch " + soak::Quoted(data.string()) + " " +
                            soak::Quoted(bench::SqliteQueryTable("few", 10)),
                        &out) != 0) {
          error = "sqlite3 could not make the data source: " + out;
          return false;
        }
        bench::InstanceSettings settings;
        settings.users = {kOwner, kWatcher};
        settings.password = kPassword;
        settings.iterations = 1000;  // many sign-ins
        settings.serviceDwords = {{"AllAnswersMemoryMB", static_cast<uint32_t>(budgetMB)}};
        settings.homeFiles = {{"config/data.xml", bench::SqliteSourceSetting("data", data)}};
        fs::path repository;
        return bench::PrepareInstance(dir, registry, settings, repository, error);
      });
  if (!s.process->Error().empty()) {
    std::fprintf(stderr, "memory_probe: %s: %s\n", shape, s.process->Error().c_str());
    return false;
  }
  s.pid = s.process->Pid();
  s.url = s.process->Url(soap::kCorePath);
  s.owner = std::make_unique<CVeltService>();
  s.owner->SetTimeout(std::chrono::seconds(o.capSeconds));
  if (s.owner->Connect(s.url, kOwner, kPassword) != 0) {
    std::fprintf(stderr, "memory_probe: %s: sign-in failed: %s\n", shape, s.owner->FormatFault().c_str());
    s.owner.reset();
    return false;
  }
  if (!Must(*s.owner, "PutVOContent", {{"name", "warm"}, {"content", bench::TextContent(100000)}}) ||
      !Must(*s.owner, "GetVOContent", {{"name", "warm"}}) ||
      !Must(*s.owner, "Query", {{"sqlstmt", "<query><get><content>record</content>" + TargetFew() + "</get></query>"}}))
    return false;
  for (int i = 0; i < 3; ++i)
    if (!Must(*s.owner, "GetLogCount", {})) return false;
  s.frame = bench::FrameOf(*s.owner, "GetLogCount");
  std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
  s.idle = bench::ResidentKiB(s.pid);
  std::printf("\n== %s: quor-server %d on 127.0.0.1:%d, AllAnswersMemoryMB %ld, instance made in %.1f s; idle VmRSS "
              "%.1f MB\n",
              shape, static_cast<int>(s.pid), s.process->Port(), budgetMB, Since(made), Mb(s.idle));
  std::fflush(stdout);
  return true;
}

// Sessions of their own on the owner's ticket.
bool OpenSessions(const ShapeServer& s, size_t count, std::vector<bench::Session>& sessions) {
  soap::HttpClient http;
  sessions.resize(count);
  for (bench::Session& session : sessions) {
    std::string why;
    if (!bench::OpenSession(http, s.url, s.owner->Ticket(), session, why)) {
      std::fprintf(stderr, "memory_probe: no session: %s\n", why.c_str());
      return false;
    }
  }
  return true;
}

// ---- Raw calls with a deadline ----------------------------------------------------------------

struct CallResult {
  int status = 0;           // 0: no HTTP answer came
  HRESULT fault = S_OK;     // of a fault answer small enough to keep whole
  bool sent = false;        // the whole request went out
  bool complete = false;    // the answer came to its end
  bool timedOut = false;    // the cap passed first
  size_t bytes = 0;         // all of the answer, head included
  double seconds = 0;       // from the first byte sent to the answer's end
  std::string kept;         // the first `keep` bytes of the answer
  size_t records = 0;       // record elements in the answer, escaped or not
};

// Sends `request` on a connection of its own (whole, or until the server
// stops taking it) and reads the answer to its end, at most `cap` in all.
CallResult Call(int port, std::string_view request, std::chrono::seconds cap, size_t keep = 64 << 10) {
  CallResult r;
  const auto start = Clock::now(), until = start + cap;
  UniqueFd fd = soak::Dial(port);
  if (!fd.valid()) return r;
  r.sent = soak::SendAll(fd.get(), request, std::chrono::duration_cast<std::chrono::milliseconds>(cap));
  std::vector<char> buffer(1 << 16);
  std::string carry;
  size_t headEnd = std::string::npos, length = std::string::npos;
  std::string tail;
  for (;;) {
    if (Clock::now() >= until) {
      r.timedOut = true;
      break;
    }
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    const std::string_view got(buffer.data(), static_cast<size_t>(n));
    r.bytes += got.size();
    if (r.kept.size() < keep) r.kept.append(got.substr(0, keep - r.kept.size()));
    // Records counted as the answer passes: "<record" in a body, "&lt;record" in a value,
    // each once, when the byte after it has come.
    std::string text = carry;
    text.append(got);
    for (const std::string_view mark : {std::string_view("<record"), std::string_view("&lt;record")})
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + mark.size())) {
        const size_t next = at + mark.size();
        if (next >= carry.size() && next < text.size() &&
            (text[next] == '>' || text[next] == ' ' || text[next] == '&' || text[next] == '/'))
          ++r.records;
      }
    carry = text.substr(text.size() - std::min<size_t>(text.size(), 16));
    tail.append(got);
    if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    if (headEnd == std::string::npos && (headEnd = r.kept.find("\r\n\r\n")) != std::string::npos) {
      std::string head = r.kept.substr(0, headEnd);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
    if (headEnd != std::string::npos && length != std::string::npos && r.bytes >= headEnd + 4 + length) break;
  }
  r.seconds = Since(start);
  if (r.kept.starts_with("HTTP/1.")) r.status = std::atoi(r.kept.c_str() + 9);
  if (headEnd != std::string::npos)
    r.complete = length != std::string::npos ? r.bytes >= headEnd + 4 + length : tail.ends_with("\r\n0\r\n\r\n");
  if (r.complete && length != std::string::npos && headEnd + 4 + length <= r.kept.size())
    soak::AnswerOutputs(std::string_view(r.kept).substr(headEnd + 4, length), r.fault);
  return r;
}

// What a client got, in a few words.
std::string Describe(const CallResult& r, int capSeconds) {
  if (r.timedOut) return text::Format("no end within %d s", capSeconds);
  if (r.status == 0) return r.sent ? "no answer, connection closed" : "no answer, request not taken whole";
  std::string d = "HTTP " + std::to_string(r.status);
  if (FAILED(r.fault)) d += text::Format(" fault 0x%08X", static_cast<uint32_t>(r.fault));
  if (!r.complete) d += " cut off";
  if (!r.sent) d += " (request not taken whole)";
  return d;
}

// "3 x HTTP 500 fault 0x80070057; 1 x ..."
std::string Summary(const std::vector<CallResult>& results, int capSeconds) {
  std::map<std::string, int> kinds;
  for (const CallResult& r : results) ++kinds[Describe(r, capSeconds)];
  std::string out;
  for (const auto& [what, count] : kinds) out += (out.empty() ? "" : "; ") + std::to_string(count) + " x " + what;
  return out;
}

std::string TimeRange(const std::vector<CallResult>& results) {
  double low = std::numeric_limits<double>::infinity(), high = 0;
  for (const CallResult& r : results) low = std::min(low, r.seconds), high = std::max(high, r.seconds);
  return results.empty() ? "none" : text::Format("%.2f to %.2f s", low, high);
}

// Runs `count` calls at once, each on a thread of its own.
std::vector<CallResult> CallAll(int port, const std::vector<std::string>& requests, std::chrono::seconds cap) {
  std::vector<CallResult> results(requests.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < requests.size(); ++i)
    threads.emplace_back([&, i] { results[i] = Call(port, requests[i], cap); });
  for (std::thread& t : threads) t.join();
  return results;
}

// Whether an ordinary signed-in call still answers.
bool Answers(CVeltService& client) {
  client.BeginRequest("GetLogCount");
  return client.Invoke() && client.DecodedResult().find("<logcount>") != std::string::npos;
}

std::string AboveIdle(long peak, long idle) { return text::Format("%.1f MB", Mb(std::max(0L, peak - idle))); }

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

struct Latencies {
  std::vector<double> taken;  // seconds; infinite for a failure
  std::mutex lock;
  void Add(double s) {
    std::lock_guard guard(lock);
    taken.push_back(s);
  }
  // The value at `share` of the sorted list (infinite when failures reach it).
  double Rank(double share) {
    std::lock_guard guard(lock);
    if (taken.empty()) return std::numeric_limits<double>::infinity();
    std::vector<double> sorted = taken;
    std::sort(sorted.begin(), sorted.end());
    const size_t at = static_cast<size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(at, 1, sorted.size()) - 1];
  }
  size_t Failed() {
    std::lock_guard guard(lock);
    return static_cast<size_t>(std::count_if(taken.begin(), taken.end(), [](double t) { return std::isinf(t); }));
  }
  size_t Count() {
    std::lock_guard guard(lock);
    return taken.size();
  }
};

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

}  // namespace

bool RunHostileShapes(const HostileOptions& o) {
  Goals goals;
  bool measured = true;
  using Shape = bool (*)(const HostileOptions&, Goals&);
  const std::pair<const char*, Shape> shapes[] = {{"flood", Flood},           {"bomb", Bombs},
                                                  {"wide", Wide},             {"starve", Starve},
                                                  {"statements", Statements}, {"sigterm", Sigterm}};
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
