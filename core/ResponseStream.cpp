#include "core/ResponseStream.h"

#include <new>

#include "core/QuorServiceUtils.h"
#include "platform/text/text.h"

namespace quor::core {

ResponseStream::ResponseStream(com::ResultSink& carrier, const CQuorServiceUtils& utils, const com::Bstr& user,
                               std::u16string_view operation)
    : carrier_(carrier), utils_(utils), user_(user), operation_(operation) {}

ResponseStream::~ResponseStream() = default;

void ResponseStream::BeginToken() {
  signing_ = utils_.BeginStreamedResult(user_, operation_, session_).ok();
}

Status ResponseStream::Write(std::string_view piece) {
  if (!started_) {
    started_ = true;
    BeginToken();
  }
  if (signing_ && session_) HashPiece(piece);
  written_ += piece.size();
  return carrier_.Write(piece);
}

// The response key's hashing (SHA-1 over the answer as UTF-16) costs as much
// as a good part of making a long answer; past kKeyThreadAfter it runs
// beside the call, on a thread that hashes copies of the pieces in the order
// they came (com::PieceThread: at most four buffers, the call waiting only
// while all are taken). The session is reached by that thread alone until
// End or a failure joined it.
void ResponseStream::HashPiece(std::string_view piece) {
  if (!keys_ && written_ >= kKeyThreadAfter) {
    try {
      keys_ = std::make_unique<com::PieceThread>([session = session_.Get()](std::string_view text) {
        return SUCCEEDED(session->HashTokenStream(text)) ? Status() : Status(E_FAIL, "The response key failed.");
      });
    } catch (...) {
      // No thread to be had: the call hashes on.
    }
  }
  if (keys_) {
    try {
      // A step that failed leaves the key empty; the answer goes on.
      signing_ = keys_->Hand(piece).ok();
      return;
    } catch (const std::bad_alloc&) {
      // No room for a copy: the pieces so far hashed, the call goes on alone.
      signing_ = keys_->Join(true).ok();
      keys_.reset();
      if (!signing_) return;
    }
  }
  signing_ = SUCCEEDED(session_->HashTokenStream(piece));
}

Status ResponseStream::WriteWhole(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text::Utf8Cut(text, kPiece);
    QUOR_RETURN_IF_ERROR(Write(text.substr(0, end)));
    text.remove_prefix(end);
  }
  return Status();
}

com::Bstr ResponseStream::End() {
  com::Bstr reskey(u"");
  if (keys_) {
    signing_ = keys_->Join(true).ok() && signing_;
    keys_.reset();
  }
  if (signing_ && session_ && FAILED(session_->EndTokenStream(&reskey))) reskey = com::Bstr(u"");
  session_ = nullptr;
  signing_ = false;
  return reskey;
}

}  // namespace quor::core
