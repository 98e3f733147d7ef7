#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace stavelin::deploy {

// Spec is one container deploy request.
struct Spec {
  std::string App;
  // <app>:<sha> on the control node, <registryAddr>/<app>:<sha> on a deploy node.
  std::string Image;
  int Port = 0;  // the app's port inside the container; 0 for worker apps
  std::map<std::string, std::string> Env;
  std::string AppsDomain;            // the app's own host is <app>.<AppsDomain>
  std::vector<std::string> Domains;  // further hosts routed to the app, in order
  bool TLS = false;                  // route on the HTTPS entrypoint
  std::string HealthPath;            // "/" when empty
  int MemoryMB = 0;                  // no limit below 1
  int PidsLimit = 0;                 // no limit at 0 or below
  bool Worker = false;               // no HTTP: no port, no route, no health wait
  bool CustomCert = false;           // an installed certificate covers the app: no ACME resolver
};

// DeployOptions holds the waits and try counts of a deploy; the defaults are the production
// values, tests shorten them.
struct DeployOptions {
  int health_tries = 60;
  std::chrono::milliseconds health_pause{1000};  // after every failed probe
  int route_checks = 10;                         // before Traefik is restarted
  int route_checks_after_restart = 30;
  std::chrono::milliseconds route_pause{1000};   // after every failed route check
  std::chrono::milliseconds retire_pause{3000};  // before the old container is stopped
  // Traefik's local API as seen from the node.
  std::string traefik_api = "http://127.0.0.1:8085";
};

}  // namespace stavelin::deploy
