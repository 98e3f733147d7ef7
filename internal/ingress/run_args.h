#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/ingress/ingress.h"

// Package-internal: the run arguments of the ingress containers and the hash that decides when
// Traefik is made anew.
namespace stavelin::ingress {

inline constexpr const char* kTraefikImage = "traefik:v3.7";
inline constexpr const char* kProxyImage = "tecnativa/docker-socket-proxy:v0.5.0";
inline constexpr const char* kProxyContainer = "stavelin-socket-proxy";
inline constexpr const char* kTokenVar = "CF_DNS_API_TOKEN";
inline constexpr const char* kDefaultEngineSocket = "/var/run/docker.sock";

// proxyArgs is the `docker run` of the socket proxy: containers, events and daemon information
// readable, everything else (and every POST) refused. engine_socket is the host path of the
// socket of the engine that runs the proxy.
[[nodiscard]] std::vector<std::string> proxyArgs(
    const std::string& engine_socket = kDefaultEngineSocket);

// runArgs is the `docker run` of Traefik. cfg.CertsDir is the folder as the node sees it;
// installed_certs says whether it holds certificates, which then get the HTTPS entrypoint also
// without ACME. The Cloudflare token never stands in the list: with ACME on it comes from
// env_file ("--env-file") when one is given, else from docker's own environment ("-e NAME").
[[nodiscard]] std::vector<std::string> runArgs(const std::string& configsha, const Config& cfg,
                                               bool installed_certs,
                                               const std::string& env_file = "");

// configSHA is the first 16 hex digits of the SHA-256 of the run arguments without the
// configsha label, joined by NUL bytes, with the token standing in them as
// "CF_DNS_API_TOKEN=<token>": a new token makes a new Traefik, a new env-file name does not.
[[nodiscard]] std::string configSHA(const Config& cfg, bool installed_certs);

// installedCerts reports whether a certificates folder holds at least one certificate file.
[[nodiscard]] bool installedCerts(const std::string& dir);

}  // namespace stavelin::ingress
