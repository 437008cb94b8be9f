// memory_probe's shape "sessions": one account opens sessions as fast as it
// can, on its one ticket, while another account's session, opened first,
// stays idle; afterwards that session must still answer a signed call.
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/mac.h"
#include "bench/hostile_kit.h"
#include "bench/hostile_shapes.h"
#include "platform/soap/envelope.h"
#include "platform/soap/http_client.h"
#include "platform/text/text.h"

namespace quor::probe {

using namespace kit;

bool Sessions(const HostileOptions& o, Goals& goals) {
  ServerSettings settings;
  if (o.sessionsLimit > 0) settings.serviceDwords.emplace_back("SessionLimit", o.sessionsLimit);
  if (o.sessionsShare > 0) settings.serviceDwords.emplace_back("SessionsPerAccount", o.sessionsShare);
  ShapeServer s;
  if (!StartServer(o, "sessions", settings, s)) return false;

  // The other account's session: opened before the flood, then left alone.
  admin::CVeltService other;
  other.SetTimeout(std::chrono::seconds(o.capSeconds));
  if (other.Connect(s.url, kWatcher, kPassword) != 0) {
    std::fprintf(stderr, "memory_probe: sessions: sign-in of %s failed: %s\n", kWatcher, other.FormatFault().c_str());
    return false;
  }

  // One scheme and seed serve every OpenSession of the flood: its sessions
  // are never used, so no handler of their own is needed.
  auth::TokenHandlerPtr handler;
  com::Bstr scheme, seed;
  if (FAILED(auth::AcquireClientTokenHandler(com::Bstr(), &handler)) || !handler ||
      FAILED(auth::GetTokenScheme(handler.get(), &scheme)) || FAILED(auth::GetTokenSeed(handler.get(), &seed))) {
    std::fprintf(stderr, "memory_probe: sessions: no token handler\n");
    return false;
  }
  const soap::NamedValue params[] = {{"service", com::Bstr(u"qsc")},
                                     {"ticket", com::Bstr::FromUtf8(s.owner->Ticket())},
                                     {"tokenScheme", scheme},
                                     {"tokenSeed", seed}};
  const std::string request = soap::WriteRequest("OpenSession", params);
  std::printf("sessions: account %s opens %ld sessions on %d connections, SessionLimit %s, SessionsPerAccount %s; "
              "account %s's session opened first and left idle\n",
              kOwner, o.sessionsFlood, o.sessionsClients,
              o.sessionsLimit > 0 ? std::to_string(o.sessionsLimit).c_str() : "default",
              o.sessionsShare > 0 ? std::to_string(o.sessionsShare).c_str() : "default", kWatcher);
  std::fflush(stdout);

  std::atomic<long> next{0};
  std::mutex lock;
  std::map<std::string, long> outcomes;  // guarded by `lock`
  const auto start = Clock::now();
  PeakWatch peak(s.pid);
  std::vector<std::thread> clients;
  for (int c = 0; c < o.sessionsClients; ++c)
    clients.emplace_back([&] {
      soap::HttpClient http;
      http.SetTimeout(std::chrono::seconds(o.capSeconds));
      std::map<std::string, long> mine;
      while (next.fetch_add(1) < o.sessionsFlood) {
        const Result<soap::HttpReply> reply = http.Post(s.url, request);
        const Result<soap::Answer> answer =
            reply.ok() ? soap::ParseAnswer(reply->body) : Result<soap::Answer>(reply.status());
        if (!answer.ok())
          ++mine[text::Format("failed 0x%08X", static_cast<uint32_t>(answer.status().code()))];
        else if (answer->isFault)
          ++mine[text::Format("refused, fault 0x%08X", static_cast<uint32_t>(answer->fault.status))];
        else
          ++mine["opened"];
      }
      std::lock_guard guard(lock);
      for (const auto& [what, n] : mine) outcomes[what] += n;
    });
  for (std::thread& t : clients) t.join();
  peak.Stop();
  const double took = Since(start);

  std::string summary;
  for (const auto& [what, n] : outcomes) summary += text::Format("%s%ld %s", summary.empty() ? "" : "; ", n, what);
  std::printf("  the flood's OpenSession calls: %s (in %.1f s, %.0f a second); server memory above idle %s\n",
              summary.c_str(), took, static_cast<double>(o.sessionsFlood) / took,
              AboveIdle(peak.PeakKiB(), s.idle).c_str());
  const bool survived = Answers(other);
  if (!survived) std::printf("  %s's call: %s\n", kWatcher, other.FormatFault().c_str());
  goals.Line("sessions: the other account's session survives", survived ? "yes" : "no", "yes", survived);
  return true;
}

}  // namespace quor::probe
