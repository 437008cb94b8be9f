#include "core/query/SideReader.h"

#include <cassert>
#include <system_error>
#include <utility>

#include "platform/com/callcontext.h"

namespace quor::core {

SideReader::~SideReader() {
  dropped_.store(true);
  if (worker_.joinable()) worker_.join();
}

void SideReader::Read(size_t i) {
  if (ahead_ == i) {
    worker_.join();
    ahead_.reset();
    if (info_) com::SetErrorInfo(std::move(*info_));
    else com::ClearErrorInfo();
    info_.reset();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return;
  }
  assert(!ahead_);
  if (i + 1 < count_) Start(i + 1);
  read_(i, dropped_);
}

void SideReader::Start(size_t i) {
  com::CallContext context = com::CurrentCallContext();
  context.resultSink = nullptr;  // the call's answer is written by its own thread alone
  context.answerSink = nullptr;
  // Peeked: taking it clears it.
  std::optional<com::ErrorInfo> seed = com::GetErrorInfo();
  if (seed) com::SetErrorInfo(*seed);
  try {
    worker_ = std::thread([this, i, context = std::move(context), seed = std::move(seed)]() mutable {
      const com::CallContextScope scope(std::move(context));
      if (seed) com::SetErrorInfo(std::move(*seed));
      try {
        read_(i, dropped_);
      } catch (...) {
        failure_ = std::current_exception();
      }
      info_ = com::GetErrorInfo();
    });
    ahead_ = i;
  } catch (const std::system_error&) {
    // No thread to be had: this side is read in its turn, here.
  }
}

}  // namespace quor::core
