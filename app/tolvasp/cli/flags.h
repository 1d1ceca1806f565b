// A small GNU-style command-line parser driven by one flag table: long and
// short flags mixed with positional arguments, bool, int, string and
// string-list flags, its own help flag and the usage text. Used by the root
// command (cli.h) and getOptions. Parsing touches no files. A Command is
// immutable after construction; a ParsedCommand is a plain value.
#ifndef TOLVASP_APP_TOLVASP_CLI_FLAGS_H_
#define TOLVASP_APP_TOLVASP_CLI_FLAGS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/status.h"

namespace tolvasp::flags {

enum class FlagType { kBool, kInt, kString, kStringList };

// The name of a type as shown in the flag list and messages ("int",
// "string", "strings"; "bool" for switches).
std::string_view typeName(FlagType type);

using Value =
    std::variant<bool, int64_t, std::string, std::vector<std::string>>;

// One row of the flag table. The type follows from the default's
// alternative; shorthand 0 means the flag has no short name.
struct Flag {
  std::string name;
  char shorthand = 0;
  Value default_value;
  std::string help;
  // A string flag whose value is optional: given alone (--name) it takes
  // this value, and it takes another only after '=' (--name=value), never
  // from the next argument. No shorthand.
  std::optional<std::string> implicit_value;

  FlagType type() const { return static_cast<FlagType>(default_value.index()); }
  // "-v, --verbose", or "--max-depth" without a short name.
  std::string displayName() const;
};

// Table rows of each type.
Flag boolFlag(std::string name, char shorthand, bool def, std::string help);
Flag intFlag(std::string name, char shorthand, int64_t def, std::string help);
Flag stringFlag(std::string name, char shorthand, std::string def,
                std::string help);
Flag listFlag(std::string name, char shorthand, std::vector<std::string> def,
              std::string help);
// A string flag with an optional value (see Flag::implicit_value).
Flag optionalValueFlag(std::string name, std::string def,
                       std::string implicit_value, std::string help);

class ParsedCommand;

// Asked by Command::parse of every argument it reads as a flag or a cluster
// of short flags (never of a flag's value, nor of anything after "--"),
// before reading it; a failure ends the parse with that failure.
using FlagArgumentCheck = std::function<Status(std::string_view arg)>;

// A command without subcommands: its texts and its flag table, to which the
// constructor appends the help flag (-h, --help, "help for <name>"). Long
// names and short names must be unique.
class Command {
 public:
  Command(std::string name, std::string short_description,
          std::string long_description, std::string examples,
          std::vector<Flag> flags);

  const std::string& name() const { return name_; }
  const std::string& shortDescription() const { return short_description_; }
  const std::vector<Flag>& flags() const { return flags_; }

  // Index into flags() of a long or short name, or -1.
  int findLong(std::string_view name) const;
  int findShort(char shorthand) const;

  // Parses args (without the program name) into *out. Fails with an
  // InvalidArgument message of one line for an unknown flag, a missing or
  // malformed value or a bad list, or with the failure of check; *out is
  // then unspecified.
  Status parse(const std::vector<std::string>& args, ParsedCommand* out,
               const FlagArgumentCheck& check = nullptr) const;

  // The flag list: short and long name, value type, help text and non-zero
  // default, help texts wrapped so that lines fit in cols columns; trailing
  // white space removed.
  std::string flagUsages(size_t cols = 110) const;
  // "Usage:", the use line, the examples and the flag list; ends in "\n".
  std::string usage() const;
  // The long description without trailing white space, an empty line and
  // the usage text.
  std::string help() const;

 private:
  // The flag at idx takes text, the first time replacing its default.
  Status set(int idx, std::string_view text, ParsedCommand* out) const;
  // The "--name[=value]" argument at args[*i]; *i moves on past a value
  // taken from the next argument.
  Status parseLong(const std::vector<std::string>& args, size_t* i,
                   ParsedCommand* out) const;
  // The cluster of shorthand flags ("-ab", "-nVALUE") at args[*i]; *i moves
  // on past a value taken from the next argument.
  Status parseShorthands(const std::vector<std::string>& args, size_t* i,
                         ParsedCommand* out) const;

  std::string name_;
  std::string short_description_;
  std::string long_description_;
  std::string examples_;
  std::vector<Flag> flags_;
};

// The outcome of a successful parse: a value for every flag of the command
// (its default unless given), whether each was given, and the positional
// arguments in order. Keeps a pointer to the Command, which must outlive it.
class ParsedCommand {
 public:
  ParsedCommand() = default;

  const Command* command() const { return command_; }
  const std::vector<std::string>& positional() const { return positional_; }
  // Whether -h/--help was given (its value is true).
  bool helpRequested() const;

  // Whether the flag occurred on the command line. False for unknown names.
  bool changed(std::string_view name) const;

  // The value of the flag with this long name. Fails with InvalidArgument
  // when no flag has that name or the flag has another type.
  Status getBool(std::string_view name, bool* out) const;
  Status getInt(std::string_view name, int64_t* out) const;
  Status getString(std::string_view name, std::string* out) const;
  Status getStringList(std::string_view name,
                       std::vector<std::string>* out) const;

 private:
  friend class Command;
  Status lookup(std::string_view name, FlagType type, const Value** out) const;

  const Command* command_ = nullptr;
  std::vector<Value> values_;
  std::vector<bool> changed_;
  std::vector<std::string> positional_;
};

// Reads text as one comma-separated record: fields split at commas, a field
// that begins with a double quote runs to the matching closing quote and may
// hold commas, and "" inside it stands for one quote. An empty text gives no
// fields. Fails with InvalidArgument for a quote inside an unquoted field, a
// missing closing quote or text after a closing quote.
Status splitCsvRecord(std::string_view text, std::vector<std::string>* out);

// A double-quoted form of text with \", \\ and control bytes escaped.
std::string quote(std::string_view text);

}  // namespace tolvasp::flags

#endif  // TOLVASP_APP_TOLVASP_CLI_FLAGS_H_
