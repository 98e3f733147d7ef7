#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/testkit/testkit.h"

namespace stavelin::testkit {

// PostgresBinDir is the folder of the PostgreSQL 15 server programs: $STAVELIN_PG_BIN when set,
// else Debian's /usr/lib/postgresql/15/bin.
[[nodiscard]] std::string PostgresBinDir();

// Postgres is a throwaway PostgreSQL cluster for tests: a fresh temp folder with a copy of the
// cluster that initdb made once for the machine, the server on a free port of 127.0.0.1 with its
// socket in that folder, stopped and removed with everything in it when the object goes.
// PostgreSQL refuses to run as root, so under root the server programs run as the "postgres"
// user that Debian's package makes.
//
// The superuser "postgres" connects without a password, over the socket and over loopback;
// every other role signs in over loopback with its password (scram-sha-256), so a test can
// prove that a password works and that a right is missing.
class Postgres {
 public:
  Postgres();
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  // Start makes the cluster and starts the server, waiting until it accepts connections.
  [[nodiscard]] base::Result<> Start();
  // Setting adds a server setting ("max_prepared_transactions=2") for the next Start.
  void Setting(std::string name_value) { settings_.push_back(std::move(name_value)); }
  void Stop();

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::string Host() const { return "127.0.0.1"; }
  // The arguments that point a client program (psql, pg_isready, pg_dump) at the server.
  [[nodiscard]] std::vector<std::string> ConnArgs() const;

  // Psql runs SQL text (on standard input) as the superuser in database db, stopping at the
  // first error; both streams are collected together.
  [[nodiscard]] base::Outcome Psql(const std::string& sql,
                                   const std::string& db = "postgres") const;
  // PsqlAs does the same as role user with its password, over loopback.
  [[nodiscard]] base::Outcome PsqlAs(const std::string& user, const std::string& password,
                                     const std::string& db, const std::string& sql) const;
  // Query runs one statement as the superuser and returns its rows unaligned, one per line,
  // fields split by "|", trimmed of surrounding white space ("" on an error).
  [[nodiscard]] std::string Query(const std::string& sql, const std::string& db = "postgres") const;

 private:
  [[nodiscard]] std::vector<std::string> asServerUser(std::vector<std::string> argv) const;
  [[nodiscard]] base::Result<std::string> templateCluster() const;

  std::string dir_;  // owned by the server's user: data/, the socket and the log
  int port_ = 0;
  bool running_ = false;
  std::vector<std::string> settings_;
};

// PostgresDocker is a `docker` first on PATH for code that runs PostgreSQL's programs inside its
// database container: `docker exec [-i] <container> <program> args...` runs the program of this
// machine against the cluster instead (psql, pg_isready, pg_dump, pg_dumpall, pg_restore,
// createuser, createdb), with
// the input and output of the call; every other call goes to the fake docker of fakes, which
// must be installed first. A data node reached through InstallLocalSSH gets the same docker.
class PostgresDocker {
 public:
  PostgresDocker(FakeBin& fakes, const Postgres& pg, std::string container = "stavelin-postgres");

  // SetStopped makes every exec fail as docker fails for a stopped container.
  void SetStopped(bool stopped);
  // FailSQL makes an exec whose input matches the extended regular expression fail as a
  // failing statement does (psql's exit status 3); "" ends that.
  void FailSQL(const std::string& pattern);
  // Execs lists the exec calls that reached the cluster, each as the argv after the container.
  [[nodiscard]] std::vector<std::vector<std::string>> Execs() const;

 private:
  std::string state_;
};

}  // namespace stavelin::testkit
