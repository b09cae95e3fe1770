// The command-line parser of boot-warden: options written with one or two
// dashes, values after "=" or as the next argument, booleans standing alone or
// with "=true"/"=false", integers in decimal or with a base prefix. Parsing
// stops at the first argument that is no option, at a lone "-", or after "--".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bootwarden {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers an option writing into `*target`, which first takes `def`.
  // The pointers must outlive Parse().
  void String(std::string* target, std::string name, std::string def, std::string help);
  void Bool(bool* target, std::string name, bool def, std::string help);
  void Int(int64_t* target, std::string name, int64_t def, std::string help);

  enum class Outcome {
    kOk,     // every option parsed; Args() holds what follows them
    kHelp,   // -h, -help or --help: show Usage(), exit status 0
    kError,  // Error() says why: show it and Usage(), exit status 2
  };
  // Parses the arguments after the program name.
  Outcome Parse(const std::vector<std::string>& args);

  // "flag provided but not defined: -foo", "flag needs an argument: -config",
  // "invalid value \"abc\" for flag -stats-interval: parse error",
  // "invalid boolean value \"maybe\" for -version: parse error", "bad flag syntax: ---x".
  const std::string& Error() const { return error_; }
  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <program>:" and every option, sorted by name, with its type,
  // help text and (when not the zero value) default; ends with a newline.
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    std::string name;
    Kind kind;
    std::string help;
    std::string defText;  // the default in text form
    void* target;
  };
  const Flag* find(const std::string& name) const;
  bool set(const Flag& f, const std::string& value);

  std::string program_;
  std::vector<Flag> flags_;
  std::string error_;
  std::vector<std::string> rest_;
};

// Reads a boolean as the command line allows it: 1 t T TRUE true True and
// 0 f F FALSE false False. False when the text is none of these.
bool ParseBool(const std::string& text, bool& out);

}  // namespace bootwarden
