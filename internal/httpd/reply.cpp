// Writing a reply: the head the server frames itself, and the handler's body as it is made.

#include <fmt/format.h>
#include <httplib.h>

#include <boost/beast/http/status.hpp>

#include "internal/base/strings.h"
#include "internal/httpd/httpd_internal.h"

namespace stavelin::httpd {

namespace {

std::string reasonOf(int status) {
  auto r = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return r.empty() ? std::string("Unknown") : std::string(r.data(), r.size());
}

// The fields that the server writes itself; a handler's own are left out.
bool framingField(const std::string& name) {
  std::string n = base::ToLower(name);
  return n == "content-length" || n == "transfer-encoding" || n == "connection" ||
         n == "keep-alive";
}

// replyHead is the head of the handler's reply with the framing the server gives it.
std::string replyHead(int status, const httplib::Response& res, bool chunked, bool sized,
                      size_t length, bool close, int version) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonOf(status));
  for (const auto& [name, value] : res.headers) {
    if (framingField(name)) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (sized) {
    head += fmt::format("Content-Length: {}\r\n", length);
  }
  if (close) {
    head += "Connection: close\r\n";
  } else if (version == 10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

// writeProvided sends a body that the handler's content provider makes as it is taken, in
// chunks when chunked; false when the connection or the provider failed.
bool writeProvided(Wire& wire, httplib::Response& res, bool chunked) {
  bool ok = true;
  bool done = false;
  size_t offset = 0;
  httplib::DataSink sink;
  sink.write = [&](const char* data, size_t n) {
    if (!ok || n == 0) return ok;
    if (chunked) {
      ok = wire.Write(fmt::format("{:x}\r\n", n)) && wire.Write(std::string_view(data, n)) &&
           wire.Write("\r\n");
    } else {
      ok = wire.Write(std::string_view(data, n));
    }
    offset += n;
    return ok;
  };
  sink.done = [&] {
    if (done) return;
    done = true;
    if (chunked && ok) ok = wire.Write("0\r\n\r\n");
  };
  sink.is_writable = [&] { return ok; };
  if (res.content_length_ > 0) {
    while (ok && offset < res.content_length_) {
      size_t before = offset;
      if (!res.content_provider_(offset, res.content_length_ - offset, sink)) ok = false;
      if (offset == before && ok) ok = false;  // a provider that gives nothing would spin
    }
  } else {
    while (ok && !done) {
      if (!res.content_provider_(offset, 0, sink)) ok = false;
    }
  }
  res.content_provider_success_ = ok;
  return ok;
}

}  // namespace

std::string refusal(int status, const HeaderList& own_headers) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonOf(status));
  for (const auto& [name, value] : own_headers) head += name + ": " + value + "\r\n";
  return head + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

void Server::Impl::ownReply(httplib::Response& res, int status) const {
  res = httplib::Response();
  res.status = status;
  for (const auto& [name, value] : own_headers) res.set_header(name, value);
}

bool writeReply(Wire& wire, int version, bool head_only, httplib::Response& res, bool& close) {
  int status = res.status == -1 ? 200 : res.status;
  const bool no_body = status < 200 || status == 204 || status == 304;
  const bool provided = static_cast<bool>(res.content_provider_);
  // HTTP/1.0 knows no chunks: a reply of unknown length ends with the connection.
  const bool chunked = provided && res.is_chunked_content_provider_ && !no_body && version == 11;
  const bool until_close = provided && res.content_length_ == 0 && !chunked && !no_body;
  if (until_close) close = true;
  std::string head = replyHead(status, res, chunked, !no_body && !until_close,
                               provided ? res.content_length_ : res.body.size(), close, version);
  wire.StartReply();
  if (head_only || no_body) return wire.Write(head);
  if (!provided) {
    // A small body goes in one write with its head; a large one is not copied for it.
    if (res.body.size() > kReadPiece) return wire.Write(head) && wire.Write(res.body);
    head += res.body;
    return wire.Write(head);
  }
  return wire.Write(head) && writeProvided(wire, res, chunked);
}

}  // namespace stavelin::httpd
