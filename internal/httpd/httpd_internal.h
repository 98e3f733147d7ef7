#pragma once

// Package-internal: the parts of the server that its sources share: admission, the wire, the
// request parser and the replies.

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "internal/base/rate_log.h"
#include "internal/base/tasks.h"
#include "internal/httpd/server.h"

namespace stavelin::httpd {

using Clock = std::chrono::steady_clock;

// Bytes read from a connection at a time.
inline constexpr size_t kReadPiece = 16384;

// Peer is a client's address as the caps count it and as the log names it.
struct Peer {
  std::string key;   // IPv4 address (also one mapped into IPv6), or an IPv6 address's /64
  std::string text;  // the whole address
  int port = 0;
};

[[nodiscard]] Peer peerOf(const sockaddr_storage& ss);

// Slot is an admitted connection as admission counts it.
struct Slot {
  enum class State { kStartup, kBusy, kIdle };
  std::string key;
  int fd = -1;
  State state = State::kStartup;
  bool signed_in = false;  // a request of it signed in
  bool in_room = false;    // holds a place kept for signed-in connections, not yet signed in
  bool slow = false;       // a startup past its grace
  bool taken_back = false;
  Clock::time_point since;          // when it entered its state
  std::list<Slot*>::iterator wait;  // in startups_ or an idle list
};

// Admission gives connections their places: in all, by client address, and among those yet
// to send a first request head, and it takes places back from idle connections when a new one
// needs one. Connections that have signed in have room of their own.
class Admission {
 public:
  explicit Admission(const ServeLimits& limits)
      : limits_(limits), random_(std::random_device{}()) {}

  // Admit gives a new connection from key a place and returns its slot, or names why it has
  // none. The connection whose place it took, if any, has been shut down.
  [[nodiscard]] std::variant<Slot*, std::string> Admit(const std::string& key, int fd);
  // Busy: the connection is reading a request, the first one's head complete or a later one
  // begun. False when its place was taken back meanwhile.
  [[nodiscard]] bool Busy(Slot* slot);
  // Idle: the connection waits for its next request; its place may be taken back. False when
  // it already has been.
  [[nodiscard]] bool Idle(Slot* slot);
  // SignedIn: a request of the connection signed in.
  void SignedIn(Slot* slot);
  // Leave: the connection has closed; its slot is gone.
  void Leave(Slot* slot);

 private:
  struct Count {
    size_t conns = 0;
    size_t slow = 0;
    size_t signed_in = 0;
  };

  [[nodiscard]] double dropChance() const;
  void ageStartups(Clock::time_point now);
  [[nodiscard]] Slot* pick(const std::string* key, Clock::time_point now, size_t holding = 0);
  bool takeBack(Slot* slot);
  void unlist(Slot* slot);
  void release(Slot* slot);

  const ServeLimits& limits_;
  // Guards everything below.
  std::mutex mu_;
  std::minstd_rand random_;
  size_t conns_ = 0;
  size_t signed_in_ = 0;
  size_t in_room_ = 0;
  size_t slow_ = 0;
  size_t taken_back_ = 0;
  std::list<Slot*> startups_;  // in the order they came
  std::list<Slot*>::iterator first_fresh_ = startups_.end();
  std::list<Slot*> idle_;            // those that have not signed in, idle longest first
  std::list<Slot*> idle_signed_in_;  // the others
  std::unordered_map<std::string, Count> by_key_;
};

// waitFor polls fd for events until the deadline (none: for ever) and tells whether it may
// proceed; an error or hang-up also lets the caller proceed, so its call reports it.
[[nodiscard]] bool waitFor(int fd, short events, std::optional<Clock::time_point> deadline);

// Wire is one accepted connection as requests are read from it and replies written to it:
// reads are buffered and bounded by a deadline, and writes go on as long as the peer takes
// bytes, with one limit on the lack of progress of a whole reply.
class Wire {
 public:
  Wire(int fd, const ServeLimits& limits) : fd_(fd), limits_(limits) { in_.reserve(kReadPiece); }

  // Unread is what has been read from the connection and not yet consumed.
  [[nodiscard]] std::string_view Unread() const { return std::string_view(in_).substr(pos_); }
  // UnreadBytes is Unread to change in place, as the head is read.
  [[nodiscard]] std::span<char> UnreadBytes() { return std::span<char>(in_).subspan(pos_); }
  void Consume(size_t n);
  [[nodiscard]] bool Buffered() const { return pos_ < in_.size(); }

  // Fill reads more bytes by the deadline; false at the peer's close, an error or the
  // deadline. The unread bytes before them stay in one piece.
  [[nodiscard]] bool Fill(Clock::time_point deadline);

  // LingerAtClose and Linger let a client that is still sending read the reply that ends its
  // connection: the server stops writing and drops what arrives until the client closes, for
  // a moment at most. Without it the kernel answers those bytes with a reset, and the client's
  // stack may throw the reply away with the connection.
  void LingerAtClose() { linger_ = true; }
  void Linger();

  // StartReply starts the clock of a reply's progress.
  void StartReply();
  // Write sends all of data; false once the connection failed or the reply has made no
  // progress for the write-stall limit.
  [[nodiscard]] bool Write(std::string_view data);

 private:
  bool waitWritable();

  int fd_;
  const ServeLimits& limits_;
  std::string in_;
  size_t pos_ = 0;
  Clock::time_point progress_;
  int queued_ = 0;
  bool failed_ = false;
  bool linger_ = false;
};

// RequestParser reads one request with the strict parser of Boost.Beast into the HTTP
// library's request record, which handlers know: the method, the target and the fields
// exactly as sent, and the body handed on in pieces as it is decoded.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(httplib::Request& req) : req_(req) {}

  [[nodiscard]] int Version() const { return version_; }
  // Take is where the body's pieces go; it returns false to stop. Without one they are
  // dropped.
  void SetTake(const std::function<bool(std::string_view)>* take) { take_ = take; }
  [[nodiscard]] bool Stopped() const { return stopped_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override {
    header_done_ = true;
    ec = {};
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
    ec = {};
  }
  size_t on_body_impl(string_view body, error_code& ec) override {
    ec = {};
    return hand(body);
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    ec = {};
    return hand(body);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  size_t hand(string_view body);

  httplib::Request& req_;
  const std::function<bool(std::string_view)>* take_ = nullptr;
  bool header_done_ = false;
  bool stopped_ = false;
  int version_ = 11;
};

// VersionCheck is what the HTTP version of a request line asks of the server.
enum class VersionCheck {
  kServe,       // HTTP/1.0 or HTTP/1.1, or a version the parser refuses as malformed
  kAsHTTP11,    // a later HTTP/1 minor version: served as HTTP/1.1, the highest this one knows
  kUnsupported  // another major version: 505
};
// checkVersion looks at the version that ends a request line (without its line break).
[[nodiscard]] VersionCheck checkVersion(std::string_view request_line);

// framingFault names what in a parsed request head leaves unclear where the request ends or
// what it is for, its target among it, as HTTP/1.1 demands that a server refuse it; nullopt
// when nothing does.
[[nodiscard]] std::optional<std::string_view> framingFault(const httplib::Request& req,
                                                           int version);

// fillRequest sets what handlers read of a request beside its head: an absolute-form target
// put in origin-form, with its host as the Host field, the decoded path, the query's
// parameters and the peer.
void fillRequest(httplib::Request& req, const Peer& peer);

// refusal is the server's own answer to a request it does not serve: the server's own headers,
// no body, and the connection closed after it.
[[nodiscard]] std::string refusal(int status, const HeaderList& own_headers);

// writeReply sends the handler's reply; false when the connection failed during it. close:
// the connection ends after it (the head says so). A reply to HEAD has the head alone.
[[nodiscard]] bool writeReply(Wire& wire, int version, bool head_only, httplib::Response& res,
                              bool& close);

// Incoming is one request as its connection reads it: its deadlines, its head and body as
// parsed, and the reply that is made for it.
struct Incoming {
  explicit Incoming(const ServeLimits& limits)
      : header_deadline(start + limits.header), request_deadline(start + limits.request) {}

  const Clock::time_point start = Clock::now();
  const Clock::time_point header_deadline;
  const Clock::time_point request_deadline;
  httplib::Request req;
  httplib::Response res;
  RequestParser parser{req};
  bool framing_broken = false;  // the body, as the handler read it, broke its framing
  // The handler asked for the body: a client that waits for a 100 Continue was sent one then,
  // unless it had begun to send the body without it.
  bool continued = false;
};

struct Server::Impl {
  // The first word of the server's log lines.
  std::string name;
  Handler handler;
  ServeLimits limits;
  // Put on the replies that the server makes itself.
  HeaderList own_headers;
  Admission admission{limits};
  StartHook start_hook;
  int fd = -1;
  int port = 0;
  // Held open so that, with every descriptor taken, a waiting connection can still be taken
  // from the backlog and closed rather than left there.
  int spare_fd = -1;
  std::atomic<bool> closed{false};
  // Connections draining after their last reply.
  std::atomic<size_t> lingering{0};
  // Guards conns: the descriptors of the connections open now, which Close shuts down.
  std::mutex mu;
  std::set<int> conns;

  std::unique_ptr<base::RateLog> refused_log;
  std::unique_ptr<base::RateLog> thread_log;
  std::unique_ptr<base::RateLog> accept_log;

  // The connections' threads. Last, so that they have ended before anything they use goes.
  base::OwnedTasks tasks;

  // admit gives a new connection its place and its thread, or closes it.
  void admit(int fd, const sockaddr_storage& from);
  // acceptFailed deals with a failed accept that a later one may mend; it tells how long to
  // pause before the next.
  std::chrono::milliseconds acceptFailed(int err, std::chrono::milliseconds pause);

  // serveConnection serves the connection's requests; it gives slot up (and sets it null)
  // before the connection lingers.
  void serveConnection(int fd, const Peer& peer, Slot*& slot);
  // serveOne reads one request from wire and answers it; it tells whether the connection may
  // carry another.
  bool serveOne(Wire& wire, const Peer& peer, Slot* slot, bool first);
  // answer makes the reply to a request whose head was read and checked: the handler's, or
  // the server's own to OPTIONS *.
  void answer(Wire& wire, Incoming& in, Slot* slot);
  // ownReply makes res the server's own reply of status, with its own headers.
  void ownReply(httplib::Response& res, int status) const;
};

}  // namespace stavelin::httpd
