// memory_probe's shape "logrows": what strangers' failures write to the
// operation log, and what that costs signed-in writers. On a server at
// LogLevel Normal, signed-in writers put small contents (PutVOContent, each
// on a kept-alive connection of its own, signed as the console signs) for a
// set time, alone; then while flooders send GetLogCount with a made-up
// session as fast as they are answered, from one loopback address, then
// from 16 (127.0.0.2 and up). The rows each flood wrote are the owner's
// GetLogCount after it less before it (at Normal a signed-in success writes
// none).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/hostile_kit.h"
#include "bench/hostile_shapes.h"
#include "bench/soak_wire.h"
#include "platform/base/unique_fd.h"
#include "platform/eventlog/client_limiter.h"
#include "platform/soap/dispatcher.h"
#include "platform/text/text.h"
#include "testing/SignedSession.h"

namespace quor::probe {

using namespace std::chrono_literals;
using namespace kit;
using admin::CVeltService;

namespace {

// A POST that keeps its connection.
std::string KeptPost(std::string_view body) {
  return "POST " + std::string(soap::kCorePath) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// One request on a kept-alive connection, dialled again when the server
// closed it: the HTTP status (0: no answer).
int Exchange(UniqueFd& fd, int port, const char* from, const std::string& request, std::chrono::seconds cap) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!fd.valid()) fd = soak::Dial(port, from);
    if (!fd.valid()) return 0;
    if (soak::SendAll(fd.get(), request, cap)) {
      const soak::RawReply reply = soak::ReadReply(fd.get(), cap);
      if (reply.closed || reply.timedOut) fd = UniqueFd();
      if (reply.status != 0) return reply.status;
    } else {
      fd = UniqueFd();
    }
  }
  return 0;
}

// The rows of QUORLOG, asked as the owner; -1 when the call failed.
long RowCount(CVeltService& owner) {
  if (owner.BeginRequest("GetLogCount") != 0 || !owner.Invoke()) return -1;
  const std::string answer = owner.DecodedResult();
  const size_t at = answer.find("<logcount>");
  return at == std::string::npos ? -1 : std::strtol(answer.c_str() + at + 10, nullptr, 10);
}

struct Window {
  double seconds = 0;      // from the start to the last call's answer
  long writes = 0;         // signed-in PutVOContent answered 200
  long writeFailures = 0;  // any other answer
  long flood = 0;          // the flood's calls answered
  long rows = -1;          // rows the window added to QUORLOG
  double serverCpu = 0;    // seconds of CPU the server used in the window
  double Rate() const { return seconds > 0 ? static_cast<double>(writes) / seconds : 0; }
};

// The writers for `seconds`, and with `addresses` > 0 the flooders, spread
// over 127.0.0.2 and up, meanwhile.
Window Measure(ShapeServer& s, const HostileOptions& o, std::vector<bench::Session>& sessions, int addresses,
               std::atomic<long>& names) {
  Window w;
  const long before = RowCount(*s.owner);
  const int port = s.Port();
  const std::string content(200, 'c');
  std::string flood = s.frame.head + "<GetLogCount><user>no-such-session</user></GetLogCount>" + s.frame.tail;
  const std::string floodRequest = KeptPost(flood);
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0}, failures{0}, floods{0};
  std::vector<std::thread> threads;
  const double cpu = bench::ProcessCpu(s.pid);
  const auto start = Clock::now();
  for (int i = 0; addresses > 0 && i < o.logrowsFlooders; ++i)
    threads.emplace_back([&, i] {
      const std::string from = "127.0.0." + std::to_string(2 + i % addresses);
      UniqueFd fd;
      while (!stop)
        if (Exchange(fd, port, from.c_str(), floodRequest, std::chrono::seconds(o.capSeconds)) != 0) ++floods;
    });
  for (bench::Session& session : sessions)
    threads.emplace_back([&] {
      UniqueFd fd;
      while (!stop) {
        std::string name(1, 'w');  // GCC 12 warns of "w" + std::to_string() in release builds
        name += std::to_string(++names);
        const std::string request = KeptPost(bench::SignedRequest(session.handler.get(), s.frame, "PutVOContent",
                                                                  {{"name", name}, {"content", content}}));
        if (Exchange(fd, port, nullptr, request, std::chrono::seconds(o.capSeconds)) == 200) ++writes;
        else ++failures;
      }
    });
  while (Since(start) < o.logrowsSeconds && s.process->Running()) std::this_thread::sleep_for(50ms);
  stop = true;
  for (std::thread& t : threads) t.join();
  w.seconds = Since(start);
  w.serverCpu = bench::ProcessCpu(s.pid) - cpu;
  w.writes = writes;
  w.writeFailures = failures;
  w.flood = floods;
  const long after = RowCount(*s.owner);
  if (before >= 0 && after >= 0) w.rows = after - before;
  return w;
}

}  // namespace

bool StrangerRows(const HostileOptions& o, Goals& goals) {
  ServerSettings settings;
  settings.logLevel = o.logrowsLevel;
  ShapeServer s;
  if (!StartServer(o, "logrows", settings, s)) return false;
  std::vector<bench::Session> sessions;
  if (!OpenSessions(s, static_cast<size_t>(o.logrowsWriters), sessions)) return false;
  std::printf("logrows: LogLevel %s; %d signed-in writers put 200-character contents for %d s, alone, then "
              "while %d flooders send GetLogCount with a made-up session from 1 address, then from 16\n",
              o.logrowsLevel.c_str(), o.logrowsWriters, o.logrowsSeconds, o.logrowsFlooders);
  std::fflush(stdout);
  std::atomic<long> names{0};
  const Window alone = Measure(s, o, sessions, 0, names);
  std::printf("  alone: %ld PutVOContent in %.1f s = %.0f/s (%ld failed); %ld rows written; server CPU %.1f s\n",
              alone.writes, alone.seconds, alone.Rate(), alone.writeFailures, alone.rows, alone.serverCpu);
  std::fflush(stdout);
  for (const int wanted : {1, 16}) {
    const int addresses = std::min(wanted, o.logrowsFlooders);  // each flooder keeps one address
    const Window w = Measure(s, o, sessions, addresses, names);
    // Per address the burst and the rate over the window, and at most one
    // row telling of those left out before each row written.
    const double perAddress = eventlog::kBurst + eventlog::kPerSecond * w.seconds;
    const long bound = static_cast<long>(addresses * (perAddress + 1 + eventlog::kPerSecond * w.seconds));
    std::printf("  flood from %d address%s: %ld calls in %.1f s = %.0f/s; PutVOContent %ld = %.0f/s (%ld failed); "
                "%ld rows written; server CPU %.1f s\n",
                addresses, addresses == 1 ? "" : "es", w.flood, w.seconds, static_cast<double>(w.flood) / w.seconds,
                w.writes, w.Rate(), w.writeFailures, w.rows, w.serverCpu);
    const double ratio = alone.Rate() > 0 ? w.Rate() / alone.Rate() : 0;
    const std::string from = text::Format("%d address%s", addresses, addresses == 1 ? "" : "es");
    goals.Line("logrows: writes/s, flood from " + from + " / alone",
               text::Format("%.2f (%.0f / %.0f)", ratio, w.Rate(), alone.Rate()), ">= 0.7", ratio >= 0.7);
    goals.Line("logrows: rows the flood from " + from + " wrote",
               w.rows < 0 ? std::string("failed") : text::Format("%ld of %ld calls", w.rows, w.flood),
               "<= " + std::to_string(bound), w.rows >= 0 && w.rows <= bound);
    std::fflush(stdout);
  }
  const bool alive = s.process->Running() && Answers(*s.owner);
  goals.Line("logrows: server answers afterwards", alive ? "yes" : "no", "yes", alive);
  return true;
}

}  // namespace quor::probe
