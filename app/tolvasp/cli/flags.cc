/*
 * Parses a command line against a table of typed flags and renders the same table as help text. A
 * Command owns the table; parse() fills a ParsedCommand with the defaults, then walks the
 * arguments, and parseLong() or parseShorthands() find the flag and hand its text through set() to
 * setValue(), which converts it by type. The values_ and changed_ arrays of a ParsedCommand run
 * parallel to the flag table, so one index serves all three. The typed getters read the result
 * back through lookup(), which fails until parse() has linked the ParsedCommand to its Command.
 * Parsing stops at the first error.
 */
#include "app/tolvasp/cli/flags.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace tolvasp::flags {
namespace {

Status invalid(std::string message) {
  return Status::error(ErrorKind::kInvalidArgument, std::move(message));
}

std::string_view rtrim(std::string_view s) {
  size_t end = s.find_last_not_of(" \t\r\n\v\f");
  return end == std::string_view::npos ? std::string_view()
                                       : s.substr(0, end + 1);
}

// Trailing white space removed from every line and from the end.
std::string trimTrailingWhitespace(std::string_view text) {
  std::string out;
  size_t pos = 0;
  // "<=" rather than "<" lets an empty text, or one ending in a line feed, go through once more
  // with an empty last line.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(
        pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    out += rtrim(line);
    if (nl == std::string_view::npos) {
      break;
    }
    out += '\n';
    pos = nl + 1;
  }
  // rtrim() also strips line feeds, so blank lines at the end go too and callers add the line ends
  // they want.
  return std::string(rtrim(out));
}

// Splits one paragraph into lines of at most width bytes, breaking at
// spaces; a word longer than width gets a line of its own.
std::vector<std::string> wrapParagraph(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // A width of npos never enters the loop, which is how flagUsages() asks for unwrapped text.
  while (text.size() - pos > width) {
    // Searching from pos + width, one past the last byte that fits, allows a line of exactly width
    // bytes: "aa bbb cc" at width 6 breaks at index 6 into "aa bbb" and "cc".
    size_t brk = text.rfind(' ', pos + width);
    // No space lies within reach, or just one at or before the line's start, which would make no
    // progress. The line then runs on to the next space, or to the end of the text if there is
    // none.
    if (brk == std::string_view::npos || brk <= pos) {
      brk = text.find(' ', pos + width);
      if (brk == std::string_view::npos) {
        break;
      }
    }
    lines.emplace_back(rtrim(text.substr(pos, brk - pos)));
    pos = text.find_first_not_of(' ', brk);
    if (pos == std::string_view::npos) {
      pos = text.size();
    }
  }
  // An empty paragraph still yields one empty line, so blank lines in a help text survive and
  // flagUsages() gets at least one line per flag.
  if (pos < text.size() || lines.empty()) {
    lines.emplace_back(text.substr(pos));
  }
  return lines;
}

// Accepts just the listed spellings, case included: "yes", "tRUE" and the empty string fail and
// leave *out alone.
bool parseBool(std::string_view text, bool* out) {
  static constexpr std::string_view kTrue[] = {"1",    "t",    "T",
                                               "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0",     "f",     "F",
                                                "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
    *out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), text) !=
      std::end(kFalse)) {
    *out = false;
    return true;
  }
  return false;
}

// Decimal with an optional sign; the reason of a failure in *why.
bool parseInt(std::string_view text, int64_t* out, std::string* why) {
  std::string_view digits = text;
  // std::from_chars takes a "-" but no "+", so one "+" is dropped here. The check for a following
  // "-" is needed because "+-5" would otherwise be read as -5.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') {
      *why = "not a number";
      return false;
    }
  }
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, *out);
  if (ec == std::errc::result_out_of_range) {
    *why = "value out of range for a 64-bit integer";
    return false;
  }
  // The ptr test refuses trailing text such as "12x", where from_chars succeeds on the leading
  // digits. Empty text fails through ec.
  if (ec != std::errc() || ptr != end) {
    *why = "not a number";
    return false;
  }
  return true;
}

// A list value as shown in the flag list: [a,b], quoting as the reader reads.
std::string listText(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    const std::string& v = values[i];
    // Only a value holding a comma or a quote needs quoting; the values "a,b" and "c" print as
    // ["a,b",c]. Quotes inside are doubled, the form splitCsvRecord() reads back.
    if (v.find_first_of(",\"") == std::string::npos) {
      out += v;
      continue;
    }
    out += '"';
    for (char c : v) {
      out += c;
      if (c == '"') {
        out += '"';
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

// The " (default ...)" suffix, empty for a zero default.
std::string defaultText(const Flag& flag) {
  // Each std::get relies on type() naming the alternative that default_value holds; a mismatch
  // would throw.
  switch (flag.type()) {
    case FlagType::kBool:
      return std::get<bool>(flag.default_value) ? " (default true)" : "";
    case FlagType::kInt: {
      int64_t v = std::get<int64_t>(flag.default_value);
      return v == 0 ? "" : fmt::format(" (default {})", v);
    }
    case FlagType::kString: {
      const auto& v = std::get<std::string>(flag.default_value);
      return v.empty() ? "" : " (default " + quote(v) + ")";
    }
    case FlagType::kStringList: {
      const auto& v = std::get<std::vector<std::string>>(flag.default_value);
      return v.empty() ? "" : " (default " + listText(v) + ")";
    }
  }
  return "";
}

// Names a shorthand in an error message. Printable ASCII goes in single quotes; a control
// character, or the single quote itself, goes through quote() to stay legible.
std::string shortText(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f && c != '\'') {
    return std::string("'") + c + "'";
  }
  return quote(std::string_view(&c, 1));
}

// Shared by the typed constructors below, which differ in the C++ type of def: that type selects
// the alternative of Value the flag starts with.
Flag makeFlag(std::string name, char shorthand, Value def, std::string help) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.default_value = std::move(def);
  f.help = std::move(help);
  return f;
}

}  // namespace

// These names appear in the flag list and in the type mismatch error of lookup(). The final return
// covers a value outside the enumeration.
std::string_view typeName(FlagType type) {
  switch (type) {
    case FlagType::kBool:
      return "bool";
    case FlagType::kInt:
      return "int";
    case FlagType::kString:
      return "string";
    case FlagType::kStringList:
      return "strings";
  }
  return "";
}

Flag boolFlag(std::string name, char shorthand, bool def, std::string help) {
  return makeFlag(std::move(name), shorthand, def, std::move(help));
}

Flag intFlag(std::string name, char shorthand, int64_t def, std::string help) {
  return makeFlag(std::move(name), shorthand, def, std::move(help));
}

Flag stringFlag(std::string name, char shorthand, std::string def,
                std::string help) {
  return makeFlag(std::move(name), shorthand, std::move(def), std::move(help));
}

Flag listFlag(std::string name, char shorthand, std::vector<std::string> def,
              std::string help) {
  return makeFlag(std::move(name), shorthand, std::move(def), std::move(help));
}

// The shorthand is fixed at 0 because parseShorthands() does not consult implicit_value: a short
// form would take the next argument as its value.
Flag optionalValueFlag(std::string name, std::string def,
                       std::string implicit_value, std::string help) {
  Flag f = makeFlag(std::move(name), 0, std::move(def), std::move(help));
  f.implicit_value = std::move(implicit_value);
  return f;
}

std::string Flag::displayName() const {
  if (shorthand == 0) {
    return "--" + name;
  }
  return std::string("-") + shorthand + ", --" + name;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // as unsigned they are copied unchanged, which keeps UTF-8 text readable.
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// An argument as a message shows it: unchanged, unless it holds a control
// character (a line feed would break the one-line error), then quoted.
std::string shown(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return quote(text);
    }
  }
  return std::string(text);
}

// Reads one comma-separated record. Empty text gives no fields, while "a," gives "a" and an empty
// field. On failure *out may already hold the fields before the error. Columns in messages count
// bytes from 1.
Status splitCsvRecord(std::string_view text, std::vector<std::string>* out) {
  out->clear();
  if (text.empty()) {
    return Status();
  }
  size_t pos = 0;
  while (true) {
    // A quoted field. For "a""b",c the doubled quote adds one quote and the search resumes behind
    // it, so the field is a"b; the comma then leads to the field c.
    if (pos < text.size() && text[pos] == '"') {
      std::string field;
      size_t from = pos + 1;
      while (true) {
        size_t q = text.find('"', from);
        if (q == std::string_view::npos) {
          return invalid(fmt::format(
              "missing closing \" in quoted field starting at column {}",
              pos + 1));
        }
        field.append(text.substr(from, q - from));
        if (q + 1 < text.size() && text[q + 1] == '"') {
          field += '"';
          from = q + 2;
          continue;
        }
        pos = q + 1;
        break;
      }
      out->push_back(std::move(field));
      if (pos == text.size()) {
        return Status();
      }
      // After the closing quote only a comma or the end may follow: "a"b fails at column 4.
      if (text[pos] != ',') {
        return invalid(fmt::format(
            "extraneous \" or text after a closing quote at column {}",
            pos + 1));
      }
      // If the comma was the last byte, pos now equals text.size(); the next round finds no quote
      // and adds the empty last field.
      ++pos;
      continue;
    }
    size_t comma = text.find(',', pos);
    std::string_view field = text.substr(pos, comma == std::string_view::npos
                                                  ? std::string_view::npos
                                                  : comma - pos);
    // Quotes count only at the start of a field, so a"b fails at column 2 instead of being taken
    // literally.
    if (size_t q = field.find('"'); q != std::string_view::npos) {
      return invalid(
          fmt::format("bare \" in non-quoted field at column {}", pos + q + 1));
    }
    out->emplace_back(field);
    if (comma == std::string_view::npos) {
      return Status();
    }
    pos = comma + 1;
  }
}

Command::Command(std::string name, std::string short_description,
                 std::string long_description, std::string examples,
                 std::vector<Flag> flags)
    : name_(std::move(name)),
      short_description_(std::move(short_description)),
      long_description_(std::move(long_description)),
      examples_(std::move(examples)),
      flags_(std::move(flags)) {
  // Every command gets a help flag unless the table defines one. It takes -h only if no other flag
  // uses that letter. The text uses name_ because the parameter name has been moved from.
  if (findLong("help") < 0) {
    flags_.push_back(boolFlag("help", findShort('h') < 0 ? 'h' : 0, false,
                              "help for " + name_));
  }
#ifndef NDEBUG
  for (size_t i = 0; i < flags_.size(); ++i) {
    // The finders return the first match, so a duplicate long name or shorthand makes the later
    // flag's index differ and trips the assert. Builds with NDEBUG skip this.
    assert(findLong(flags_[i].name) == static_cast<int>(i));
    assert(flags_[i].shorthand == 0 ||
           findShort(flags_[i].shorthand) == static_cast<int>(i));
  }
#endif
}

int Command::findLong(std::string_view name) const {
  for (size_t i = 0; i < flags_.size(); ++i) {
    if (flags_[i].name == name) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int Command::findShort(char shorthand) const {
  // Zero marks a flag without a shorthand. Without this test a NUL byte in an argument would match
  // the first such flag.
  if (shorthand == 0) {
    return -1;
  }
  for (size_t i = 0; i < flags_.size(); ++i) {
    if (flags_[i].shorthand == shorthand) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

namespace {

// Stores one occurrence's text as the flag's value; first tells whether it is
// the flag's first occurrence.
Status setValue(const Flag& flag, std::string_view text, bool first,
                Value* value) {
  // Builds the error for any type. Conversions go into locals first, so a rejected text leaves
  // *value as it was.
  auto bad = [&](std::string_view why) {
    return invalid(fmt::format("invalid argument {} for \"{}\" flag: {}",
                               quote(text), flag.displayName(), why));
  };
  switch (flag.type()) {
    case FlagType::kBool: {
      bool b = false;
      if (!parseBool(text, &b)) {
        return bad("not a boolean (use true or false)");
      }
      *value = b;
      return Status();
    }
    case FlagType::kInt: {
      int64_t n = 0;
      std::string why;
      if (!parseInt(text, &n, &why)) {
        return bad(why);
      }
      *value = n;
      return Status();
    }
    case FlagType::kString:
      *value = std::string(text);
      return Status();
    case FlagType::kStringList: {
      std::vector<std::string> fields;
      Status s = splitCsvRecord(text, &fields);
      if (!s.ok()) {
        return bad(s.message());
      }
      // The first occurrence replaces the default; later ones add to it.
      auto& list = std::get<std::vector<std::string>>(*value);
      // With the default {a}, "--x=b,c --x=d" ends as {b,c,d}. An empty first value, "--x=", just
      // clears the default.
      if (first) {
        list.clear();
      }
      list.insert(list.end(), std::make_move_iterator(fields.begin()),
                  std::make_move_iterator(fields.end()));
      return Status();
    }
  }
  return Status();
}

}  // namespace

Status Command::set(int idx, std::string_view text, ParsedCommand* out) const {
  // changed_ must be read before it is set below, since setValue() needs to know whether this is
  // the first occurrence. idx has to come from a finder and be non-negative; it is not checked
  // here.
  Status s =
      setValue(flags_[idx], text, !out->changed_[idx], &out->values_[idx]);
  out->changed_[idx] = true;
  return s;
}

// Handles "--name", "--name=value" and "--name value". args[*i] must be longer than "--", as
// parse() ensures, or body[0] would not exist. *i moves on when the next argument is consumed.
Status Command::parseLong(const std::vector<std::string>& args, size_t* i,
                          ParsedCommand* out) const {
  const std::string& arg = args[*i];
  std::string_view body = std::string_view(arg).substr(2);
  if (body[0] == '-' || body[0] == '=') {
    return invalid("bad flag syntax: " + shown(arg));
  }
  // The first "=" splits, so "--a=b=c" gives the value "b=c". "--a=" gives an empty value, which
  // is not the same as no value.
  size_t eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  int idx = findLong(name);
  if (idx < 0) {
    return invalid(fmt::format("unknown flag: --{}", shown(name)));
  }
  if (eq != std::string_view::npos) {
    return set(idx, body.substr(eq + 1), out);
  }
  // Without "=", a switch or a flag with an implicit value never looks at the next argument, which
  // stays free to be a positional one.
  if (flags_[idx].type() == FlagType::kBool) {
    return set(idx, "true", out);
  }
  if (flags_[idx].implicit_value) {
    return set(idx, *flags_[idx].implicit_value, out);
  }
  if (*i + 1 < args.size()) {
    // The next argument is taken whatever it looks like, even "--" or another flag. Advancing *i
    // keeps parse() from reading it again.
    return set(idx, args[++*i], out);
  }
  return invalid(fmt::format("flag needs an argument: --{}", name));
}

// Handles a cluster of short flags. With a switch "a" and a value flag "b", "-abx", "-ab=x" and
// "-ab x" all set a and give b the value "x". Switches set before a failing letter stay set in
// *out.
Status Command::parseShorthands(const std::vector<std::string>& args, size_t* i,
                                ParsedCommand* out) const {
  const std::string& arg = args[*i];
  std::string_view cluster = std::string_view(arg).substr(1);
  for (size_t j = 0; j < cluster.size(); ++j) {
    int idx = findShort(cluster[j]);
    if (idx < 0) {
      return invalid(fmt::format("unknown shorthand flag: {} in {}",
                                 shortText(cluster[j]), shown(arg)));
    }
    std::string_view rest = cluster.substr(j + 1);
    Status s;
    bool consumed_rest = true;
    if (flags_[idx].type() == FlagType::kBool) {
      // "=" after a switch makes the rest its value, as in "-a=false"; otherwise only this letter
      // is used up and the loop goes on to the next.
      if (!rest.empty() && rest[0] == '=') {
        s = set(idx, rest.substr(1), out);
      } else {
        s = set(idx, "true", out);
        consumed_rest = false;
      }
    } else if (!rest.empty()) {
      // One leading "=" is a separator and is dropped, so "-b==x" gives "=x".
      s = set(idx, rest[0] == '=' ? rest.substr(1) : rest, out);
    } else if (*i + 1 < args.size()) {
      s = set(idx, args[++*i], out);
    } else {
      return invalid(fmt::format("flag needs an argument: {} in {}",
                                 shortText(cluster[j]), shown(arg)));
    }
    if (!s.ok() || consumed_rest) {
      return s;
    }
  }
  return Status();
}

Status Command::parse(const std::vector<std::string>& args, ParsedCommand* out,
                      const FlagArgumentCheck& check) const {
  // *out keeps a pointer to this Command, which must therefore outlive it and stay at the same
  // address.
  out->command_ = this;
  // Everything from an earlier parse is reset, so a ParsedCommand can be reused. Seeding the
  // values with the defaults lets the getters work for flags that were not given.
  out->values_.clear();
  for (const Flag& f : flags_) {
    out->values_.push_back(f.default_value);
  }
  out->changed_.assign(flags_.size(), false);
  out->positional_.clear();

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // The "--" itself is dropped and the rest is positional, dashes or not; check does not see
      // it.
      out->positional_.insert(out->positional_.end(), args.begin() + i + 1,
                              args.end());
      break;
    }
    // The check runs before the argument is parsed, so its error takes precedence. A word that a
    // flag consumed as its value is skipped by the loop and does not get here.
    if (check && arg.size() > 1 && arg[0] == '-') {
      if (Status s = check(arg); !s.ok()) {
        return s;
      }
    }
    Status s;
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      s = parseLong(args, &i, out);
    } else if (arg.size() > 1 && arg[0] == '-') {
      s = parseShorthands(args, &i, out);
    } else {
      // Reached by plain words, the empty string and a lone "-". Flags may still follow a
      // positional argument.
      out->positional_.push_back(arg);
    }
    if (!s.ok()) {
      return s;
    }
  }
  return Status();
}

// Works in two passes: the first builds the left-hand parts and finds the widest, the second sets
// the help texts in a column behind them.
std::string Command::flagUsages(size_t cols) const {
  std::vector<std::string> lefts;
  size_t width = 0;
  for (const Flag& f : flags_) {
    std::string left = f.shorthand != 0
                           ? std::string("  -") + f.shorthand + ", --" + f.name
                           : "      --" + f.name;
    if (f.implicit_value) {
      left += "[=";
      left += typeName(f.type());
      left += ']';
    } else if (f.type() != FlagType::kBool) {
      left += ' ';
      left += typeName(f.type());
    }
    width = std::max(width, left.size());
    lefts.push_back(std::move(left));
  }
  // Three spaces follow the widest left part. With width 27 and cols 80 the texts start at column
  // offset 30 and wrap at 50 bytes; at cols 54 or less, including 0, they are not wrapped.
  const size_t help_col = width + 3;
  // Too narrow a column for the help texts: leave them unwrapped.
  const size_t text_width =
      cols > help_col + 24 ? cols - help_col : std::string::npos;

  std::string out;
  for (size_t i = 0; i < flags_.size(); ++i) {
    // The default is added before wrapping, so it counts towards the width and ends the last line
    // of the help.
    std::string text = flags_[i].help + defaultText(flags_[i]);
    std::vector<std::string> lines;
    size_t pos = 0;
    // Line feeds in the help are kept as breaks, and each part is wrapped by itself.
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view para = std::string_view(text).substr(
          pos, nl == std::string::npos ? std::string::npos : nl - pos);
      for (auto& l : wrapParagraph(para, text_width)) {
        lines.push_back(std::move(l));
      }
      if (nl == std::string::npos) {
        break;
      }
      pos = nl + 1;
    }
    out += lefts[i];
    out.append(help_col - lefts[i].size(), ' ');
    for (size_t l = 0; l < lines.size(); ++l) {
      if (l > 0) {
        out.append(help_col, ' ');
      }
      out += lines[l];
      out += '\n';
    }
  }
  // Removes the padding left behind by empty help texts and the final line feed, which usage()
  // adds again.
  return trimTrailingWhitespace(out);
}

std::string Command::usage() const {
  std::string out = "Usage:\n  " + name_ + " [flags]\n";
  if (!examples_.empty()) {
    out += "\nExamples:\n" + examples_ + "\n";
  }
  if (!flags_.empty()) {
    out += "\nFlags:\n" + flagUsages() + "\n";
  }
  return out;
}

std::string Command::help() const {
  const std::string& text =
      long_description_.empty() ? short_description_ : long_description_;
  // Trimming first means exactly one blank line separates the description from the usage, however
  // the text ends.
  std::string out = trimTrailingWhitespace(text);
  if (!out.empty()) {
    out += "\n\n";
  }
  return out + usage();
}

// Gives false if parse() has not run or "help" is not a switch. As parse() stores values as it
// goes, this also holds after a failed parse when --help came before the error.
bool ParsedCommand::helpRequested() const {
  bool help = false;
  return getBool("help", &help).ok() && help;
}

// Tells whether the flag was given, even with a value equal to its default. An unknown name gives
// false, not an error.
bool ParsedCommand::changed(std::string_view name) const {
  if (command_ == nullptr) {
    return false;
  }
  int idx = command_->findLong(name);
  return idx >= 0 && changed_[idx];
}

// *out points into values_, so it is good only until the next parse into this object. The type
// test is what keeps the getters' std::get from throwing.
Status ParsedCommand::lookup(std::string_view name, FlagType type,
                             const Value** out) const {
  int idx = command_ == nullptr ? -1 : command_->findLong(name);
  if (idx < 0) {
    return invalid(fmt::format("flag --{} is not defined", name));
  }
  FlagType actual = command_->flags()[idx].type();
  if (actual != type) {
    return invalid(fmt::format("flag --{} is of type {}, not {}", name,
                               typeName(actual), typeName(type)));
  }
  *out = &values_[idx];
  return Status();
}

// As in the other getters, *out is written only on success, so a caller's initial value survives
// an error.
Status ParsedCommand::getBool(std::string_view name, bool* out) const {
  const Value* v = nullptr;
  Status s = lookup(name, FlagType::kBool, &v);
  if (s.ok()) {
    *out = std::get<bool>(*v);
  }
  return s;
}

Status ParsedCommand::getInt(std::string_view name, int64_t* out) const {
  const Value* v = nullptr;
  Status s = lookup(name, FlagType::kInt, &v);
  if (s.ok()) {
    *out = std::get<int64_t>(*v);
  }
  return s;
}

Status ParsedCommand::getString(std::string_view name, std::string* out) const {
  const Value* v = nullptr;
  Status s = lookup(name, FlagType::kString, &v);
  if (s.ok()) {
    *out = std::get<std::string>(*v);
  }
  return s;
}

// Copies the whole list, so the result stays valid after this object is parsed into again.
Status ParsedCommand::getStringList(std::string_view name,
                                    std::vector<std::string>* out) const {
  const Value* v = nullptr;
  Status s = lookup(name, FlagType::kStringList, &v);
  if (s.ok()) {
    *out = std::get<std::vector<std::string>>(*v);
  }
  return s;
}

}  // namespace tolvasp::flags
