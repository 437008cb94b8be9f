// A client's connection (Listener::Impl::Connection): its state, and the
// steps of reading a request (connection.cpp) and sending the answer
// (connection_answer.cpp), all on the connection's strand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include "platform/base/unique_fd.h"
#include "platform/com/memory_budget.h"
#include "server/answer_stream.h"
#include "server/http_request.h"
#include "server/listener_impl.h"
#include "server/listener_net.h"
#include "server/request_shares.h"
#include "server/routes.h"

namespace quor::soap {

// One client connection, from accept to close; everything here runs on the
// connection's strand (workers get copies and post back; a streamed answer
// comes through its AnswerStream, the one object both sides touch). Its deadlines:
// the first byte of a request within keepAliveSeconds (kept-alive) or the
// head within readTimeoutSeconds of the accept; a head within
// readTimeoutSeconds of its first byte; the body at its pace (BodyDue: no
// pause of readTimeoutSeconds, and after the first readTimeoutSeconds at
// least kBodyPace a second); the answer within readTimeoutSeconds plus a
// second per MiB of its length, a streamed one piece by piece. No
// deadline runs while a worker works, nor while a streamed answer waits for
// its call's next piece.
class Listener::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, detail::Socket socket, std::string peer)
      : server_(server), strand_(socket.get_executor()), socket_(std::move(socket)), io_(socket_, server.Tls()),
        timer_(strand_), roomTimer_(strand_), peer_(std::move(peer)) {}

  ~Connection();

  // From the acceptor's strand.
  void Start();

  // Posted by Stop: idle connections go now, busy ones after their answer;
  // a streamed answer whose call still writes is cut off (its call is told
  // at its next piece).
  void OnStop();
  // Posted by CloseForRoom: closes the connection if it still waits for a
  // request or for the rest of its head.
  void OnRoomWanted();

  detail::Strand strand() const { return strand_; }

 private:
  static constexpr unsigned kMaxRequestsPerConnection = 1000;
  // After an answer that closes, the client's unread rest is read and dropped
  // this long, so the close does not reset the connection under the answer.
  static constexpr std::chrono::milliseconds kLinger{2000};

  // Streaming: a call's answer is being sent while the call runs.
  // Proxy: reading a balancer's PROXY header.
  enum class Phase { Proxy, Handshake, Waiting, Head, Body, Working, Writing, Streaming, Closing, Closed };

  Impl& server_;
  const detail::Strand strand_;
  detail::Socket socket_;
  detail::Stream io_;  // reads and writes: socket_'s own, or TLS over it
  detail::Timer timer_;
  uint64_t deadline_ = 0;  // the armed deadline's number; an older one that fires is ignored
  bool expired_ = false;
  bool stopping_ = false;
  bool kept_ = false;  // waiting for a further request
  bool close_ = false;
  // How long the close waits for the client to stop sending: the rest of a
  // body refused while it came gets the read time-out and a second per MiB.
  std::chrono::milliseconds linger_ = kLinger;
  unsigned served_ = 0;
  Phase phase_ = Phase::Waiting;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestReader> reader_;
  std::shared_ptr<const detail::HttpRequest> request_;
  detail::Plan pending_;  // what follows the body
  boost::beast::http::response<boost::beast::http::buffer_body> response_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::buffer_body>> serializer_;
  std::string out_;  // the part of the answer being written
  std::shared_ptr<UniqueFd> file_;
  uint64_t fileStart_ = 0;   // where in the file the answer begins
  uint64_t fileOffset_ = 0;  // how much of the answer was fetched
  uint64_t fileLength_ = 0;
  // The call under way may stream its answer through this (the worker
  // holds it too, and writes into it; this side only takes, fails and
  // stops it); streamed_ counts the bytes of the answer sent so far.
  std::shared_ptr<AnswerStream> stream_;
  uint64_t streamed_ = 0;
  // The request's part of its call's account of memory: the body as it is
  // read, its text and the read's buffer (the account goes on with the
  // call). A body the budget has no room for yet waits on roomTimer_, since
  // roomSince_.
  com::MemoryHold body_;
  // The body's part of its client address's share (RequestShares), twice
  // its text and its read's buffer: the body and the values read from it,
  // and the buffer until the body is in (more, once the body has
  // come, for one whose reading holds more: ReadingRoom). It goes with the
  // body to the call, which gives it back once it has read the request.
  RequestShares::Claim share_;
  // The call's account, kept until its answer went: what the call held
  // whole for it (its answer made whole) is counted while it is sent.
  std::shared_ptr<com::CallMemory> account_;
  detail::Timer roomTimer_;
  std::optional<std::chrono::steady_clock::time_point> roomSince_;
  // The body's pace (BodyDue): when it began and when its last bytes came,
  // both moved on by the time it waited for room, and the bytes that came.
  std::chrono::steady_clock::time_point bodyBegan_, bodyLast_;
  uint64_t came_ = 0;

  // The client's address: the socket's peer, or what a trusted balancer's
  // header names.
  std::string peer_;
  std::string proxyHead_;
  // The head's part of Impl::headBytes: its buffer past kFreeHead.
  uint64_t headHeld_ = 0;
  // When the last answer began to leave: a kept-alive connection waits
  // for its next request since then.
  std::chrono::steady_clock::time_point answered_;
  // Gives that part back (the head is in, or the connection goes).
  void HeadRead();
  // A call on this connection proved a live session (set by its worker).
  std::shared_ptr<std::atomic<bool>> signedIn_ = std::make_shared<std::atomic<bool>>(false);  // the part of the balancer's header taken so far

  std::chrono::milliseconds ReadTime(uint64_t bytes = 0) const { return detail::Allowance(server_.options.readTimeoutSeconds, bytes); }

  // ---- Deadlines and the connection's end (connection.cpp)

  void Arm(std::chrono::milliseconds after);

  // A request that is late is answered (Feed sees `expired_` at its next
  // step: the read under way is cancelled, none is started after); anything
  // else late just ends. A body's deadline moves on as it comes, looked at
  // only when the last one set passes.
  void OnDeadline();
  void Disarm();

  // A streamed answer's call learns why at its next piece.
  void Close(std::string_view why = "The connection closed.");
  // ---- Reading a request and running its plan (connection.cpp)

  void Begin();
  // A trusted balancer's PROXY header, read before anything else (TLS
  // included) and never past its end.
  void ReadProxy();
  void Handshake();

  // No buffer is held while nothing comes (over TLS, a read: TLS may
  // already hold the next request's bytes, where a wait on the socket would
  // not see them).
  void WaitForRequest();
  void OnReadable(boost::beast::error_code ec);
  void ReadHead();

  // Our own read loop rather than Beast's composed reads: a deadline must
  // stop it between two reads too, which cancelling a socket cannot.
  // Feeds what is buffered to the parser and reads more until the head (in
  // Phase::Head) or the whole request (Phase::Body) is in.
  void Feed();
  void Parsed(boost::beast::error_code ec);
  void OnHead(boost::beast::error_code ec);
  void Run(detail::Plan plan);

  // When the body is late: after a pause of the read time-out, or once it
  // falls behind kBodyPace a second counted from its first read time-out.
  // A body of N bytes so has at most the read time-out plus N / kBodyPace
  // seconds in all, and one that drips is cut at about the read time-out.
  std::chrono::steady_clock::time_point BodyDue() const;

  // What buffer_ holds once a read of `n` is prepared (flat_buffer keeps
  // its buffer when the read fits, else takes the larger of twice its data
  // and its data with the read).
  uint64_t ReadRoom(size_t n) const;

  // Room in the budget for the body as it will stand after a read of `next`
  // bytes, before the read is made, whatever its head declares: its text,
  // grown ahead of what came and that read (at most fourfold; while it grows,
  // its old room too), and the read's buffer. One rule for a declared length
  // and for chunks. When the process has none, the read tries again shortly,
  // up to the budget's wait (which does not count against the body's pace);
  // then (or at once, when the body alone passes a call's limit) the request
  // is refused with the over-budget fault. The client address's share (RequestShares) is taken
  // first, and waited for alike. False: not now.
  bool BodyRoom(size_t next);
  void RefuseForMemory(const std::string& why);
  void ReadBody(detail::Plan plan);
  void OnBody(boost::beast::error_code ec);
  // ---- Sending the answer (connection_answer.cpp): whole, a file's in
  // pieces, or streamed

  void Send(detail::HttpAnswer a);
  void Write();
  void OnWrite(boost::beast::error_code ec);

  // The next part of a file, read by a worker.
  void NextChunk();
  void OnChunk(std::string chunk);

  // A streamed answer (on the strand; the call writes it on its worker).

  // Has the strand take the stream's next piece.
  std::function<void()> Waker();

  // Sends the stream's next piece, if one is there. Runs once per wake and
  // once per piece sent, never while a piece is being sent (AnswerStream's
  // `taking_`).
  void Pump();

  // The head of a 200 answer whose length is not known: chunked over
  // HTTP/1.1 (the connection then goes on as after any answer); over
  // HTTP/1.0, which has no chunks, the body ends with the connection.
  void BeginStream(std::string_view contentType);
  void OnStreamed(boost::beast::error_code ec);

  // Drops what the request needed, so an idle connection holds little.
  void Release();
  void Finished();

  // Sends our end (over TLS, close_notify first, which waits for the
  // client's), then reads and drops what the client still sends until it
  // closes or linger_ passes.
  void Linger();
  void EndSending();
  void Drain();
};

}  // namespace quor::soap
