// The envelope's shapes of memory_probe's hostile run: the element flood's
// bodies in other forms, as large and as many, unauthenticated. Each body is
// a GetLogCount of the flood's size, whose bulk is
//   token     one value: the `user` element's text;
//   cdata     the same value in a CDATA section;
//   utf16     the token's body in UTF-16 (byte order mark, little-endian);
//   longname  one element in the method element whose name is that long;
// and floodmany sends the four forms round, 32 bodies from one client
// address, then 64 from 16 addresses (127.0.0.2 and up), under each budget
// of HostileOptions::floodManyBudgets, then cdata and utf16 bodies from 64
// addresses, one each, under the last of them. What a body makes the server hold is
// to stay a small multiple of its bytes whatever its form.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/hostile_kit.h"
#include "bench/hostile_shapes.h"
#include "bench/soak_wire.h"
#include "platform/soap/dispatcher.h"
#include "platform/text/text.h"

namespace quor::probe {

using namespace kit;

namespace {

// What the eight bodies of the element flood may make the server hold, and
// what a fault naming a long name may come to.
constexpr long kFloodGoalMB = 320;
constexpr size_t kShortFault = 4 << 10;
// floodmany's bodies and addresses.
constexpr int kManyOneAddress = 32, kManyAddresses = 16, kManyPerAddress = 4, kWideAddresses = 64;

enum class Form { Token, Cdata, Utf16, LongName };
constexpr const char* kFormNames[] = {"token", "cdata", "utf16", "longname"};

std::string Utf16Le(std::string_view utf8) {
  const std::u16string wide = text::Widen(utf8);
  std::string out("\xFF\xFE");
  out.reserve(2 + 2 * wide.size());
  for (const char16_t c : wide) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// A request whose body is `bytes` long, give or take the frame, in `form`.
std::string Request(const ShapeServer& s, Form form, size_t bytes) {
  const size_t bulk = bytes - std::min(bytes, s.frame.head.size() + s.frame.tail.size() + 64);
  std::string body = s.frame.head + "<GetLogCount>";
  body.reserve(bytes + 128);
  switch (form) {
    case Form::Token: (body += "<user>").append(bulk, 'A') += "</user>"; break;
    case Form::Cdata: (body += "<user><![CDATA[").append(bulk, 'A') += "]]></user>"; break;
    case Form::Utf16: (body += "<user>").append(bulk / 2, 'A') += "</user>"; break;
    case Form::LongName: (body += '<').append(bulk, 'a') += "/>"; break;
  }
  body += "</GetLogCount>" + s.frame.tail;
  if (form != Form::Utf16) return soak::PostText(soap::kCorePath, body);
  const std::string wide = Utf16Le(body);
  return "POST " + std::string(soap::kCorePath) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-16\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(wide.size()) + "\r\n\r\n" + wide;
}

size_t BodyBytes(const HostileOptions& o) { return 4 * static_cast<size_t>(o.floodElements); }

// Sends the requests at once, each on a connection of its own from its address.
std::vector<CallResult> CallFrom(int port, const std::vector<std::string>& requests,
                                 const std::vector<std::string>& from, std::chrono::seconds cap) {
  std::vector<CallResult> results(requests.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < requests.size(); ++i)
    threads.emplace_back([&, i] { results[i] = Call(port, requests[i], cap, 64 << 10, from[i].c_str()); });
  for (std::thread& t : threads) t.join();
  return results;
}

// Runs the requests on `s`: the server's peak above idle, in KiB; whether
// it answers afterwards.
long Peak(const HostileOptions& o, ShapeServer& s, const std::vector<std::string>& requests,
          const std::vector<std::string>& from, std::vector<CallResult>& results, bool& alive) {
  PeakWatch peak(s.pid);
  results = CallFrom(s.Port(), requests, from, std::chrono::seconds(o.capSeconds));
  peak.Stop();
  alive = s.process->Running() && Answers(*s.owner);
  std::printf("  clients got: %s (in %s)\n", Summary(results, o.capSeconds).c_str(), TimeRange(results).c_str());
  return std::max(0L, peak.PeakKiB() - s.idle);
}

bool FloodOf(const HostileOptions& o, Goals& goals, Form form) {
  const char* name = kFormNames[static_cast<int>(form)];
  ShapeServer s;
  if (!StartServer(o, name, kDefaultBudgetMB, {}, s)) return false;
  const std::string request = Request(s, form, BodyBytes(o));
  const std::vector<std::string> requests(static_cast<size_t>(o.floodClients), request);
  std::printf("%s: %d unauthenticated GetLogCount bodies of %.1f MB at once\n", name, o.floodClients,
              static_cast<double>(request.size() - request.find("\r\n\r\n") - 4) / 1e6);
  std::fflush(stdout);
  std::vector<CallResult> results;
  bool alive = false;
  const long above =
      Peak(o, s, requests, std::vector<std::string>(requests.size(), "127.0.0.1"), results, alive);
  goals.Line(std::string(name) + ": server memory above idle (peak)", AboveIdle(above + s.idle, s.idle),
             text::Format("<= %ld MB", kFloodGoalMB), above <= kFloodGoalMB << 10);
  if (form == Form::LongName) {
    size_t largest = 0;
    for (const CallResult& r : results) largest = std::max(largest, r.bytes);
    goals.Line("longname: the largest answer, head included", text::Format("%u bytes", uint64_t{largest}),
               text::Format("<= %u bytes", uint64_t{kShortFault}), largest > 0 && largest <= kShortFault);
  }
  goals.Line(std::string(name) + ": server answers afterwards", alive ? "yes" : "no", "yes", alive);
  return true;
}

// The requests of floodmany: the forms round.
std::vector<std::string> Many(const ShapeServer& s, size_t bodies, size_t bytes) {
  std::vector<std::string> forms;
  for (const Form f : {Form::Token, Form::Cdata, Form::Utf16, Form::LongName}) forms.push_back(Request(s, f, bytes));
  std::vector<std::string> out;
  for (size_t i = 0; i < bodies; ++i) out.push_back(forms[i % forms.size()]);
  return out;
}

}  // namespace

bool Token(const HostileOptions& o, Goals& goals) { return FloodOf(o, goals, Form::Token); }
bool Cdata(const HostileOptions& o, Goals& goals) { return FloodOf(o, goals, Form::Cdata); }
bool Utf16(const HostileOptions& o, Goals& goals) { return FloodOf(o, goals, Form::Utf16); }
bool LongName(const HostileOptions& o, Goals& goals) { return FloodOf(o, goals, Form::LongName); }

bool FloodMany(const HostileOptions& o, Goals& goals) {
  // Goals: the requests of many addresses hold what the budget admits, plus
  // what no reservation counts (the parser's buffers, the allocator's slack)
  // within 64 MB; those of one address at most a quarter of the budget, so
  // never more than the eight bodies of the flood's goal either.
  for (const long budget : o.floodManyBudgets) {
    for (const bool spread : {false, true}) {
      ShapeServer s;
      if (!StartServer(o, spread ? "floodmany (16 addresses)" : "floodmany (one address)", budget, {}, s))
        return false;
      const size_t bodies = spread ? size_t{kManyAddresses} * kManyPerAddress : size_t{kManyOneAddress};
      const std::vector<std::string> requests = Many(s, bodies, BodyBytes(o));
      std::vector<std::string> from;
      for (size_t i = 0; i < bodies; ++i)
        from.push_back(spread ? text::Format("127.0.0.%u", uint64_t{2 + i % kManyAddresses}) : "127.0.0.1");
      std::printf("floodmany: %zu unauthenticated bodies of %.1f MB at once (token, cdata, utf16, longname round) "
                  "from %s\n",
                  bodies, static_cast<double>(BodyBytes(o)) / 1e6,
                  spread ? text::Format("%d addresses", kManyAddresses).c_str() : "one address");
      std::fflush(stdout);
      std::vector<CallResult> results;
      bool alive = false;
      const long above = Peak(o, s, requests, from, results, alive);
      const long goal = spread ? budget + 64 : std::min(budget + 64, kFloodGoalMB);
      goals.Line(text::Format("floodmany: %u from %s at %ld MB: peak", uint64_t{bodies},
                              spread ? "16 addresses" : "one address", budget),
                 AboveIdle(above + s.idle, s.idle), text::Format("<= %ld MB", goal), above <= goal << 10);
      goals.Line("floodmany: server answers afterwards", alive ? "yes" : "no", "yes", alive);
    }
  }
  // One form from an address each, as many addresses as a botnet brings:
  // what no address's share bounds, strangers' share together does.
  for (const Form form : {Form::Cdata, Form::Utf16}) {
    const long budget = o.floodManyBudgets.back();
    const std::string name = text::Format("floodwide %s (%d addresses)", kFormNames[static_cast<int>(form)], kWideAddresses);
    ShapeServer s;
    if (!StartServer(o, name.c_str(), budget, {}, s)) return false;
    const std::vector<std::string> requests(kWideAddresses, Request(s, form, BodyBytes(o)));
    std::vector<std::string> from;
    for (int i = 0; i < kWideAddresses; ++i) from.push_back(text::Format("127.0.%u.%u", uint64_t(1 + i / 200), uint64_t(2 + i % 200)));
    std::printf("%s: %d unauthenticated bodies of %.1f MB at once\n", name.c_str(), kWideAddresses,
                static_cast<double>(BodyBytes(o)) / 1e6);
    std::fflush(stdout);
    std::vector<CallResult> results;
    bool alive = false;
    const long above = Peak(o, s, requests, from, results, alive);
    goals.Line(text::Format("%s at %ld MB: peak", name.c_str(), budget), AboveIdle(above + s.idle, s.idle),
               text::Format("<= %ld MB", budget + 64), above <= (budget + 64) << 10);
    goals.Line(name + ": server answers afterwards", alive ? "yes" : "no", "yes", alive);
  }
  return true;
}

}  // namespace quor::probe
