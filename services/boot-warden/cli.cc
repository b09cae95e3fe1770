#include "services/boot-warden/cli.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/lib/config.h"
#include "common/lib/utils.h"

namespace bootwarden {

bool ParseBool(const std::string& text, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return out = false, true;
  }
  return false;
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::kString, std::move(help), std::move(def), target});
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::kBool, std::move(help), def ? "true" : "false", target});
}

void FlagSet::Int(int64_t* target, std::string name, int64_t def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::kInt, std::move(help), std::to_string(def), target});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::set(const Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = value;
      return true;
    case Kind::kBool: {
      bool b = false;
      if (!ParseBool(value, b)) {
        error_ = fmt::format("invalid boolean value {} for -{}: parse error",
                             velto::QuoteText(value), f.name);
        return false;
      }
      *static_cast<bool*>(f.target) = b;
      return true;
    }
    case Kind::kInt: {
      auto v = velto::ParseInteger(value);
      if (!v) {
        bool range = v.error().message().ends_with("value out of range");
        error_ = fmt::format("invalid value {} for flag -{}: {}", velto::QuoteText(value), f.name,
                             range ? "value out of range" : "parse error");
        return false;
      }
      *static_cast<int64_t*>(f.target) = *v;
      return true;
    }
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  error_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // no option ("-" alone included): stop here
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + s;
      return Outcome::kError;
    }
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    if (f->kind == Kind::kBool) {
      // A boolean never takes the next argument as its value.
      if (!set(*f, hasValue ? value : "true")) return Outcome::kError;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      value = args[++i];
    }
    if (!set(*f, value)) return Outcome::kError;
  }
  rest_.assign(args.begin() + static_cast<ptrdiff_t>(std::min(i, args.size())), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_)
    sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kString) line += " string";
    if (f->kind == Kind::kInt) line += " int";
    // A one-letter option without a type keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = f->help;
    for (size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += 6)
      help.replace(at, 1, "\n    \t");
    line += help;
    switch (f->kind) {
      case Kind::kString:
        if (!f->defText.empty()) line += " (default " + velto::QuoteText(f->defText) + ")";
        break;
      case Kind::kBool:
        if (f->defText != "false") line += " (default true)";
        break;
      case Kind::kInt:
        if (f->defText != "0") line += " (default " + f->defText + ")";
        break;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace bootwarden
