#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace stavelin::base {

// FlagSet parses single- or double-dash flags in two forms, "-x v" and "-x=v",
// booleans alone or as "-b=false"; parsing stops at the first word that is not a flag or after
// a lone "--". Values live in the set; the references returned by String/Int/Bool stay valid
// for its lifetime.
class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  std::string& String(const std::string& name, std::string def, std::string usage);
  int& Int(const std::string& name, int def, std::string usage);
  bool& Bool(const std::string& name, bool def, std::string usage);

  enum class Status { kOk, kHelp, kError };
  // TryParse parses and, on -h or an error, writes the message and the listing to out.
  Status TryParse(const std::vector<std::string>& args, std::ostream& out);
  // Parse is TryParse on standard error that ends the process: 0 after -h, 2 after an error.
  void Parse(const std::vector<std::string>& args);

  // The words left after the flags.
  [[nodiscard]] const std::vector<std::string>& Args() const { return args_; }
  // The usage listing: "Usage of <name>:" and one entry per flag, sorted by name.
  [[nodiscard]] std::string Usage() const;
  [[nodiscard]] const std::string& Name() const { return name_; }

 private:
  enum class Kind { kString, kInt, kBool };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string def_text;
    std::unique_ptr<std::string> s;
    std::unique_ptr<int> i;
    std::unique_ptr<bool> b;
  };
  Flag* find(const std::string& name);
  // setValue returns an error text, empty on success.
  std::string setValue(Flag& f, const std::string& value);

  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> args_;
};

}  // namespace stavelin::base
