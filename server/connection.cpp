// A client's connection: reading its requests within their limits and
// deadlines, and running their plans (their answers go in
// connection_answer.cpp).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/com/memory_budget.h"
#include "platform/text/text.h"
#include "server/answer_stream.h"
#include "server/connection.h"
#include "server/http_request.h"
#include "server/http_text.h"
#include "server/proxy_header.h"
#include "server/listener_impl.h"
#include "server/worker_pool.h"

namespace quor::soap {

using namespace detail;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using std::chrono::milliseconds;

// The most a read of a request body asks for at once.
constexpr size_t kLargeRead = 1024 * 1024;
// The least pace of a body, in bytes a second, after its first read
// time-out: 8 kbit/s, below any link still used for data (GPRS sends 20 to
// 40 kbit/s), so that a slow client passes even sharing its link, while a
// client that drips a byte a second is a thousand times under it.
constexpr uint64_t kBodyPace = 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

Listener::Impl::Connection::~Connection() {
  HeadRead();
  server_.slots.Leave(this);
  {
    MutexLock lock(server_.connectionsMutex);
    server_.connections.erase(this);
  }
  --server_.live;
}

void Listener::Impl::Connection::Start() {
  {
    MutexLock lock(server_.connectionsMutex);
    server_.connections.insert(this);
  }
  server_.slots.Enter(this, weak_from_this(), peer_);
  net::dispatch(strand_, [self = shared_from_this()] { self->Begin(); });
}

void Listener::Impl::Connection::OnStop() {
  stopping_ = true;
  if (phase_ == Phase::Proxy || phase_ == Phase::Handshake || phase_ == Phase::Waiting || phase_ == Phase::Closing)
    return Close();
  if (stream_ && stream_->Stop() && phase_ == Phase::Streaming) Close("The server stops.");
}

void Listener::Impl::Connection::OnRoomWanted() {
  if (phase_ == Phase::Proxy || phase_ == Phase::Handshake || phase_ == Phase::Waiting || phase_ == Phase::Head)
    Close();
}

void Listener::Impl::Connection::Arm(milliseconds after) {
  expired_ = false;
  const uint64_t number = ++deadline_;
  timer_.expires_after(after);
  timer_.async_wait([weak = weak_from_this(), number](beast::error_code ec) {
    const auto self = weak.lock();
    if (ec || !self || self->deadline_ != number) return;
    self->OnDeadline();
  });
}

void Listener::Impl::Connection::OnDeadline() {
  if (phase_ == Phase::Streaming) return Close("The client did not take the answer in time.");
  if (phase_ != Phase::Head && phase_ != Phase::Body) return Close();
  if (phase_ == Phase::Body) {
    // Waiting for room is the server's doing, not the client's.
    if (roomSince_) return Arm(ReadTime());
    if (const auto now = std::chrono::steady_clock::now(), due = BodyDue(); due > now)
      return Arm(std::chrono::ceil<milliseconds>(due - now));
  }
  expired_ = true;
  beast::error_code ignored;
  socket_.cancel(ignored);
}

void Listener::Impl::Connection::Disarm() {
  ++deadline_;
  timer_.cancel();
}

void Listener::Impl::Connection::Close(std::string_view why) {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  if (stream_) stream_->Fail(why);
  Disarm();
  roomTimer_.cancel();
  beast::error_code ignored;
  socket_.close(ignored);
}

void Listener::Impl::Connection::Begin() {
  if (phase_ == Phase::Closed) return;
  if (server_.stopping) stopping_ = true;
  if (stopping_) return Close();
  // The balancer's header, the handshake and the head, within the read
  // time-out of the accept.
  Arm(ReadTime());
  if (server_.TrustedProxy(peer_)) return ReadProxy();
  Handshake();
}

void Listener::Impl::Connection::ReadProxy() {
  phase_ = Phase::Proxy;
  socket_.async_wait(Socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (self->phase_ == Phase::Closed) return;
    if (ec || self->expired_ || self->stopping_) return self->Close();
    // What came is looked at in place, and only the header's bytes taken:
    // TLS or the request follows it on the socket.
    std::array<char, kMostProxyHeader> peek;
    std::string& sofar = self->proxyHead_;
    beast::error_code error;
    self->socket_.non_blocking(true, error);
    const size_t n = self->socket_.receive(net::buffer(peek.data(), kMostProxyHeader - sofar.size()),
                                           Socket::message_peek, error);
    if (error == net::error::would_block) return self->ReadProxy();
    if (error || n == 0) return self->Close();
    const std::string seen = sofar + std::string(peek.data(), n);
    const ProxyHeader header = ParseProxyHeader(seen);
    if (header.outcome == ProxyHeader::Outcome::Malformed) {
      self->server_.log.ReportFrom(self->peer_, eventlog::EventType::Warning, 20,
                                   {"(PROXY header)", "A trusted balancer's connection did not begin with a PROXY "
                                                      "protocol header (v1 or v2)."});
      return self->Close();
    }
    // Incomplete: every byte seen belongs to the header.
    const size_t take = header.outcome == ProxyHeader::Outcome::Done ? header.length - sofar.size() : n;
    const size_t got = self->socket_.receive(net::buffer(peek.data(), take), 0, error);
    if (error || got != take) return self->Close();
    sofar.append(peek.data(), take);
    if (header.outcome == ProxyHeader::Outcome::Incomplete) return self->ReadProxy();
    sofar = std::string();
    if (!header.source.empty() && header.source != self->peer_) {
      std::weak_ptr<Connection> victim;
      if (!self->server_.slots.Move(self.get(), header.source, victim)) return self->Close();
      CloseForRoom(victim);
      self->peer_ = header.source;
    }
    self->Handshake();
  });
}

void Listener::Impl::Connection::Handshake() {
  if (TlsStream* tls = io_.Tls()) {
    phase_ = Phase::Handshake;
    tls->async_handshake(net::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (self->phase_ == Phase::Closed) return;
      if (ec || self->expired_ || self->stopping_) return self->Close();
      self->WaitForRequest();
    });
    return;
  }
  WaitForRequest();
}

void Listener::Impl::Connection::WaitForRequest() {
  phase_ = Phase::Waiting;
  if (kept_) server_.slots.Idle(this, answered_);
  if (io_.Tls()) {
    io_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 65536)),
                        [self = shared_from_this()](beast::error_code ec, size_t n) {
                          if (self->phase_ == Phase::Closed) return;
                          self->buffer_.commit(n);
                          self->OnReadable(n > 0 ? beast::error_code() : ec);
                        });
    return;
  }
  socket_.async_wait(Socket::wait_read, [self = shared_from_this()](beast::error_code ec) { self->OnReadable(ec); });
}

void Listener::Impl::Connection::OnReadable(beast::error_code ec) {
  if (phase_ == Phase::Closed) return;
  if (ec || expired_ || stopping_) return Close();
  // A new connection's head counts from the accept; a further one from its first byte.
  if (kept_) Arm(ReadTime());
  ReadHead();
}

void Listener::Impl::Connection::ReadHead() {
  phase_ = Phase::Head;
  reader_.emplace(server_.options.maxBodyBytes);
  Feed();
}

void Listener::Impl::Connection::Feed() {
  if (buffer_.size() > 0 && !reader_->Complete()) {
    const auto data = buffer_.data();
    buffer_.consume(reader_->Put({static_cast<const char*>(data.data()), data.size()}));
  }
  if (reader_->Complete() || reader_->Refusal()) return Parsed({});
  if (expired_) return Parsed(net::error::timed_out);
  size_t want = beast::read_size(buffer_, 65536);
  if (phase_ == Phase::Head) {
    // A head of a few kilobytes is taken as it comes; a longer one holds its
    // buffer within the room all heads share, so that thousands of
    // unfinished heads hold no more than that.
    const uint64_t room = ReadRoom(want);
    const uint64_t extra = room > Impl::kFreeHead ? room - Impl::kFreeHead : 0;
    if (extra > headHeld_) {
      if (!server_.TakeHeadRoom(extra - headHeld_)) {
        HttpAnswer a = Text(503, "503 Service Unavailable: the server has no room for the request's head now\n",
                            "text/plain");
        a.close = true;
        return Send(std::move(a));
      }
      headHeld_ = extra;
    }
  }
  if (phase_ == Phase::Body) {
    // A body's reads grow with what came of it, never with what its head
    // declares: a drip is read into a small buffer, a body that flows in
    // pieces that double up to kLargeRead (a 64 KB piece at a time would
    // make a megabyte sixteen trips through the loop).
    uint64_t grown = std::min<uint64_t>(came_, kLargeRead);
    if (const auto rest = reader_->parser().content_length_remaining()) grown = std::min(grown, *rest);
    want = std::max<size_t>(want, static_cast<size_t>(grown));
    if (!BodyRoom(want)) return;
  }
  io_.async_read_some(buffer_.prepare(want), [self = shared_from_this()](beast::error_code ec, size_t n) {
    if (self->phase_ == Phase::Closed) return;
    self->buffer_.commit(n);
    if (self->phase_ == Phase::Body && n > 0) {
      self->came_ += n;
      self->bodyLast_ = std::chrono::steady_clock::now();
    }
    if (self->expired_) return self->Parsed(net::error::timed_out);
    if (ec == net::error::eof)
      return self->Parsed(self->reader_->parser().got_some() ? http::error::partial_message
                                                             : http::error::end_of_stream);
    if (ec) return self->Parsed(ec);
    self->Feed();
  });
}

void Listener::Impl::Connection::Parsed(beast::error_code ec) {
  if (phase_ == Phase::Head) return OnHead(ec);
  OnBody(ec);
}

void Listener::Impl::Connection::HeadRead() {
  if (headHeld_) server_.GiveHeadRoom(std::exchange(headHeld_, 0));
}

void Listener::Impl::Connection::OnHead(beast::error_code ec) {
  if (phase_ == Phase::Closed) return;
  server_.slots.Busy(this);
  HeadRead();
  const auto& m = reader_->parser().get();
  const std::string_view method = View(m.method_string()), target = View(m.target());
  if (expired_) {
    if (buffer_.size() == 0 && !reader_->parser().got_some()) return Close();
    return Send(Status(408, true));
  }
  if (const int refusal = reader_->Refusal()) return Send(Status(refusal, true));
  // The client went before its head was whole: nobody to answer.
  if (ec) return Close();
  if (const int refusal = reader_->CheckHead()) return Send(Status(refusal, true));

  auto request = std::make_shared<HttpRequest>();
  request->method = std::string(method);
  const size_t question = target.find('?');
  request->path = DecodeUrl(target.substr(0, question), false);
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('?'));
    for (const std::string& part : text::Split(query, '&')) {
      std::string name = DecodeUrl(std::string_view(part).substr(0, part.find('=')), true);
      if (!name.empty()) request->params.push_back(std::move(name));
    }
  }
  request->host = std::string(View(m[http::field::host]));
  request->range = std::string(View(m[http::field::range]));
  request->peer = peer_;
  request->head = request->method == "HEAD";
  if (const auto length = reader_->parser().content_length()) request->length = *length;
  request_ = std::move(request);
  Run(server_.Guarded([&] { return server_.Route(request_); }, request_->path));
}

void Listener::Impl::Connection::Run(Plan plan) {
  if (phase_ == Phase::Closed) return;
  // The answer went (or goes on going) through the stream, which drives
  // the connection on by itself.
  if (plan.streamed) return;
  if (plan.answer) return Send(std::move(*plan.answer));
  if (plan.withBody) return ReadBody(std::move(plan));
  if (!plan.work) return Send(Status(500, true));
  if (plan.light) return Run(server_.Guarded(plan.work, request_->path));
  phase_ = Phase::Working;
  Disarm();
  server_.workers->Post([self = shared_from_this(), work = std::move(plan.work), request = request_,
                         guard = net::make_work_guard(strand_)]() mutable {
    Plan next = self->server_.Guarded(work, request->path);
    net::post(self->strand_, [self, next = std::move(next)]() mutable { self->Run(std::move(next)); });
  });
}

std::chrono::steady_clock::time_point Listener::Impl::Connection::BodyDue() const {
  return std::min(bodyLast_ + ReadTime(),
                  bodyBegan_ + ReadTime() + milliseconds(static_cast<int64_t>(came_ * 1000 / kBodyPace)));
}

uint64_t Listener::Impl::Connection::ReadRoom(size_t n) const {
  const size_t data = buffer_.size();
  return n <= buffer_.capacity() - data ? buffer_.capacity() : std::max(2 * data, data + n);
}

bool Listener::Impl::Connection::BodyRoom(size_t next) {
  std::string& sofar = reader_->parser().get().body();
  const auto declared = reader_->parser().content_length();
  const uint64_t most = declared.value_or(server_.options.maxBodyBytes);
  // (The read may take more than the body's rest: the next request's start.)
  const uint64_t need = std::min<uint64_t>(sofar.size() + buffer_.size() + next, most);
  // Each growth is a copy, and its new pages are faulted in: a body that
  // flows is grown by doubling, and to its whole length in one step once
  // a quarter of it is in view.
  uint64_t capacity = sofar.capacity();
  if (need > capacity)
    capacity = declared && 4 * need >= *declared ? *declared : std::max(need, std::min<uint64_t>(2 * capacity, most));
  const uint64_t want = capacity + ReadRoom(next);
  // While the text grows, its old room stands beside the new one.
  const uint64_t growing = capacity > sofar.capacity() ? want + sofar.capacity() : want;
  if (growing > body_.Held()) {
    // On the share, the text twice (the values read from it come after)
    // and the read's buffer once (it goes when the body is in).
    const quor::Status room = share_.GrowTo(want + capacity)
                                  ? body_.TryGrowTo(growing)
                                  : quor::Status(E_OUTOFMEMORY, share_.Refusal());
    const auto now = std::chrono::steady_clock::now();
    if (!room.ok()) {
      if (!roomSince_) roomSince_ = now;
      if (want > com::MemoryBudget::Process().PerCall() || now - *roomSince_ >= com::MemoryBudget::kWait) {
        RefuseForMemory(room.message());
        return false;
      }
      roomTimer_.expires_after(kRoomRetry);
      roomTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->phase_ != Phase::Body) return;
        self->Feed();
      });
      return false;
    }
    if (roomSince_) {
      const auto waited = now - *std::exchange(roomSince_, std::nullopt);
      bodyBegan_ += waited;
      bodyLast_ += waited;
      Arm(std::chrono::ceil<milliseconds>(std::max(BodyDue() - now, std::chrono::steady_clock::duration::zero())));
    }
  }
  if (capacity > sofar.capacity()) {
    // Into a string of exactly that room: reserve() on the old one would
    // round up to twice its room.
    std::string grown;
    grown.reserve(static_cast<size_t>(capacity));
    grown.append(sofar);
    sofar = std::move(grown);
    if (body_.Held() > want) body_.ShrinkTo(want);
  }
  return true;
}

void Listener::Impl::Connection::RefuseForMemory(const std::string& why) {
  server_.log.ReportFrom(request_->peer, eventlog::EventType::Error, 28, {request_->path, why});
  share_.Release();
  HttpAnswer a = pending_.faultEndpoint
                     ? Text(500, Dispatcher::RequestFault(*pending_.faultEndpoint, E_OUTOFMEMORY, why),
                            kAnswerContentType)
                     : Text(503, "503 Service Unavailable: the server has no memory for the request now\n",
                            "text/plain");
  a.close = true;
  // A client that writes its whole request before it reads sees the
  // answer only if the rest of its body is taken.
  const auto length = reader_->parser().content_length();
  linger_ = std::max(kLinger, ReadTime(length ? *length : server_.options.maxBodyBytes));
  Send(std::move(a));
}

void Listener::Impl::Connection::ReadBody(Plan plan) {
  const auto length = reader_->parser().content_length();
  // A declared length over the limit is refused before a byte of it is read.
  if (length && *length > server_.options.maxBodyBytes)
    return Send(server_.TooLarge(*request_, plan.faultEndpoint));
  auto memory = std::make_shared<com::CallMemory>();
  // Reserved on the call's thread: past a small call's share, it stands aside.
  memory->OnLarge([] { return WorkerPool::StepAside(); });
  body_ = com::MemoryHold(std::move(memory), com::MemoryUse::Request);
  share_ = RequestShares::Claim(server_.shares, request_->peer, !signedIn_->load(std::memory_order_relaxed));
  pending_ = std::move(plan);
  // Nor is one that no call could hold (refused as holding it would be).
  if (length && *length > com::MemoryBudget::Process().PerCall())
    return RefuseForMemory(body_.TryGrowTo(*length).message());
  reader_->ReadBody();
  if (reader_->Complete()) return OnBody({});
  phase_ = Phase::Body;
  // What came with the head counts towards the body's pace.
  bodyBegan_ = bodyLast_ = std::chrono::steady_clock::now();
  came_ = buffer_.size();
  Arm(ReadTime());
  const auto& m = reader_->parser().get();
  if (m.version() == 11 && text::EqualsNoCase(View(m[http::field::expect]), "100-continue")) {
    net::async_write(io_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (self->phase_ == Phase::Closed) return;
                       if (ec || self->expired_) return self->Close();
                       self->Feed();
                     });
    return;
  }
  Feed();
}

void Listener::Impl::Connection::OnBody(beast::error_code ec) {
  if (phase_ == Phase::Closed) return;
  // What is left of a body refused stays unread: the connection cannot be reused.
  if (expired_) {
    HttpAnswer a = Text(408, "408 Request Timeout: the body did not come in time\n", "text/plain");
    a.close = true;
    return Send(std::move(a));
  }
  const int refusal = reader_->Refusal();
  if (refusal == 413) return Send(server_.TooLarge(*request_, pending_.faultEndpoint));
  if (refusal == 431) return Send(Status(431, true));
  if (refusal || ec) {
    HttpAnswer a = Text(400, "400 Bad Request: the body cannot be read\n", "text/plain");
    a.close = true;
    return Send(std::move(a));
  }
  // Reading a call's body in UTF-16 or another encoding may hold more
  // than the body again (ReadingRoom): the rest is drawn on the share now,
  // and a body it has no room for is refused.
  if (const std::string& text = reader_->parser().get().body(); pending_.faultEndpoint && !text.empty()) {
    if (const uint64_t room = ReadingRoom(text); room > text.size() && !share_.GrowTo(text.size() + room))
      return RefuseForMemory(share_.Refusal());
  }
  Plan then = std::exchange(pending_, Plan{});
  // Only a POST's answer may stream (HEAD never reaches a call).
  auto body = std::make_shared<Body>();
  body->text = std::move(reader_->parser().get().body());
  // The read's buffer goes unless it holds the next request; the hold is
  // then what stays (a body that came with its head is in memory already:
  // counted as it is).
  if (buffer_.size() == 0) buffer_ = beast::flat_buffer();
  body_.TryGrowTo(body->text.capacity() + buffer_.capacity()).Ignore();
  share_.GrowTo(2 * body->text.size());
  body->hold = std::move(body_);
  body->read = [share = std::make_shared<RequestShares::Claim>(std::move(share_))] { share->Release(); };
  body->signedIn = [known = signedIn_] { known->store(true, std::memory_order_relaxed); };
  account_ = body->hold.Account();
  // The call's bounded waits count from now, not from when a worker takes it.
  if (account_) account_->Received();
  std::shared_ptr<AnswerStream> stream;
  if (then.streams && request_->method == "POST")
    stream_ = stream = std::make_shared<AnswerStream>(Waker(), body->hold.Account(),
                                                        server_.options.readTimeoutSeconds);
  body->writer = stream.get();
  Plan next = Plan::Later([work = std::move(then.withBody), body = std::move(body), stream = std::move(stream)] {
    // A call whose request alone is large leaves the workers to small calls.
    if (const auto& account = body->hold.Account(); account && account->Large()) WorkerPool::StepAside();
    return work(*body);
  });
  next.light = then.light;
  Run(std::move(next));
}

void Listener::Impl::Serve(Socket socket, std::string peer) {
  std::make_shared<Connection>(*this, std::move(socket), std::move(peer))->Start();
}

void Listener::Impl::CloseForRoom(const std::weak_ptr<Connection>& connection) {
  const auto c = connection.lock();
  if (!c) return;
  net::post(c->strand(), [weak = connection] {
    if (const auto self = weak.lock()) self->OnRoomWanted();
  });
}

void Listener::Impl::StopConnection(Connection& connection) {
  net::post(connection.strand(), [weak = connection.weak_from_this()] {
    if (const auto self = weak.lock()) self->OnStop();
  });
}

}  // namespace quor::soap
