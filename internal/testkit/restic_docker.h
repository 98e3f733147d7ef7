#pragma once

#include <string>

namespace stavelin::testkit {

// ResticDockerScript is a `docker` that runs the real restic of this machine for the restic
// image, as the container would: in a mount namespace of its own, chrooted into a root that holds
// this machine's programs, the -v mounts at their places (the data directory at /data, read-only)
// and only the variables named by -e. Every other call goes on to next, the docker that stood
// first on PATH before. It keeps its records in the folder state.
//
// Like the engine, it keeps the container apart from its client: restic runs in a session of its
// own, without the client's descriptors, under a host name that is the start of its container
// id (written to --cidfile); SIGTERM to the client reaches restic, SIGKILL leaves it running.
// `container inspect -f {{.State.Running}}`, `stop` and `rm -f` of such an id answer for it.
// While the fifo <state>/restic-hold exists, a `restic backup` reads from it instead, holding its
// lock on the repository, and writes its container id to <state>/restic-holding. Every restic run
// is recorded in <state>/restic-calls.log (docker's arguments, separated by \037, one run a line),
// the latest client's process in <state>/restic-client.pid and each running container's process
// in <state>/restic-containers/<id>.
[[nodiscard]] std::string ResticDockerScript(const std::string& state, const std::string& next);

}  // namespace stavelin::testkit
