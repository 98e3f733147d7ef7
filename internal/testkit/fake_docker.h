#pragma once

#include <string>
#include <vector>

namespace stavelin::testkit {

// RunFakeDocker answers a docker call from the container table kept in state_dir, for tables
// marked "stateful". It returns the exit status and fills out and err.
//
// The model is a small engine: containers, networks (bridge, host and none always exist), named
// volumes and the images that containers were started from. One name may stand for objects of
// several types at once, as on a real engine. It answers with the real client's output formats,
// exit statuses and "Error response from daemon: ..." texts, and changes its table as the real
// engine would:
//   run [-d] [--rm] --name --label -p (127.0.0.1::PORT, HOST:PORT, IP:HOST:PORT, PORT) --network
//       --env-file -e --restart --memory --pids-limit --log-opt -v ... IMAGE [CMD...]
//       (needs the network to exist; an unknown flag is refused as docker refuses it; the env
//       file is read when the container starts and kept with the container, with its mode)
//   rename, rm [-f] [-v], stop [-t N], start, restart, kill, port NAME [PORT[/PROTO]],
//   inspect [-f T] [--type T] NAME... (untyped: containers, then images, networks, volumes),
//   container inspect|rm|stop|start|restart|rename|port|ls, ps [-a] [-q] [--no-trunc]
//       [--filter label=K[=V]|name=RE|id=|status=|network=|ancestor=] [--format T],
//   network create|connect|disconnect|inspect [-f T]|rm|ls [-q] [--filter name=] [--format T],
//   volume create|inspect [-f T]|rm [-f]|ls [-q] [--format T] (a named volume in `run -v` is
//       made when missing), image inspect, images -q, rmi [-f].
// Each typed inspection (container, image, network, volume inspect, or --type) finds only
// objects of its type and answers the engine's own "no such" text for that type.
// Everything else answers "not modelled" with exit status 1, so a test adds a rule for it (rules
// of the table are tried first and may also inject failures into modelled commands).
//
// Templates (-f / --format): literal text and {{...}} actions of these forms only:
//   {{.A.B.C}}                    a field path ({{.Name}}, {{.State.Status}}, {{.State.Running}},
//                                 {{.Id}}, {{.Config.Image}}, {{.Config.Labels}},
//                                 {{.HostConfig.Memory}},
//                                 {{.HostConfig.RestartPolicy.Name}}, network {{.Name}} {{.Id}}
//                                 ...)
//   {{index .Config.Labels "k"}}  a map entry ("" when missing)
//   {{(index .NetworkSettings.Networks "net").IPAddress}}
//   {{json .X}}                   the value as JSON
//   ps only: {{.ID}} {{.Names}} {{.Image}} {{.State}} {{.Status}} {{.Labels}} {{.Label "k"}}
//            {{.Ports}} {{.Networks}}
// An action outside these forms fails loudly.
//
// The table lives in FakeDockerStateFile(state_dir) as JSON: {"containers": [inspect objects,
// each with a "Fake" member holding the run arguments, env file text and mode], "networks":
// [...], "volumes": [...], "images": [...], "next_host_port": N}. Tests may read it, or seed it
// through the fake.
int RunFakeDocker(const std::string& state_dir, const std::vector<std::string>& args,
                  const std::string& stdin_text, std::string& out, std::string& err);

inline std::string FakeDockerStateFile(const std::string& state_dir) {
  return state_dir + "/docker.state.json";
}

}  // namespace stavelin::testkit
