// What every command shares: the data directory flag and the subcommand grammar.
#include "cmd/stavelin/commands.h"

#include <unistd.h>

#include <cerrno>

namespace stavelin::cmd {

namespace {

void writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    data += put;
    n -= static_cast<size_t>(put);
  }
}

}  // namespace

std::streamsize TeeWriter::Buf::xsputn(const char* s, std::streamsize n) {
  writeAll(STDOUT_FILENO, s, static_cast<size_t>(n));
  writeAll(log_fd_, s, static_cast<size_t>(n));
  return n;
}

TeeWriter::Buf::int_type TeeWriter::Buf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

std::string& DataFlag(base::FlagSet& fs) { return fs.String("data", "./data", "data directory"); }

const Args& ParseAfterSubcommand(base::FlagSet& fs, const Args& args) {
  // The subcommand word comes first, so flags stand between it and the positional words.
  fs.Parse(Args(args.begin() + 1, args.end()));
  return fs.Args();
}

}  // namespace stavelin::cmd
