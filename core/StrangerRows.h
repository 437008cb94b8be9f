// The operation-log rows of strangers: failed calls whose caller is not
// signed in (the request token named no live session or did not pass, a
// sign-in or a session refused, a session key that closes none). So that a
// stranger cannot fill the repository, such failures from one client address
// write their rows within the event log's allowance (client_limiter.h: 32
// failures at once, then 4 a second); those past it are counted, and the next
// one written is preceded by a row that says how many were left out. A
// signed-in caller's failures are always written.
#pragma once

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

  CStrangerRows() = default;
  CStrangerRows(const CStrangerRows&) = delete;
  CStrangerRows& operator=(const CStrangerRows&) = delete;

  // Whether one failure of a stranger at the calling thread's client address
  // writes its rows now. When it does and some of that address were left
  // out, the row saying how many goes into `log` first. A call of no address
  // (in process) always writes.
  bool MayWrite(CLogDBConnectImpl& log);

 private:
  static void WriteLeftOut(CLogDBConnectImpl& log, std::string_view address, uint64_t count);

  // Keys are addresses as the sign-in counts name them; the limiter's own
  // mutex guards its table.
  eventlog::ClientLimiter<std::string> limiter_{kAddresses};
};

}  // namespace quor::core
