// memory_probe's shape `drip`: connections that declare a body of 16 MiB and
// send it a byte a second, from many client addresses (127.0.0.2 and up:
// Linux routes all of 127/8 to loopback), beside signed-in calls that need
// much of the memory budget. A drip the server closes is opened again from
// its address, as an attacker would. Three parts:
//   a. `dripFew` drips from `dripAddresses` addresses at AllAnswersMemoryMB
//      `dripBudgetMB`, while a signed-in client loops GetVOContent of a
//      `dripContentMB` content (on the same server as c);
//   b. `dripMany` drips from as many addresses at the default budget, the
//      same loop (skipped when 0);
//   c. `dripShared` drips from 127.0.0.2 while signed-in PutVOContent of
//      1.5 MB go from 127.0.0.2 too (behind a balancer, every user shares
//      one address).
// Each prints the failed legitimate calls (goal 0), the server's peak above
// idle and how and when the server closed the drips.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_instance.h"
#include "bench/hostile_kit.h"
#include "bench/hostile_shapes.h"
#include "bench/soak_wire.h"
#include "platform/base/unique_fd.h"
#include "platform/text/text.h"
#include "testing/SignedSession.h"

namespace quor::probe {

using namespace std::chrono_literals;
using namespace kit;

namespace {

constexpr uint64_t kDeclared = uint64_t{16} << 20;
constexpr long kSharedPut = 1536 * 1024;  // part c's content

std::string Address(int i) { return "127.0.0." + std::to_string(2 + i); }

// `count` connections, each from Address(i % addresses), that declare
// kDeclared bytes of body and send one byte a second; one the server
// closes is opened again. On a thread of their own until Stop.
class Drips {
 public:
  Drips(int port, int count, int addresses) : port_(port), addresses_(std::max(addresses, 1)) {
    drips_.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < drips_.size(); ++i) Open(i);
    thread_ = std::thread([this] { Run(); });
  }
  ~Drips() { Stop(); }
  Drips(const Drips&) = delete;
  Drips& operator=(const Drips&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Drip& d : drips_) d.fd.Reset();
  }

  // After Stop: how the server closed them.
  std::string Report() const {
    std::map<int, std::vector<double>> lived;  // by status, 0 for none
    for (const auto& [seconds, status] : closings_) lived[status].push_back(seconds);
    std::string report = text::Format("%zu drips opened, %zu closed by the server:", opened_, closings_.size());
    for (auto& [status, seconds] : lived) {
      std::sort(seconds.begin(), seconds.end());
      report += text::Format(" %zu %s after %.1f s (p50; %.1f to %.1f);", seconds.size(),
                             status ? text::Format("with %d", status).c_str() : "unanswered",
                             seconds[seconds.size() / 2], seconds.front(), seconds.back());
    }
    if (lived.empty()) report += " none;";
    report.pop_back();
    if (failedOpens_) report += text::Format("; %zu connects failed", failedOpens_);
    return report;
  }

 private:
  struct Drip {
    UniqueFd fd;
    Clock::time_point opened;
    std::string in;  // the start of what the server said
  };

  void Open(size_t i) {
    Drip& d = drips_[i];
    const std::string from = Address(static_cast<int>(i % static_cast<size_t>(addresses_)));
    d.fd = soak::Dial(port_, from.c_str());
    d.in.clear();
    d.opened = Clock::now();
    const std::string head = "POST " + std::string(soap::kCorePath) +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
                             "Content-Length: " + std::to_string(kDeclared) + "\r\n\r\n";
    if (!d.fd.valid() || !soak::SendAll(d.fd.get(), head, 5s)) {
      d.fd.Reset();
      ++failedOpens_;
      return;
    }
    ++opened_;
  }

  void Closed(size_t i) {
    Drip& d = drips_[i];
    closings_.emplace_back(Since(d.opened), d.in.starts_with("HTTP/1.") ? std::atoi(d.in.c_str() + 9) : 0);
    d.fd.Reset();
    if (!stop_) Open(i);
  }

  void Run() {
    auto tick = Clock::now() + 1s;
    std::vector<pollfd> fds(drips_.size());
    while (!stop_) {
      if (Clock::now() >= tick) {
        tick += 1s;
        for (size_t i = 0; i < drips_.size(); ++i) {
          if (!drips_[i].fd.valid()) {
            Open(i);  // one whose connect failed tries again
            continue;
          }
          if (::send(drips_[i].fd.get(), " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) Closed(i);
        }
      }
      for (size_t i = 0; i < drips_.size(); ++i) fds[i] = {drips_[i].fd.valid() ? drips_[i].fd.get() : -1, POLLIN, 0};
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < drips_.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || !drips_[i].fd.valid()) continue;
        char buffer[4096];
        const ssize_t n = ::recv(drips_[i].fd.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
          drips_[i].in.append(buffer, std::min<size_t>(static_cast<size_t>(n), 256));
          continue;
        }
        Closed(i);
      }
    }
  }

  const int port_;
  const int addresses_;
  std::vector<Drip> drips_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Kept by the thread; read after Stop.
  std::vector<std::pair<double, int>> closings_;  // seconds lived, status (0: none)
  size_t opened_ = 0, failedOpens_ = 0;
};

// A signed-in call repeated for `seconds`: how many, how many failed, and
// what the first failure got.
struct Loop {
  int calls = 0, failed = 0;
  std::string firstFailure;
};

// The fault's text in an answer (empty when it has none).
std::string FaultText(std::string_view answer) {
  const size_t at = answer.find("<faultstring>");
  if (at == std::string_view::npos) return {};
  const size_t end = answer.find("</faultstring>", at);
  return std::string(answer.substr(at + 13, std::min<size_t>(end - at - 13, 200)));
}

// Part a or b: GetVOContent of the large content, looped beside the drips.
Loop ReadLoop(const ShapeServer& s, bench::Session& session, int seconds, int capSeconds) {
  Loop loop;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until && s.process->Running()) {
    const std::string body =
        bench::SignedRequest(session.handler.get(), s.frame, "GetVOContent", {{"name", "large"}});
    const CallResult r = Call(s.Port(), soak::PostText(soap::kCorePath, body), std::chrono::seconds(capSeconds), 4096);
    ++loop.calls;
    if (r.status == 200 && r.complete && SUCCEEDED(r.fault)) continue;
    if (loop.failed++ == 0) loop.firstFailure = Describe(r, capSeconds) + " " + FaultText(r.kept);
  }
  return loop;
}

// Part c: PutVOContent of 1.5 MB from `from`.
Loop PutLoop(const ShapeServer& s, bench::Session& session, const std::string& from, int seconds, int capSeconds) {
  Loop loop;
  const std::string content = bench::TextContent(kSharedPut);
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until && s.process->Running()) {
    const soak::RawReply r = soak::Exchange(
        s.Port(),
        soak::PostText(soap::kCorePath, bench::SignedRequest(session.handler.get(), s.frame, "PutVOContent",
                                                             {{"name", "shared"}, {"content", content}})),
        std::chrono::seconds(capSeconds), from.c_str());
    HRESULT fault = S_OK;
    soak::AnswerOutputs(r.body, fault);
    ++loop.calls;
    if (r.status == 200 && SUCCEEDED(fault)) continue;
    if (loop.failed++ == 0)
      loop.firstFailure = text::Format("HTTP %d fault 0x%08X %s", r.status, static_cast<uint32_t>(fault),
                                       FaultText(r.body).c_str());
  }
  return loop;
}

// Drips beside a read loop on `s`; the figures next to their goals.
void ReadPart(const HostileOptions& o, ShapeServer& s, bench::Session& session, const char* part, int drips,
              int addresses, const std::string& budget, Goals& goals) {
  std::printf("drip (%s): %d drips from %d addresses (%s); a signed-in client loops GetVOContent of %ld MiB "
              "for %d s\n",
              part, drips, addresses, budget.c_str(), o.dripContentMB, o.dripSeconds);
  std::fflush(stdout);
  PeakWatch peak(s.pid);
  Drips attack(s.Port(), drips, addresses);
  std::this_thread::sleep_for(500ms);  // their heads are read
  const Loop loop = ReadLoop(s, session, o.dripSeconds, o.capSeconds);
  attack.Stop();
  peak.Stop();
  std::printf("  %s\n  GetVOContent: %d calls, %d failed%s%s\n  server memory above idle (peak): %s\n",
              attack.Report().c_str(), loop.calls, loop.failed, loop.failed ? "; the first: " : "",
              loop.firstFailure.c_str(), AboveIdle(peak.PeakKiB(), s.idle).c_str());
  goals.Line(text::Format("drip (%s): %d drips, GetVOContent failed", part, drips),
             text::Format("%d of %d", loop.failed, loop.calls), "0", loop.failed == 0 && loop.calls > 0);
}

}  // namespace

bool Drip(const HostileOptions& o, Goals& goals) {
  std::vector<std::string> args;
  if (o.dripReadTimeout > 0) args = {"--read-timeout", std::to_string(o.dripReadTimeout)};
  const auto prepare = [&](ShapeServer& s, bench::Session& session) {
    std::vector<bench::Session> sessions;
    if (!Must(*s.owner, "PutVOContent", {{"name", "large"}, {"content", bench::TextContent(o.dripContentMB << 20)}}) ||
        !OpenSessions(s, 1, sessions))
      return false;
    session = std::move(sessions.front());
    return true;
  };
  {
    ShapeServer s;
    bench::Session session;
    if (!StartServer(o, "drip", o.dripBudgetMB, args, s) || !prepare(s, session)) return false;
    ReadPart(o, s, session, "a", o.dripFew, o.dripAddresses,
             text::Format("AllAnswersMemoryMB %ld", o.dripBudgetMB), goals);

    const std::string from = Address(0);
    std::printf("drip (c): %d drips from %s; signed-in PutVOContent of 1.5 MB from %s too, for %d s\n", o.dripShared,
                from.c_str(), from.c_str(), o.dripSeconds);
    std::fflush(stdout);
    PeakWatch peak(s.pid);
    Drips attack(s.Port(), o.dripShared, 1);
    std::this_thread::sleep_for(500ms);
    const Loop loop = PutLoop(s, session, from, o.dripSeconds, o.capSeconds);
    attack.Stop();
    peak.Stop();
    std::printf("  %s\n  PutVOContent: %d calls, %d failed%s%s\n  server memory above idle (peak): %s\n",
                attack.Report().c_str(), loop.calls, loop.failed, loop.failed ? "; the first: " : "",
                loop.firstFailure.c_str(), AboveIdle(peak.PeakKiB(), s.idle).c_str());
    goals.Line(text::Format("drip (c): %d drips, PutVOContent there failed", o.dripShared),
               text::Format("%d of %d", loop.failed, loop.calls), "0", loop.failed == 0 && loop.calls > 0);
    const bool alive = s.process->Running() && Answers(*s.owner);
    goals.Line("drip: server answers afterwards", alive ? "yes" : "no", "yes", alive);
  }
  if (o.dripMany > 0) {
    ShapeServer s;
    bench::Session session;
    // 0: the budget's default, a quarter of the machine's memory.
    if (!StartServer(o, "drip (b)", 0, args, s) || !prepare(s, session)) return false;
    ReadPart(o, s, session, "b", o.dripMany, o.dripAddresses, "the default AllAnswersMemoryMB", goals);
  }
  return true;
}

}  // namespace quor::probe
