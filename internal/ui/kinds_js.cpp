// Writes the dashboard's script as the executable serves it: the kinds of backing service from
// their table (servicekind.h), then static/app.js. The page thus names the kinds that the table
// holds, with no copy of them, and no route has to serve the table.
// Run by the build as: ui_kinds_js <static/app.js> <output app.js>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/servicekind/servicekind.h"

namespace {

namespace servicekind = stavelin::servicekind;

// prologue opens the script: strict mode (which holds only where its words come first), then
// SERVICE_KINDS, each kind's name and the keys its settings fill, by name as people see them.
std::string prologue() {
  nlohmann::ordered_json kinds = nlohmann::ordered_json::array();
  for (const auto& name : servicekind::Names()) {
    const auto* kind = servicekind::Find(name);
    kinds.push_back(
        {{"name", name}, {"keys", std::vector<std::string>(kind->keys.begin(), kind->keys.end())}});
  }
  return "\"use strict\";\n"
         "// Written by the build from the kinds of backing service (internal/servicekind): each\n"
         "// kind's name and the keys its settings fill in an app's environment.\n"
         "const SERVICE_KINDS = " +
         kinds.dump() + ";\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: ui_kinds_js <static/app.js> <output app.js>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in.is_open()) {
    std::cerr << "ui_kinds_js: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream source;
  source << in.rdbuf();
  // Written whole under a temporary name, then moved into place, so that a build cut short
  // leaves no half script for the embedding to take.
  const std::string out = argv[2], tmp = out + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << prologue() << source.str();
    o.close();
    if (!o) {
      std::cerr << "ui_kinds_js: cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::perror(("ui_kinds_js: " + out).c_str());
    return 1;
  }
  return 0;
}
