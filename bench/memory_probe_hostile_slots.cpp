// memory_probe's hostile connection shapes:
//   slots    5,000 connections that never send a byte (reopened as soon as
//            the server closes one), from one address and then from 64,
//            while 16 fresh clients sign in and make a call, all at once;
//   resent   24 connections from 8 addresses resending unauthenticated
//            12 MB bodies, while 18 signed-in users upload 4 MiB each.
// Goals: every fresh sign-in and every signed-in upload answered, and the
// server's peak within the budget and 64 MB.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/hostile_kit.h"
#include "bench/hostile_shapes.h"
#include "bench/soak_wire.h"
#include "platform/base/unique_fd.h"
#include "platform/text/text.h"

namespace quor::probe {

using namespace std::chrono_literals;
using namespace kit;
using admin::CVeltService;

namespace {

constexpr int kSilent = 5000, kFresh = 16;
constexpr int kResenders = 24, kResentAddresses = 8, kUploaders = 18;
constexpr size_t kResentBytes = 12u << 20, kUpload = 4u << 20;

std::string From(int i) { return text::Format("127.0.%u.%u", uint64_t(2 + i / 250), uint64_t(1 + i % 250)); }

// Keeps `count` connections open from `addresses` addresses, sending nothing,
// each reopened once the server closes it; counts the reopenings.
class Silent {
 public:
  Silent(int port, int count, int addresses) : port_(port), fds_(count), addresses_(addresses) {
    for (int i = 0; i < count; ++i) Open(i);
    thread_ = std::thread([this] { Run(); });
  }
  ~Silent() {
    stop_ = true;
    thread_.join();
  }
  long Reopened() const { return reopened_; }

 private:
  void Open(int i) { fds_[i] = soak::Dial(port_, From(i % addresses_).c_str()); }
  void Run() {
    std::vector<pollfd> p(fds_.size());
    while (!stop_) {
      for (size_t i = 0; i < fds_.size(); ++i) p[i] = {fds_[i].valid() ? fds_[i].get() : -1, POLLIN, 0};
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char sink[512];
        if (::recv(fds_[i].get(), sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
        Open(static_cast<int>(i));
        ++reopened_;
      }
    }
  }
  const int port_;
  std::vector<UniqueFd> fds_;
  const int addresses_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

bool RaiseDescriptors(rlim_t want) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  r.rlim_cur = std::min(std::max(r.rlim_cur, want), r.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur >= want;
}

}  // namespace

bool Slots(const HostileOptions& o, Goals& goals) {
  if (!RaiseDescriptors(kSilent + 1024)) {
    std::printf("slots: the descriptor limit is under %d\n", kSilent + 1024);
    return false;
  }
  for (const int addresses : {1, 64}) {
    ShapeServer s;
    const std::string name = text::Format("slots (%d address%s)", addresses, addresses == 1 ? "" : "es");
    if (!StartServer(o, name.c_str(), kDefaultBudgetMB, {}, s)) return false;
    PeakWatch peak(s.pid);
    Silent silent(s.Port(), kSilent, addresses);
    std::this_thread::sleep_for(2s);  // the server at its cap, the attacker reopening
    std::atomic<int> answered{0};
    Latencies times;
    std::vector<std::thread> fresh;
    for (int i = 0; i < kFresh; ++i)
      fresh.emplace_back([&] {
        const auto began = Clock::now();
        CVeltService client;
        const bool ok = client.Connect(s.url, kWatcher, kPassword) == 0 && Answers(client);
        answered += ok;
        times.Add(ok ? Since(began) : std::numeric_limits<double>::infinity());
      });
    for (std::thread& t : fresh) t.join();
    peak.Stop();
    std::printf("%s: %d silent connections, reopened %ld times while %d fresh clients signed in\n", name.c_str(),
                kSilent, silent.Reopened(), kFresh);
    goals.Line(name + ": fresh sign-ins answered", text::Format("%d of %d", answered.load(), kFresh),
               text::Format("%d of %d", kFresh, kFresh), answered == kFresh);
    goals.Line(name + ": slowest sign-in and call", Seconds(times.Rank(1.0)), "(figure)", true);
    goals.Line(name + ": peak", AboveIdle(peak.PeakKiB(), s.idle), text::Format("<= %ld MB", kDefaultBudgetMB + 64),
               peak.PeakKiB() - s.idle <= (kDefaultBudgetMB + 64) << 10);
  }
  return true;
}

bool Resent(const HostileOptions& o, Goals& goals) {
  constexpr long kBudget = 256;
  ShapeServer s;
  ServerSettings settings;
  settings.budgetMB = kBudget;
  if (!StartServer(o, "resent", settings, s)) return false;
  PeakWatch peak(s.pid);
  std::string body = s.frame.head + "<GetLogCount><user>";
  body.append(kResentBytes, 'r');
  body += "</user></GetLogCount>" + s.frame.tail;
  const std::string request = "POST " + std::string(soap::kCorePath) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::atomic<bool> stop{false};
  std::atomic<long> resent{0};
  std::vector<std::thread> strangers;
  for (int i = 0; i < kResenders; ++i)
    strangers.emplace_back([&, i] {
      const std::string from = text::Format("127.0.0.%u", uint64_t(2 + i % kResentAddresses));
      while (!stop) {
        Call(s.Port(), request, 30s, 256, from.c_str());
        ++resent;
      }
    });
  std::this_thread::sleep_for(1s);
  const std::string content(kUpload, 'u');
  std::atomic<int> answered{0};
  std::vector<std::thread> uploads;
  for (int i = 0; i < kUploaders; ++i)
    uploads.emplace_back([&, i] {
      CVeltService client;
      if (client.Connect(s.url, kWatcher, kPassword) != 0) return;
      client.BeginRequest("PutVOContent");
      client.AddParameter("name", "upload" + std::to_string(i));
      client.AddParameter("content", content);
      answered += client.Invoke();
    });
  for (std::thread& t : uploads) t.join();
  stop = true;
  for (std::thread& t : strangers) t.join();
  peak.Stop();
  std::printf("resent: %d connections from %d addresses resent %ld bodies of 12 MB while %d users uploaded 4 MiB\n",
              kResenders, kResentAddresses, resent.load(), kUploaders);
  goals.Line("resent: signed-in 4 MiB uploads answered", text::Format("%d of %d", answered.load(), kUploaders),
             text::Format("%d of %d", kUploaders, kUploaders), answered == kUploaders);
  goals.Line("resent: peak", AboveIdle(peak.PeakKiB(), s.idle), text::Format("<= %ld MB", kBudget + 64),
             peak.PeakKiB() - s.idle <= (kBudget + 64) << 10);
  return true;
}

}  // namespace quor::probe
