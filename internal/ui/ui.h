#pragma once

#include <functional>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// The web dashboard: one page, its style sheet and its script, embedded in the executable.
namespace stavelin::ui {

// FileHandler answers one request for an embedded file.
using FileHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Handler serves the embedded files read-only: "/" is index.html, "/app.js" and "/style.css"
// the other two, with their content types; "/index.html" redirects to "/"; every other path is
// 404 and another method than GET or HEAD on a file is 405. It needs no token: the page holds
// no data, every data request of its script carries the token itself.
[[nodiscard]] FileHandler Handler();

}  // namespace stavelin::ui
