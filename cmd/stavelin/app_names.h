// Every name that the system makes from an app's name, for the checks that no two apps share
// one: doctor's look at the stored apps, and the tests.
#pragma once

#include <compare>
#include <string>
#include <vector>

#include "internal/state/config.h"

namespace stavelin::cmd {

// DerivedName is one name of an app's object with the kind of object it names. Names of
// different kinds never meet: Docker keeps containers, images, networks and volumes apart,
// PostgreSQL roles and databases, the object store buckets and keys, Traefik routers, services
// and middlewares, and every inspection names its type.
struct DerivedName {
  std::string kind;
  std::string name;
  auto operator<=>(const DerivedName&) const = default;
};

// NameSamples are the other parts of the names that the system makes from more than an app's
// name: a commit (build files), a queue time (queue files), a job (job logs) and download hosts
// (the download site's routers). Two apps are compared with the same samples.
struct NameSamples {
  std::string sha = std::string(40, 'a');
  int64_t queued_at = 1;
  std::string job = "nightly";
  std::vector<std::string> download_hosts = {"dl.example.com", "example.com"};
};

// DerivedNames lists the names of the app's objects, each made by the function the system makes
// it with: containers, its network, image repositories, database role and databases (as
// PostgreSQL keeps them, cut to 63 bytes), bucket and key, Traefik router, service and
// middleware names (the download site's included), its DNS name, and its files under the data
// directory.
[[nodiscard]] std::vector<DerivedName> DerivedNames(const std::string& data_dir,
                                                    const state::Config& cfg,
                                                    const std::string& app,
                                                    const NameSamples& samples = {});

// NameClash is a name that two apps share: derived names of both, or a custom host of one that
// is the other's own host or the apps domain.
struct NameClash {
  std::string first, second;  // the apps; second is empty for the apps domain
  DerivedName shared;
};

// NameClashes finds the names that the given apps share, for the configuration and the custom
// hosts of domains.json (two apps may list the same custom host: that is no clash).
[[nodiscard]] std::vector<NameClash> NameClashes(const std::string& data_dir,
                                                 const state::Config& cfg,
                                                 const std::vector<std::string>& apps);

}  // namespace stavelin::cmd
