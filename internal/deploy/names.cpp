#include "internal/deploy/names.h"

#include "internal/gitserver/repos.h"

namespace stavelin::deploy {

AppContainerNames AppContainers(std::string_view app) {
  std::string live = AppContainer(app);
  return AppContainerNames{.live = live,
                           .fresh = live + std::string(gitserver::kFreshSuffix),
                           .retiring = live + std::string(gitserver::kRetiringSuffix)};
}

std::string AppContainer(std::string_view app) { return "app-" + std::string(app); }

std::string AppHost(std::string_view app, std::string_view apps_domain) {
  return std::string(app) + "." + std::string(apps_domain);
}

std::string TraefikRouter(std::string_view app) { return std::string(app); }
std::string TraefikService(std::string_view app) { return std::string(app); }
std::string TraefikMiddleware(std::string_view app) { return "stavelin-sec-" + std::string(app); }

std::string ImageRepo(std::string_view app) { return std::string(app); }

std::string RegistryImageRepo(std::string_view registry_addr, std::string_view app) {
  return std::string(registry_addr) + "/" + std::string(app);
}

}  // namespace stavelin::deploy
