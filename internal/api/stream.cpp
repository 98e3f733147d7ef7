// Replies streamed from a producer that writes to a std::ostream, such as a container's log.

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "internal/api/api_internal.h"
#include "internal/base/log.h"

namespace stavelin::api {

namespace {

// At most this much text waits for a slow client; the producer waits beyond it.
constexpr size_t kMaxWaiting = 256 * 1024;

// TextPipe carries the producer's text to the reply, one task writing and one reading.
class TextPipe {
 public:
  // Write hands text over; false once the reader has gone.
  bool Write(std::string_view text) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || waiting_ < kMaxWaiting; });
    if (closed_) return false;
    chunks_.emplace_back(text);
    waiting_ += text.size();
    cv_.notify_all();
    return true;
  }
  void Finish(base::Result<> done) {
    std::lock_guard lock(mu_);
    finished_ = true;
    done_ = std::move(done);
    cv_.notify_all();
  }
  // Close tells the writer that nobody reads any more.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Start waits until text has come or the producer has finished; true when text came first.
  bool Start() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ || !chunks_.empty(); });
    return !chunks_.empty();
  }
  // Next waits for the next text; false when the producer has finished and all was read.
  bool Next(std::string& out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ || !chunks_.empty(); });
    if (chunks_.empty()) return false;
    out = std::move(chunks_.front());
    chunks_.pop_front();
    waiting_ -= out.size();
    cv_.notify_all();
    return true;
  }
  // Done is how the producer ended (success until it has).
  base::Result<> Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  // Guards everything below.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t waiting_ = 0;
  bool finished_ = false;
  bool closed_ = false;
  base::Result<> done_;
};

// PipeBuf is an unbuffered stream buffer over a TextPipe: each write reaches the pipe at once,
// and a pipe whose reader has gone makes the stream bad.
class PipeBuf : public std::streambuf {
 public:
  explicit PipeBuf(TextPipe& pipe) : pipe_(pipe) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return pipe_.Write(std::string_view(s, static_cast<size_t>(n))) ? n : 0;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return pipe_.Write(std::string_view(&ch, 1)) ? c : traits_type::eof();
  }

 private:
  TextPipe& pipe_;
};

}  // namespace

void streamText(Request& r, base::OwnedTasks& tasks,
                std::function<base::Result<>(std::ostream&)> produce) {
  auto pipe = std::make_shared<TextPipe>();
  // The owner stops and waits for the writer when it goes: the writer's stream goes bad then,
  // as it does when the client goes away, so a writer that waits for room ends too.
  tasks.Start([pipe, produce = std::move(produce)](std::stop_token stop) {
    std::stop_callback owner_gone(stop, [&] { pipe->Close(); });
    try {
      PipeBuf buf(*pipe);
      std::ostream out(&buf);
      auto done = produce(out);
      pipe->Finish(std::move(done));
    } catch (...) {
      base::LogLine("api: a streamed reply ended by an unexpected exception");
      pipe->Finish(base::Fail("internal error"));
    }
  });

  if (!pipe->Start()) {
    if (auto done = pipe->Done(); !done) return jsonError(r.res(), 400, done.error().message);
  }
  r.res().status = 200;
  r.res().set_chunked_content_provider(
      "text/plain; charset=utf-8",
      [pipe](size_t, httplib::DataSink& sink) {
        std::string chunk;
        while (pipe->Next(chunk)) {
          if (!sink.write(chunk.data(), chunk.size())) return false;
        }
        // A failure after text was sent can no longer change the status: it follows the text.
        if (auto done = pipe->Done(); !done) {
          base::json::Ordered o = base::json::Ordered::object();
          o["error"] = done.error().message;
          std::string tail = base::json::Write(o) + "\n";
          if (!sink.write(tail.data(), tail.size())) return false;
        }
        sink.done();
        return true;
      },
      [pipe](bool) { pipe->Close(); });
}

}  // namespace stavelin::api
