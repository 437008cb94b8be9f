// What memory_probe's hostile shapes share: a server of the shape's own
// (SQLite repository, local account store, an SQLite data source "data"
// with a table "few" of 10 rows), its idle and peak VmRSS, raw calls with a
// deadline, sessions of their own, and each figure printed next to its goal.
// A shape's file includes this and adds its entry to RunHostileShapes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "admin/VeltService.h"
#include "bench/bench_instance.h"
#include "bench/memory_probe_hostile.h"
#include "platform/com/hresult.h"
#include "testing/ServerProcess.h"
#include "testing/SignedSession.h"

namespace quor::probe::kit {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kOwner = "probe";
inline constexpr const char* kWatcher = "watch";
inline constexpr const char* kPassword = "probe-pw";
inline constexpr long kDefaultBudgetMB = 512;  // the budget of the shapes that set none of their own

double Mb(long kib);
double Since(Clock::time_point start);
std::string Seconds(double s);  // "failed" when infinite
std::string AboveIdle(long peakKiB, long idleKiB);

struct Goals {
  int missed = 0;
  void Line(const std::string& what, const std::string& figure, const std::string& goal, bool met);
};

// The server's highest VmRSS, sampled every 100 ms on a thread of its own.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid);
  ~PeakWatch() { Stop(); }
  PeakWatch(const PeakWatch&) = delete;
  PeakWatch& operator=(const PeakWatch&) = delete;
  void Stop();
  long PeakKiB() const { return peak_; }

 private:
  void Sample();
  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

struct ShapeServer {
  std::unique_ptr<soap::testing::ServerProcess> process;
  std::unique_ptr<admin::CVeltService> owner;  // signed in as kOwner
  std::string url;
  bench::Frame frame;  // the console's frame around a request
  long idle = 0;       // KiB
  pid_t pid = 0;

  ~ShapeServer();
  // A server that may still run a capped call is not waited for.
  void Kill();
  int Port() const { return process->Port(); }
};

// The target of the table "few" in a Query's <get>.
std::string TargetFew();

// What a shape's instance gets besides the defaults.
struct ServerSettings {
  long budgetMB = kDefaultBudgetMB;  // AllAnswersMemoryMB
  long perCallMB = 0;                // AnswerMemoryMB; 0: the default
  std::vector<std::pair<std::string, uint32_t>> serviceDwords;  // more service values
  std::vector<std::string> users;    // more users, with kPassword
  std::vector<std::string> args;     // quor-server's options
  std::string logLevel;              // LogLevel; empty: None, so the log table does not grow
  std::string adminUsers;            // AdminUsers (comma-separated), when not empty
};

// Prepares, starts and warms a server; false with the reason printed.
bool StartServer(const HostileOptions& o, const char* shape, const ServerSettings& settings, ShapeServer& s);
inline bool StartServer(const HostileOptions& o, const char* shape, long budgetMB, std::vector<std::string> args,
                        ShapeServer& s) {
  ServerSettings settings;
  settings.budgetMB = budgetMB;
  settings.args = std::move(args);
  return StartServer(o, shape, settings, s);
}

// Sessions of their own on the owner's ticket.
bool OpenSessions(const ShapeServer& s, size_t count, std::vector<bench::Session>& sessions);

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
// stops taking it) and reads the answer to its end, at most `cap` in all;
// from the loopback address `from` when given.
CallResult Call(int port, std::string_view request, std::chrono::seconds cap, size_t keep = 64 << 10,
                const char* from = nullptr);
// Runs the requests at once, each on a thread of its own.
std::vector<CallResult> CallAll(int port, const std::vector<std::string>& requests, std::chrono::seconds cap);
// What a client got, in a few words; "3 x HTTP 500 fault 0x80070057; 1 x ...";
// the range of the calls' times.
std::string Describe(const CallResult& r, int capSeconds);
std::string Summary(const std::vector<CallResult>& results, int capSeconds);
std::string TimeRange(const std::vector<CallResult>& results);

// Whether an ordinary signed-in call still answers.
bool Answers(admin::CVeltService& client);

// Call times in seconds (infinite for a failure), from several threads.
struct Latencies {
  void Add(double s);
  // The value at `share` of the sorted list (infinite when failures reach it).
  double Rank(double share);
  size_t Failed();
  size_t Count();

 private:
  std::vector<double> taken_;
  std::mutex lock_;
};

}  // namespace quor::probe::kit
