// stavelin api-token: the bearer token of the daemon's HTTP API, made on first use.
#include <iostream>

#include "cmd/stavelin/commands.h"
#include "internal/api/server.h"

namespace stavelin::cmd {

base::Result<> runAPIToken(const Args& args) {
  base::FlagSet fs("api-token");
  std::string& data = DataFlag(fs);
  fs.Parse(args);  // positional words are ignored
  auto token = api::EnsureToken(data);
  if (!token) return std::unexpected(std::move(token.error()));
  std::cout << *token << "\n";
  return base::Ok();
}

}  // namespace stavelin::cmd
