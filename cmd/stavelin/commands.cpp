// What every command shares: the data directory flag and the subcommand grammar.
#include "cmd/stavelin/commands.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "internal/base/strings.h"

namespace stavelin::cmd {

namespace {

bool loopbackHost(std::string host) {
  if (host.starts_with("[")) {
    auto close = host.find(']');
    return close != std::string::npos && host.substr(1, close - 1) == "::1";
  }
  if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  if (host == "localhost") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

base::Result<> RequireHTTPS(const std::string& url, std::string_view what) {
  if (url.starts_with("https://")) return base::Ok();
  if (url.starts_with("http://")) {
    std::string authority = url.substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (loopbackHost(authority)) return base::Ok();
  }
  return base::Failf("{} {} must be https (plain http only on loopback)", what, base::Quote(url));
}

base::Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(base::Errno("readlink /proc/self/exe", errno));
  if (static_cast<size_t>(n) >= buf.size()) return base::Fail("executable path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string& DataFlag(base::FlagSet& fs) { return fs.String("data", "./data", "data directory"); }

void WarnUnreadable(const base::Error& err, std::string_view instead) {
  // One write: the line must not interleave with anything else on the stream.
  std::cerr << fmt::format("warning: {} — {}\n", err.message, instead);
}

state::Config LoadConfigOrWarn(const std::string& data_dir) {
  auto loaded = state::LoadConfig(data_dir);
  if (loaded.error) WarnUnreadable(*loaded.error, "using the default settings");
  return loaded.value;
}

const Args& ParseAfterSubcommand(base::FlagSet& fs, const Args& args) {
  // The subcommand word comes first, so flags stand between it and the positional words.
  fs.Parse(Args(args.begin() + 1, args.end()));
  return fs.Args();
}

}  // namespace stavelin::cmd
