#include "internal/base/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "internal/base/strings.h"

namespace stavelin::base {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

std::string& FlagSet::String(const std::string& name, std::string def, std::string usage) {
  auto f = std::make_unique<Flag>(
      Flag{.name = name, .usage = std::move(usage), .kind = Kind::kString, .def_text = def});
  f->s = std::make_unique<std::string>(std::move(def));
  flags_.push_back(std::move(f));
  return *flags_.back()->s;
}

int& FlagSet::Int(const std::string& name, int def, std::string usage) {
  auto f = std::make_unique<Flag>(Flag{.name = name,
                                       .usage = std::move(usage),
                                       .kind = Kind::kInt,
                                       .def_text = std::to_string(def)});
  f->i = std::make_unique<int>(def);
  flags_.push_back(std::move(f));
  return *flags_.back()->i;
}

bool& FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  auto f = std::make_unique<Flag>(Flag{.name = name,
                                       .usage = std::move(usage),
                                       .kind = Kind::kBool,
                                       .def_text = def ? "true" : "false"});
  f->b = std::make_unique<bool>(def);
  flags_.push_back(std::move(f));
  return *flags_.back()->b;
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

namespace {

bool parseBool(const std::string& v, bool& out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes) {
    if (v == y) return out = true, true;
  }
  for (const char* n : no) {
    if (v == n) return out = false, true;
  }
  return false;
}

}  // namespace

std::string FlagSet::setValue(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      *f.s = value;
      return "";
    case Kind::kBool: {
      bool b = false;
      if (!parseBool(value, b)) return "parse error";
      *f.b = b;
      return "";
    }
    case Kind::kInt: {
      long long v = 0;
      if (!ParseInt(value, v)) return "parse error";
      if (v < INT32_MIN || v > INT32_MAX) return "value out of range";
      *f.i = static_cast<int>(v);
      return "";
    }
  }
  return "";
}

FlagSet::Status FlagSet::TryParse(const std::vector<std::string>& in, std::ostream& out) {
  args_.clear();
  auto fail = [&](const std::string& message) {
    out << message << "\n" << Usage();
    out.flush();
    return Status::kError;
  };
  size_t i = 0;
  for (; i < in.size(); ++i) {
    const std::string& s = in[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        out << Usage();
        out.flush();
        return Status::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->kind == Kind::kBool) {
      if (!has_value) value = "true";
      if (auto e = setValue(*f, value); !e.empty()) {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, e));
      }
    } else {
      if (!has_value) {
        if (i + 1 >= in.size()) return fail("flag needs an argument: -" + name);
        value = in[++i];
      }
      if (auto e = setValue(*f, value); !e.empty()) {
        return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, e));
      }
    }
  }
  args_.assign(in.begin() + static_cast<std::ptrdiff_t>(std::min(i, in.size())), in.end());
  return Status::kOk;
}

void FlagSet::Parse(const std::vector<std::string>& args) {
  switch (TryParse(args, std::cerr)) {
    case Status::kOk:
      return;
    case Status::kHelp:
      std::exit(0);
    case Status::kError:
      std::exit(2);
  }
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  std::vector<const Flag*> sorted;
  for (auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A back-quoted word in the help text names the value in the listing ("-data dir").
    std::string usage = f->usage;
    std::string type = f->kind == Kind::kString ? "string" : f->kind == Kind::kInt ? "int" : "";
    if (auto a = usage.find('`'); a != std::string::npos) {
      if (auto b = usage.find('`', a + 1); b != std::string::npos) {
        type = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + type + usage.substr(b + 1);
      }
    }
    if (!type.empty()) line += " " + type;
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string indented;
    for (char c : usage) {
      indented += c;
      if (c == '\n') indented += "    \t";
    }
    line += indented;
    bool zero = (f->kind == Kind::kString && f->def_text.empty()) ||
                (f->kind == Kind::kInt && f->def_text == "0") ||
                (f->kind == Kind::kBool && f->def_text == "false");
    if (!zero) {
      line += f->kind == Kind::kString ? fmt::format(" (default {})", Quote(f->def_text))
                                       : fmt::format(" (default {})", f->def_text);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace stavelin::base
