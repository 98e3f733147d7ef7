#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// An HTTP/1.1 server: a listener that serves each connection in a thread of its own, so a slow
// request or a streamed reply never holds the others back, with read and idle limits, request
// heads framed strictly and bounded as they are read, room for signed-in clients however many
// others connect, and a limit on how long a reply may make no progress. It knows nothing of
// what it serves: its handler answers every request it frames.
namespace stavelin::httpd {

// Exchange is one request and its reply as the server hands them to the handler. The request's
// target is a path and query: one sent as an absolute URI reaches the handler in that form, with
// the URI's host as its Host field.
struct Exchange {
  const httplib::Request& req;
  httplib::Response& res;
  // ReadBody hands the request body to take in pieces until take returns false or the body
  // ends, and tells whether the body ended. A request without a body ends at once. Read at
  // most once; what the handler leaves of a body is read and dropped after it, up to a bound
  // past which the connection closes after the reply.
  std::function<bool(const std::function<bool(std::string_view)>& take)> ReadBody;
  // The handler sets it when the request showed that its client is signed in: the connection
  // is then kept among those that admission makes room for first.
  bool signed_in = false;
};

// Handler answers one request through its Exchange; it runs on a connection's thread.
using Handler = std::function<void(Exchange&)>;

// HeaderList is header fields of a reply, each a name and its value, in the order written.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ServeLimits are the time limits of a connection and the bounds that keep a flood of clients
// from taking the server's threads, descriptors and memory, or the signed-in clients' way in.
struct ServeLimits {
  std::chrono::milliseconds header{10000};   // from the start of a request to its last header
  std::chrono::milliseconds request{30000};  // from the start of a request to its body's end
  std::chrono::milliseconds idle{60000};     // between two requests of a kept-alive connection
  // A reply of which the client takes no byte for this long, counted over the whole reply,
  // ends its connection; one that it reads, however slowly, goes on. Long enough for a client
  // on loopback, whose kernel opens its window only a whole segment (64 KiB) at a time, to read
  // a log at 1 KiB/s.
  std::chrono::milliseconds write_stall{120000};
  // Open connections in all; signed_in_room of them only for connections that have signed in,
  // or for a new one that signs in with its first request when no other place could be had.
  // When the places run out, a new connection takes the place of one that has waited longest
  // for its first request head past startup_grace, or else of the one idle longest (for
  // startup_grace at least) that has not signed in.
  size_t conns = 512;
  size_t signed_in_room = 64;
  // From one client address (an IPv6 client by its /64): past this, a new connection takes
  // the place of one of the address's own, as above, or is closed at once. A reverse proxy or
  // an office behind one address opens a few hundred at once.
  size_t conns_per_address = 320;
  // A connection yet to send its first whole request head after startup_grace is slow. An
  // address holding slow_per_address of them has its new connections closed at once; past
  // drop_start slow ones in all, a new connection from an address that holds a slow one is
  // closed at once at random, with the chance drop_rate rising to drop_most at drop_full, so
  // that no flood of them keeps everyone out.
  std::chrono::milliseconds startup_grace{1000};
  size_t slow_per_address = 16;
  size_t drop_start = 64;
  size_t drop_full = 256;
  double drop_rate = 0.3;
  double drop_most = 0.9;
  // A request head is read through these bounds: one line, and the whole head. A request
  // past them is answered 414 (its request line) or 400 and its connection closed.
  size_t head_line = 8192;
  size_t head_bytes = 65536;
  // Troubles of one kind (refused connections, failed accepts) are logged at most once in
  // this interval, with their count.
  std::chrono::milliseconds log_interval{60000};
};

// Server is one listening socket and the connections it accepted, each served on a thread
// that the server owns.
class Server {
 public:
  // Listen binds addr ("host:port"; an empty host is every interface, port 0 a free port).
  // The error reads like "listen tcp :8080: bind: address already in use". The server's log
  // lines begin with name and a colon. own_headers go on every reply that the server makes
  // itself rather than the handler (its refusals, the answer to OPTIONS *, the 503 of a
  // connection that gives its place back), so that these carry what the handler's replies do.
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Listen(const std::string& addr,
                                                                    Handler handler,
                                                                    ServeLimits limits = {},
                                                                    std::string name = "http",
                                                                    HeaderList own_headers = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] int Port() const;
  // Serve accepts connections until Close or a failure of the listener; it always ends with an
  // error ("http: server closed" after Close).
  [[nodiscard]] base::Error Serve();
  // Close stops accepting, cuts the open connections and waits for their threads to end.
  void Close();

  // StartHook runs as each connection's thread is about to start; tests set one that throws,
  // as starting a thread does when none can be had, before Serve, to see how that is handled.
  using StartHook = std::function<void()>;
  void SetStartHook(StartHook hook);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ListenAndServe is Listen followed by Serve.
[[nodiscard]] base::Error ListenAndServe(const std::string& addr, Handler handler,
                                         ServeLimits limits = {}, std::string name = "http",
                                         HeaderList own_headers = {});

}  // namespace stavelin::httpd
