// One connection's requests, each in named steps: its head read within its bounds and checked,
// the handler's answer with the body read as the handler asks for it, what is left of the body
// read and dropped, and the reply.

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>

#include "internal/base/strings.h"
#include "internal/httpd/httpd_internal.h"

namespace stavelin::httpd {

namespace {

namespace http = boost::beast::http;

// What is left of a body after its handler, up to this much, is read and dropped so that the
// connection can carry the next request; past it the connection closes after the reply.
constexpr size_t kLeftOver = 64 * 1024;

// At most this many connections linger at once; the others close at once.
constexpr size_t kLingering = 64;

// HeadRead is how reading a request head ended: whole, with the connection gone or out of
// time, or refused with a status.
struct HeadRead {
  enum class End { kWhole, kGone, kRefused };
  End end = End::kWhole;
  int status = 0;
};

HeadRead refused(int status) { return {.end = HeadRead::End::kRefused, .status = status}; }

// LineScan checks the lines of a head as they arrive, before the parser, which takes a head
// only once it is whole, sees them.
struct LineScan {
  size_t scanned = 0;  // of the unread bytes, those whose lines were checked
  size_t line = 0;     // the length of the line being read, its CR not counted
  bool request_line = true;
  bool blank_line = false;  // the empty line that ends the head has been seen
};

// scanLines checks the newly read bytes of a head: the bound on a line, no folded field, and
// the request line's version, which it turns to 1.1 in place when it is a later HTTP/1 one.
// 0 when the bytes may go on to the parser, else the status to refuse the request with.
int scanLines(Wire& wire, LineScan& s, const ServeLimits& limits) {
  std::string_view unread = wire.Unread();
  for (; s.scanned < unread.size() && !s.blank_line; ++s.scanned) {
    char c = unread[s.scanned];
    if (c == '\n') {
      if (s.request_line) {
        // The parser knows 1.0 and 1.1 alone; a later minor version is read as the highest
        // this server knows (RFC 9110 section 2.5), another major version is not served.
        std::string_view request_line = unread.substr(0, s.scanned);
        switch (checkVersion(request_line)) {
          case VersionCheck::kUnsupported:
            return 505;
          case VersionCheck::kAsHTTP11: {
            size_t end = request_line.ends_with('\r') ? s.scanned - 1 : s.scanned;
            wire.UnreadBytes()[end - 1] = '1';
            break;
          }
          case VersionCheck::kServe:
            break;
        }
      }
      s.blank_line = s.line == 0 && !s.request_line;
      s.line = 0;
      s.request_line = false;
    } else if (s.line == 0 && !s.request_line && (c == ' ' || c == '\t')) {
      // A field folded onto the next line: readers that unfold it and readers that do not
      // disagree on the fields, the framing ones among them.
      return 400;
    } else if (c != '\r' && ++s.line > limits.head_line) {
      return s.request_line ? 414 : 400;
    }
  }
  return 0;
}

// readHead reads a request head into the parser, until it is whole, each line and the whole
// within their bounds. One empty line before the request line, which some clients send after
// a body, is passed over (RFC 9112 section 2.2).
HeadRead readHead(Wire& wire, Incoming& in, const ServeLimits& limits) {
  LineScan scan;
  bool past_empty_line = false;
  size_t head_size = 0;
  for (;;) {
    std::string_view unread = wire.Unread();
    if (!past_empty_line && !unread.empty()) {
      if (unread.starts_with("\r\n")) {
        wire.Consume(2);
        past_empty_line = true;
        continue;
      }
      // A lone CR may be the start of that empty line: it waits for the next byte.
      past_empty_line = unread != "\r";
    }
    if (past_empty_line) {
      if (int status = scanLines(wire, scan, limits); status != 0) return refused(status);
      if (!unread.empty()) {
        boost::beast::error_code ec;
        size_t used = in.parser.put(boost::asio::const_buffer(unread.data(), unread.size()), ec);
        wire.Consume(used);
        scan.scanned -= used;
        head_size += used;
        if (!ec && in.parser.is_header_done()) return {};
        if (ec != http::error::need_more) return refused(400);
        if (head_size + wire.Unread().size() >= limits.head_bytes) return refused(400);
      }
    }
    if (!wire.Fill(in.header_deadline)) return {.end = HeadRead::End::kGone};
  }
}

// BodyEnd is how feeding a body to the parser ended.
enum class BodyEnd { kEnded, kStopped, kBroken };

// feedBody puts the body's bytes into the parser, which hands them to its take, until the body
// ends, the take stops it, the connection fails or the request's time runs out, or, with a
// budget, once more than that many bytes of it were read. kBroken: the body broke its framing.
BodyEnd feedBody(Wire& wire, Incoming& in, std::optional<size_t> budget) {
  size_t fed = 0;
  while (!in.parser.is_done()) {
    std::string_view unread = wire.Unread();
    if (!unread.empty()) {
      boost::beast::error_code ec;
      size_t used = in.parser.put(boost::asio::const_buffer(unread.data(), unread.size()), ec);
      wire.Consume(used);
      fed += used;
      if (ec && ec != http::error::need_more) return BodyEnd::kBroken;
      if (!budget && in.parser.Stopped()) return BodyEnd::kStopped;
      if (budget && fed > *budget) return BodyEnd::kStopped;
      if (used > 0 || in.parser.is_done()) continue;
    }
    if (!wire.Fill(in.request_deadline)) return BodyEnd::kStopped;
  }
  return BodyEnd::kEnded;
}

bool expectsContinue(const Incoming& in) {
  return in.parser.Version() == 11 &&
         base::ToLower(in.req.get_header_value("Expect")) == "100-continue";
}

// readBody is the handler's ReadBody: the body in pieces to take, after a 100 Continue to a
// client that waits for one.
bool readBody(Wire& wire, Incoming& in, const std::function<bool(std::string_view)>& take) {
  if (in.parser.is_done()) return true;
  if (!in.continued) {
    in.continued = true;
    // A client that has sent some of the body already waits for nothing.
    if (expectsContinue(in) && !wire.Buffered()) {
      wire.StartReply();
      if (!wire.Write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
  }
  in.parser.SetTake(&take);
  BodyEnd end = feedBody(wire, in, std::nullopt);
  in.parser.SetTake(nullptr);
  if (end == BodyEnd::kBroken) in.framing_broken = true;
  return end == BodyEnd::kEnded && !in.parser.Stopped();
}

// finishBody reads and drops what the handler left of the body, so that the connection can
// carry the next request (RFC 9112 section 9.3); false when it cannot: what is left runs past
// kLeftOver, breaks its framing or does not come in the request's time, or the client waits
// for a 100 Continue that it was never sent.
bool finishBody(Wire& wire, Incoming& in) {
  if (in.parser.is_done()) return true;
  if (expectsContinue(in) && !in.continued) return false;
  in.parser.SetTake(nullptr);
  return feedBody(wire, in, kLeftOver) == BodyEnd::kEnded;
}

}  // namespace

void Server::Impl::answer(Wire& wire, Incoming& in, Slot* slot) {
  if (in.req.target == "*") {
    // OPTIONS of the server as a whole (RFC 9110 section 9.3.7): there is nothing to say of
    // it beyond that it answers, with no content.
    return ownReply(in.res, 200);
  }
  Exchange ex{.req = in.req,
              .res = in.res,
              .ReadBody = [&](const std::function<bool(std::string_view)>& take) {
                return readBody(wire, in, take);
              }};
  handler(ex);
  if (ex.signed_in) admission.SignedIn(slot);
}

bool Server::Impl::serveOne(Wire& wire, const Peer& peer, Slot* slot, bool first) {
  Incoming in(limits);
  in.parser.header_limit(
      static_cast<std::uint32_t>(std::min<size_t>(limits.head_bytes, UINT32_MAX)));
  // The handlers read what they need and no more. (No limit at all would be boost::none, which
  // the parser of Boost 1.74 takes as a limit below every length.)
  in.parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  auto refuse = [&](int status) {
    wire.StartReply();
    if (wire.Write(refusal(status, own_headers))) wire.LingerAtClose();
    return false;
  };

  HeadRead head = readHead(wire, in, limits);
  if (head.end == HeadRead::End::kGone) return false;
  if (head.end == HeadRead::End::kRefused) return refuse(head.status);
  if (first && !admission.Busy(slot)) return false;
  if (framingFault(in.req, in.parser.Version())) return refuse(400);
  // A tunnel to the host and port that CONNECT names is nothing this server makes.
  if (in.req.method == "CONNECT") return refuse(501);
  fillRequest(in.req, peer);

  answer(wire, in, slot);
  if (in.framing_broken) return refuse(400);
  // A connection let into the room kept for signed-in ones that has not signed in gives its
  // place back at once, with an answer too short to be held up by reading slowly.
  const bool give_back = slot->in_room && !slot->signed_in;
  if (give_back) ownReply(in.res, 503);
  bool close = closed || give_back || !in.parser.keep_alive() || !finishBody(wire, in);
  if (!writeReply(wire, in.parser.Version(), in.req.method == "HEAD", in.res, close)) return false;
  if (close) wire.LingerAtClose();
  return !close;
}

void Server::Impl::serveConnection(int fd, const Peer& peer, Slot*& slot) {
  int one = 1;
  // Replies are written in a few pieces; without this each would wait for the peer's ACK.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  Wire wire(fd, limits);
  for (bool first = true; !closed; first = false) {
    if (!first) {
      if (!admission.Idle(slot)) break;
      if (!wire.Buffered() && !waitFor(fd, POLLIN, Clock::now() + limits.idle)) break;
      if (!admission.Busy(slot)) break;
    }
    if (!serveOne(wire, peer, slot, first)) break;
  }
  // The connection has no place any more while it lingers; the lingering ones are bounded
  // apart, or a client that never closes could hold a thread for each place it gave back.
  admission.Leave(slot);
  slot = nullptr;
  if (lingering.fetch_add(1) < kLingering) wire.Linger();
  lingering.fetch_sub(1);
}

}  // namespace stavelin::httpd
