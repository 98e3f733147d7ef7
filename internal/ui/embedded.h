#pragma once

#include <string_view>
#include <vector>

// The dashboard's files as the build embedded them (a source generated from static/).
namespace stavelin::ui::embedded {

// File is one embedded file of the dashboard.
struct File {
  std::string_view name;  // the file name in static/, e.g. "app.js"
  std::string_view data;
};

// Files lists every embedded file once.
[[nodiscard]] const std::vector<File>& Files();

}  // namespace stavelin::ui::embedded
