// A client's connection: sending an answer, whole, a file's in pieces read
// by a worker, or streamed as its call writes it; then the next request, or
// the connection's end.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/text/text.h"
#include "server/answer_stream.h"
#include "server/connection.h"
#include "server/http_text.h"
#include "server/worker_pool.h"

namespace quor::soap {

using namespace detail;
namespace beast = boost::beast;
namespace http = beast::http;
using std::chrono::milliseconds;

void Listener::Impl::Connection::Send(HttpAnswer a) {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Writing;
  if (a.holdBack.count() > 0 && !stopping_) {
    // No deadline runs meanwhile: the wait is the server's.
    Disarm();
    roomTimer_.expires_after(std::exchange(a.holdBack, milliseconds(0)));
    roomTimer_.async_wait([self = shared_from_this(), a = std::move(a)](beast::error_code ec) mutable {
      if (!ec && self->phase_ == Phase::Writing) self->Send(std::move(a));
    });
    return;
  }
  const bool head = request_ && request_->head;
  if (a.status >= 400 && a.body.empty() && !a.length) {
    a.body = text::Format("%d %s\n", a.status, ReasonPhrase(a.status));
    a.contentType = "text/plain";
  }
  const uint64_t length = a.length.value_or(a.body.size());
  if (a.contentType.empty() && length > 0) a.contentType = "text/plain";
  ++served_;
  answered_ = std::chrono::steady_clock::now();
  // A body left unread would be taken for the next request.
  close_ = a.close || stopping_ || !reader_ || !reader_->parser().is_done() ||
           !reader_->parser().get().keep_alive() || reader_->MustClose() || served_ >= kMaxRequestsPerConnection;

  serializer_.reset();
  response_ = {};
  response_.version(11);
  response_.result(static_cast<unsigned>(a.status));
  for (const auto& [name, value] : a.headers) response_.set(name, value);
  if (!a.contentType.empty()) response_.set(http::field::content_type, a.contentType);
  if (a.status != 204) response_.content_length(length);
  if (close_) {
    response_.set(http::field::connection, "close");
  } else {
    response_.set(http::field::keep_alive, text::Format("timeout=%d, max=%u", server_.options.keepAliveSeconds,
                                                        uint64_t{kMaxRequestsPerConnection}));
    if (reader_->parser().get().version() == 10) response_.set(http::field::connection, "keep-alive");
  }
  out_ = head ? std::string() : std::move(a.body);
  file_ = head ? nullptr : std::move(a.file);
  fileStart_ = a.fileOffset;
  fileOffset_ = out_.size();
  fileLength_ = head ? out_.size() : length;
  auto& body = response_.body();
  body.data = out_.empty() ? nullptr : out_.data();
  body.size = out_.size();
  body.more = file_ && fileOffset_ < fileLength_;
  serializer_.emplace(response_);
  Arm(ReadTime(fileLength_));
  Write();
}

void Listener::Impl::Connection::Write() {
  http::async_write(io_, *serializer_,
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWrite(ec); });
}

void Listener::Impl::Connection::OnWrite(beast::error_code ec) {
  if (phase_ == Phase::Closed) return;
  if (ec == http::error::need_buffer) return NextChunk();
  if (ec) return Close();
  Finished();
}

void Listener::Impl::Connection::NextChunk() {
  out_ = std::string();
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kFileChunk, fileLength_ - fileOffset_));
  server_.workers->Post([self = shared_from_this(), file = file_, offset = fileStart_ + fileOffset_, want,
                         guard = net::make_work_guard(strand_)]() mutable {
    std::string chunk(want, '\0');
    const ssize_t n = ::pread(file->get(), chunk.data(), want, static_cast<off_t>(offset));
    chunk.resize(n > 0 ? static_cast<size_t>(n) : 0);
    net::post(self->strand_, [self, chunk = std::move(chunk)]() mutable { self->OnChunk(std::move(chunk)); });
  });
}

void Listener::Impl::Connection::OnChunk(std::string chunk) {
  if (phase_ == Phase::Closed) return;
  // A file that shrank under us ends the connection rather than the answer.
  if (chunk.empty()) return Close();
  out_ = std::move(chunk);
  fileOffset_ += out_.size();
  auto& body = response_.body();
  body.data = out_.data();
  body.size = out_.size();
  body.more = fileOffset_ < fileLength_;
  Write();
}

std::function<void()> Listener::Impl::Connection::Waker() {
  return [weak = weak_from_this(), strand = strand_] {
    net::post(strand, [weak] {
      if (const auto self = weak.lock()) self->Pump();
    });
  };
}

void Listener::Impl::Connection::Pump() {
  if (phase_ == Phase::Closed || !stream_) return;
  AnswerStream::Next next = stream_->Take();
  if (next.kind == AnswerStream::Next::Kind::Aborted) return Close("The answer was cut off.");
  if (next.kind == AnswerStream::Next::Kind::Nothing) return;
  if (phase_ != Phase::Streaming) BeginStream(next.contentType);
  out_ = std::move(next.piece);
  streamed_ += out_.size();
  auto& body = response_.body();
  body.data = out_.empty() ? nullptr : out_.data();
  body.size = out_.size();
  body.more = !next.last;
  // Each piece within the allowance for its length: a slow client is
  // served, one that stopped reading is cut off.
  Arm(ReadTime(out_.size()));
  http::async_write(io_, *serializer_,
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->OnStreamed(ec); });
}

void Listener::Impl::Connection::BeginStream(std::string_view contentType) {
  phase_ = Phase::Streaming;
  ++served_;
  const auto& m = reader_->parser().get();
  const bool chunked = m.version() >= 11;
  close_ = !chunked || stopping_ || !reader_->parser().is_done() || !m.keep_alive() || reader_->MustClose() ||
           served_ >= kMaxRequestsPerConnection;
  serializer_.reset();
  response_ = {};
  response_.version(11);
  response_.result(http::status::ok);
  response_.set(http::field::content_type, beast::string_view(contentType.data(), contentType.size()));
  if (chunked) response_.chunked(true);
  if (close_)
    response_.set(http::field::connection, "close");
  else
    response_.set(http::field::keep_alive, text::Format("timeout=%d, max=%u", server_.options.keepAliveSeconds,
                                                        uint64_t{kMaxRequestsPerConnection}));
  serializer_.emplace(response_);
}

void Listener::Impl::Connection::OnStreamed(beast::error_code ec) {
  if (phase_ == Phase::Closed) return;
  // The piece went (its room was the call's until now).
  if (stream_ && (!ec || ec == http::error::need_buffer)) stream_->Sent(out_.size());
  if (ec == http::error::need_buffer) {
    Disarm();
    // The serializer is done with the piece: its buffer goes back to the
    // call for a later piece.
    auto& body = response_.body();
    body.data = nullptr;
    body.size = 0;
    if (stream_) stream_->GiveBack(std::exchange(out_, std::string()));
    return Pump();
  }
  if (ec) return Close();
  Finished();  // the last piece (and chunk) went
}

void Listener::Impl::Connection::Release() {
  const bool big = (!file_ && out_.size() >= (1u << 20)) || streamed_ >= (1u << 20);
  stream_.reset();
  body_ = com::MemoryHold();
  share_.Release();
  account_.reset();
  roomTimer_.cancel();
  roomSince_.reset();
  streamed_ = 0;
  serializer_.reset();
  response_ = {};
  out_ = std::string();
  // The answer and the call's many small blocks stay with malloc (in
  // pieces it cannot give back) unless trimmed; after a large answer they
  // are handed back to the system, one trim at a time.
  if (big && !server_.trimming.exchange(true))
    server_.workers->Post([&server = server_] {
      malloc_trim(0);
      server.trimming = false;
    });
  file_.reset();
  reader_.reset();
  request_.reset();
  pending_ = Plan{};
}

void Listener::Impl::Connection::Finished() {
  Disarm();
  Release();
  if (close_ || stopping_) return Linger();
  kept_ = true;
  if (buffer_.size() > 0) {
    // Pipelined: the next head is here already.
    Arm(ReadTime());
    return ReadHead();
  }
  buffer_ = beast::flat_buffer();
  Arm(milliseconds(int64_t{server_.options.keepAliveSeconds} * 1000));
  WaitForRequest();
}

void Listener::Impl::Connection::Linger() {
  Release();
  phase_ = Phase::Closing;
  buffer_ = beast::flat_buffer();
  Arm(stopping_ ? milliseconds(100) : linger_);
  if (TlsStream* tls = io_.Tls()) {
    tls->async_shutdown([self = shared_from_this()](beast::error_code) {
      if (self->phase_ == Phase::Closed) return;
      self->EndSending();
    });
    return;
  }
  EndSending();
}

void Listener::Impl::Connection::EndSending() {
  beast::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  Drain();
}

void Listener::Impl::Connection::Drain() {
  socket_.async_read_some(buffer_.prepare(1 << 16), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (self->phase_ == Phase::Closed) return;
    if (ec) return self->Close();
    self->Drain();
  });
}

}  // namespace quor::soap
