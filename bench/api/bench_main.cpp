// api-bench: the API benchmark's driver.
//
//   api-bench setup <data> <key.pub>   50 keys, a 100-variable set for app "bench", 200 audit
//   entries api-bench serve <data>             serves the API on a free loopback port; prints
//   "<port> <token>"
//                                      on one line, then serves until killed

#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "internal/api/http_server.h"
#include "internal/api/server.h"
#include "internal/audit/audit.h"
#include "internal/base/files.h"
#include "internal/gitserver/keys.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/secrets.h"

namespace {

using namespace stavelin;

int fail(const std::string& what, const base::Error& e) {
  std::cerr << "api-bench: " << what << ": " << e.message << "\n";
  return 1;
}

int setup(const std::string& data, const std::string& pub_path) {
  auto pub = base::ReadFile(pub_path);
  if (!pub) return fail("reading the key", pub.error());
  for (int i = 0; i < 50; ++i) {
    if (auto r = gitserver::AddKey(data, "key" + std::to_string(i), *pub); !r)
      return fail("adding a key", r.error());
  }
  if (auto r = gitserver::CreateRepo(data, "bench"); !r) return fail("creating the app", r.error());
  std::map<std::string, std::string> vars;
  for (int i = 0; i < 100; ++i)
    vars["VAR_" + std::to_string(i)] = "value-" + std::to_string(i) + "-0123456789abcdef";
  if (auto r = secrets::Set(data, "bench", vars); !r)
    return fail("setting the variables", r.error());
  for (int i = 0; i < 200; ++i) {
    if (auto r = audit::Log(data, "api", "POST /api/apps/bench/restart", "", 200); !r) {
      return fail("writing the audit log", r.error());
    }
  }
  return 0;
}

int serve(const std::string& data) {
  auto token = api::EnsureToken(data);
  if (!token) return fail("token", token.error());
  auto server = api::New(data, *token);
  auto http = api::HttpServer::Listen("127.0.0.1:0", server->Handler());
  if (!http) return fail("listening", http.error());
  std::printf("%d %s\n", (*http)->Port(), token->c_str());
  std::fflush(stdout);
  auto err = (*http)->Serve();
  return fail("serving", err);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "setup" && argc == 4) return setup(argv[2], argv[3]);
  if (cmd == "serve" && argc == 3) return serve(argv[2]);
  std::cerr << "usage: api-bench setup <data> <key.pub> | serve <data>\n";
  return 2;
}
