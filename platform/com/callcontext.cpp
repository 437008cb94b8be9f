#include "platform/com/callcontext.h"

#include <atomic>
#include <utility>

namespace quor::com {
namespace {

const CallContext kNoContext;
// Per thread, so it lives here, in the one shared runtime library, where
// every component of the process sees the same one.
thread_local const CallContext* t_context = &kNoContext;
// The one process-wide stop, read by every component of the process.
std::atomic<bool> g_stopping{false};

}  // namespace

const CallContext& CurrentCallContext() { return *t_context; }

void RequestStop() { g_stopping.store(true, std::memory_order_release); }

bool StopRequested() { return g_stopping.load(std::memory_order_acquire); }

bool CallStopped() { return t_context != &kNoContext && StopRequested(); }

Status StopStatus() { return Status(E_ABORT, "The server is stopping: the call was ended."); }

CallContextScope::CallContextScope(CallContext context) : context_(std::move(context)), previous_(t_context) {
  t_context = &context_;
}

CallContextScope::~CallContextScope() { t_context = previous_; }

}  // namespace quor::com
