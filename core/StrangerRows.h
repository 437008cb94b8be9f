// The failures of strangers: failed calls whose caller is not signed in
// (the request token named no live session or did not pass, a sign-in or a
// session refused, a session key that closes none). So that a stranger
// cannot fill the repository, nor take the processors from signed-in callers
// by failing as fast as it is answered, such failures from one client
// address have the event log's allowance (client_limiter.h: 32 failures at
// once, then 4 a second). Within it they write their rows; past it they are
// counted, and their answers are held back before they are sent (a
// second, by quor-server: a client that fails again at once then fails once
// a second a connection, however fast the server could answer it). How
// many were left out is told in a row before one written, at most once in
// kTellEvery an address: such a client is left out about once a second,
// and a row for each would add one to every four its allowance writes.
// Addresses past the table share one allowance and one count. A signed-in
// caller's failures are always written, never held.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/store/LogDBConnectImpl.h"
#include "platform/eventlog/client_limiter.h"

namespace quor::core {

class CStrangerRows {
 public:
  // The operation of the row that tells how many were left out; its target
  // is the address (empty for the addresses that share an allowance).
  static constexpr std::u16string_view kLeftOut = u"(left out)";
  static constexpr size_t kAddresses = 256;
  // The time the allowance takes to fill again.
  static constexpr std::chrono::seconds kTellEvery{eventlog::kBurst / eventlog::kPerSecond};

  CStrangerRows() = default;
  CStrangerRows(const CStrangerRows&) = delete;
  CStrangerRows& operator=(const CStrangerRows&) = delete;

  // Whether one failure of a stranger at the calling thread's client address
  // is within its allowance: its rows are written (into `log`, when its
  // level writes rows: else null), the row saying how many were left out
  // first when some were and it is time to tell them. Past it, nothing is
  // written and the call's answer is held back (the call context's
  // holdBack). A call of no address (in process) is always within.
  bool Admit(CLogDBConnectImpl* log);

 private:
  static void WriteLeftOut(CLogDBConnectImpl& log, std::string_view address, uint64_t count);

  // Keys are addresses as the sign-in counts name them; the limiter's own
  // mutex guards its table.
  eventlog::ClientLimiter<std::string> limiter_{kAddresses, kTellEvery};
};

}  // namespace quor::core
