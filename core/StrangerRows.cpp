#include "core/StrangerRows.h"

#include "core/store/SignInCounts.h"
#include "platform/com/callcontext.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace quor::core {

bool CStrangerRows::Admit(CLogDBConnectImpl* log) {
  const com::CallContext& call = com::CurrentCallContext();
  // An address from the socket is short; a cut keeps the table's keys so.
  const std::string key = CSignInCounts::AddressKey(call.clientAddress).substr(0, 64);
  if (key.empty()) return true;
  auto verdict = limiter_.Admit(key, time::Now());
  // Rows are written outside the limiter's lock.
  if (log && verdict.forgotten)
    WriteLeftOut(*log, std::string_view(verdict.forgotten->first).substr(2), verdict.forgotten->second);
  if (!verdict.write) {
    if (call.holdBack) *call.holdBack = true;
    return false;
  }
  if (log && verdict.leftOut)
    WriteLeftOut(*log, verdict.shared ? std::string_view() : std::string_view(key).substr(2), verdict.leftOut);
  return true;
}

void CStrangerRows::WriteLeftOut(CLogDBConnectImpl& log, std::string_view address, uint64_t count) {
  const std::string description =
      address.empty()
          ? text::Format("%u failed calls of callers not signed in were left out of the log, from addresses past the "
                         "%u it counts apart: those share one allowance of %u at once, then %u a second.",
                         count, uint64_t{kAddresses}, uint64_t{eventlog::kBurst}, uint64_t{eventlog::kPerSecond})
          : text::Format("%u failed calls of callers not signed in, from %s, were left out of the log: such calls "
                         "from one address are written %u at once, then %u a second.",
                         count, address, uint64_t{eventlog::kBurst}, uint64_t{eventlog::kPerSecond});
  log.InsertLog5(com::Bstr(kLeftOut), com::Bstr(u""), com::Bstr::FromUtf8(address), com::Bstr(u""),
                 com::Bstr::FromUtf8(description))
      .Ignore();
}

}  // namespace quor::core
