// memory_probe's hostile shapes: what they share (see hostile_kit.h).
#include "bench/hostile_kit.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>

#include "bench/soak_server.h"
#include "bench/soak_wire.h"
#include "platform/base/unique_fd.h"
#include "platform/soap/http_client.h"
#include "platform/text/text.h"
#include "testing/SignedSession.h"

namespace quor::probe::kit {

namespace fs = std::filesystem;
namespace st = quor::soap::testing;
using namespace std::chrono_literals;
using admin::CVeltService;

namespace {
const char* const kLibraries[] = {"libQuorServiceCore.so", "libQuorAuth.so", "libQuorAccessor.so"};
}  // namespace

double Mb(long kib) { return static_cast<double>(kib) / 1024.0; }
double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
std::string Seconds(double s) { return std::isinf(s) ? "failed" : text::Format("%.3f s", s); }
std::string AboveIdle(long peak, long idle) { return text::Format("%.1f MB", Mb(std::max(0L, peak - idle))); }

void Goals::Line(const std::string& what, const std::string& figure, const std::string& goal, bool met) {
  std::printf("  %-50s %-44s goal %-10s %s\n", what.c_str(), figure.c_str(), goal.c_str(), met ? "PASS" : "MISS");
  missed += !met;
}

PeakWatch::PeakWatch(pid_t pid) : pid_(pid), thread_([this] { Sample(); }) {}

void PeakWatch::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void PeakWatch::Sample() {
  while (!stop_) {
    peak_ = std::max(peak_.load(), bench::ResidentKiB(pid_));
    std::this_thread::sleep_for(100ms);
  }
}

ShapeServer::~ShapeServer() {
  if (owner && process && process->Running()) owner->EndSession();
}

void ShapeServer::Kill() {
  if (process) process->Stop(SIGKILL);
}

std::string TargetFew() {
  return "<target><provider>MSDASQL.1</provider><dsn>data</dsn><catalog>main</catalog><table>few</table></target>";
}

bool StartServer(const HostileOptions& o, const char* shape, const ServerSettings& wanted, ShapeServer& s) {
  const auto made = Clock::now();
  s.process = std::make_unique<st::ServerProcess>(
      st::ServerProcess::Config{o.bin, o.lib, {std::begin(kLibraries), std::end(kLibraries)}, wanted.args},
      [&wanted](const fs::path& dir, const fs::path& registry, std::string& error) {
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
        settings.users.insert(settings.users.end(), wanted.users.begin(), wanted.users.end());
        settings.password = kPassword;
        settings.iterations = 1000;  // many sign-ins
        if (!wanted.logLevel.empty()) settings.logLevel = wanted.logLevel;
        settings.adminUsers = wanted.adminUsers;
        settings.serviceDwords = {{"AllAnswersMemoryMB", static_cast<uint32_t>(wanted.budgetMB)}};
        if (wanted.perCallMB > 0)
          settings.serviceDwords.emplace_back("AnswerMemoryMB", static_cast<uint32_t>(wanted.perCallMB));
        settings.serviceDwords.insert(settings.serviceDwords.end(), wanted.serviceDwords.begin(),
                                      wanted.serviceDwords.end());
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
  std::printf("\n== %s: quor-server %d on 127.0.0.1:%d, AllAnswersMemoryMB %ld%s, instance made in %.1f s; idle "
              "VmRSS %.1f MB\n",
              shape, static_cast<int>(s.pid), s.process->Port(), wanted.budgetMB,
              wanted.perCallMB > 0 ? text::Format(", AnswerMemoryMB %ld", wanted.perCallMB).c_str() : "",
              Since(made), Mb(s.idle));
  std::fflush(stdout);
  return true;
}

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

CallResult Call(int port, std::string_view request, std::chrono::seconds cap, size_t keep, const char* from) {
  CallResult r;
  const auto start = Clock::now(), until = start + cap;
  UniqueFd fd = soak::Dial(port, from);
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

std::string Describe(const CallResult& r, int capSeconds) {
  if (r.timedOut) return text::Format("no end within %d s", capSeconds);
  if (r.status == 0) return r.sent ? "no answer, connection closed" : "no answer, request not taken whole";
  std::string d = "HTTP " + std::to_string(r.status);
  if (FAILED(r.fault)) d += text::Format(" fault 0x%08X", static_cast<uint32_t>(r.fault));
  if (!r.complete) d += " cut off";
  if (!r.sent) d += " (request not taken whole)";
  return d;
}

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

std::vector<CallResult> CallAll(int port, const std::vector<std::string>& requests, std::chrono::seconds cap) {
  std::vector<CallResult> results(requests.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < requests.size(); ++i)
    threads.emplace_back([&, i] { results[i] = Call(port, requests[i], cap); });
  for (std::thread& t : threads) t.join();
  return results;
}

bool Answers(CVeltService& client) {
  client.BeginRequest("GetLogCount");
  return client.Invoke() && client.DecodedResult().find("<logcount>") != std::string::npos;
}

void Latencies::Add(double s) {
  std::lock_guard guard(lock_);
  taken_.push_back(s);
}

double Latencies::Rank(double share) {
  std::lock_guard guard(lock_);
  if (taken_.empty()) return std::numeric_limits<double>::infinity();
  std::vector<double> sorted = taken_;
  std::sort(sorted.begin(), sorted.end());
  const size_t at = static_cast<size_t>(std::ceil(share * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(at, 1, sorted.size()) - 1];
}

size_t Latencies::Failed() {
  std::lock_guard guard(lock_);
  return static_cast<size_t>(std::count_if(taken_.begin(), taken_.end(), [](double t) { return std::isinf(t); }));
}

size_t Latencies::Count() {
  std::lock_guard guard(lock_);
  return taken_.size();
}

}  // namespace quor::probe::kit
