#include "internal/ui/ui.h"

#include <httplib.h>

#include <map>
#include <string>
#include <string_view>

#include "internal/ui/embedded.h"

namespace stavelin::ui {
namespace {

struct Served {
  std::string_view data;
  std::string type;
};

std::string contentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

FileHandler Handler() {
  // Built once: the files never change while the process runs.
  auto files = std::make_shared<std::map<std::string, Served, std::less<>>>();
  for (const auto& f : embedded::Files()) {
    std::string path = f.name == "index.html" ? "/" : "/" + std::string(f.name);
    (*files)[path] = Served{f.data, contentType(f.name)};
  }
  return [files](const httplib::Request& req, httplib::Response& res) {
    // The path as the router decoded it; a query is not part of it.
    const std::string& path = req.path;
    if (path == "/index.html") {
      res.status = 301;
      res.set_header("Location", "/");
      return;
    }
    auto it = files->find(path);
    if (it == files->end()) {
      plain(res, 404, "404 page not found");
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      plain(res, 405, "method not allowed");
      return;
    }
    res.status = 200;
    // The page carries no data of its own, but an old script must not outlive an update.
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::string(it->second.data), it->second.type);
  };
}

}  // namespace stavelin::ui
