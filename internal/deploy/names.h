#pragma once

#include <string>
#include <string_view>

// The names of an app's objects on a node, each made from the app's name: its containers, its
// images, its host under the apps domain and its Traefik router, service and middleware. Every
// package that acts on one of these objects takes its name from here.
namespace stavelin::deploy {

// AppContainerNames are an app's containers on its node: the live one, "app-<app>", and the two
// that stand beside it while a deploy swaps them, "app-<app>-new" (the container it starts) and
// "app-<app>-retiring" (the live one it retires).
struct AppContainerNames {
  std::string live, fresh, retiring;
};
[[nodiscard]] AppContainerNames AppContainers(std::string_view app);
// AppContainer is the app's live container, "app-<app>".
[[nodiscard]] std::string AppContainer(std::string_view app);

// AppHost is the app's own host name, "<app>.<apps domain>".
[[nodiscard]] std::string AppHost(std::string_view app, std::string_view apps_domain);

// The Traefik objects of an app container's labels: its router and its service take the app's
// name, and its security headers the middleware "stavelin-sec-<app>".
[[nodiscard]] std::string TraefikRouter(std::string_view app);
[[nodiscard]] std::string TraefikService(std::string_view app);
[[nodiscard]] std::string TraefikMiddleware(std::string_view app);

// ImageRepo is the repository of the app's images on the control node ("<app>", tagged with a
// commit or latest); RegistryImageRepo the same in the internal registry, as deploy nodes pull
// it ("<registryAddr>/<app>").
[[nodiscard]] std::string ImageRepo(std::string_view app);
[[nodiscard]] std::string RegistryImageRepo(std::string_view registry_addr, std::string_view app);

}  // namespace stavelin::deploy
