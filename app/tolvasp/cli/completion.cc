#include "app/tolvasp/cli/completion.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tolvasp {
namespace {

using flags::Flag;
using flags::FlagType;

enum class ValueKind { kNone, kText, kFile, kChoice };

// What a shell offers for the value of a flag.
struct ValueSpec {
  ValueKind kind = ValueKind::kNone;
  std::string_view message;  // what the value is (zsh shows it)
  std::string_view choices;  // the values, space-separated, for kChoice
};

// The flags whose values the shells can offer; every other flag that takes
// a value takes free text. The key-value file also reads "-" and "|command",
// but a file name is what is typed most.
struct ValueHint {
  std::string_view flag;
  ValueSpec spec;
};
constexpr ValueHint kValueHints[] = {
    {"kv-file", {ValueKind::kFile, "key-value file", ""}},
    {"verbose", {ValueKind::kChoice, "verbose level", "0 1 2"}},
    {"overwrite-mode", {ValueKind::kChoice, "overwrite mode", "0 1 2"}},
    {"files0-from", {ValueKind::kFile, "file of search paths", ""}},
    {"normalize", {ValueKind::kChoice, "normalization form", "nfc nfd"}},
    {"renames-from", {ValueKind::kFile, "file of old and new paths", ""}},
    // File completion offers the directories too.
    {"directory", {ValueKind::kFile, "directory to run in", ""}},
    {"sort",
     {ValueKind::kChoice, "sort key",
      "name natural mtime btime size exif.date exif.make exif.model "
      "exif.lens exif.width exif.height exif.iso tag.artist tag.album "
      "tag.title tag.track tag.year tag.genre tag.albumartist hash.sha256 "
      "hash.md5 hash.xxh64"}},
};

// A flag whose value is optional takes it only after '=' in its own word,
// so the next word is completed as if the flag took none.
ValueSpec valueSpec(const Flag& flag) {
  if (flag.type() == FlagType::kBool || flag.implicit_value) {
    return {};
  }
  for (const ValueHint& hint : kValueHints) {
    if (hint.flag == flag.name) {
      return hint.spec;
    }
  }
  return {ValueKind::kText, flags::typeName(flag.type()), ""};
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

bool isPlainName(std::string_view name) {
  if (name.empty() || name.front() == '-') {
    return false;
  }
  for (char c : name) {
    if (!isAlnum(c) && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

// The shell function name for the command: "_" and the name, "-" as "_".
std::string functionName(const flags::Command& cmd) {
  std::string out = "_" + cmd.name();
  for (char& c : out) {
    if (c == '-') {
      c = '_';
    }
  }
  return out;
}

std::string shortName(const Flag& flag) {
  return std::string("-") + flag.shorthand;
}

std::string longName(const Flag& flag) {
  return "--" + flag.name;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += sep;
    }
    out += parts[i];
  }
  return out;
}

// A help text on one line: control characters become spaces.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      c = ' ';
    }
  }
  return out;
}

// text inside a single-quoted word of a POSIX-like shell (bash, zsh).
std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// "-q|--quiet" patterns of a case arm for these flags.
std::string casePattern(const std::vector<const Flag*>& flags) {
  std::vector<std::string> names;
  for (const Flag* f : flags) {
    if (f->shorthand != 0) {
      names.push_back(shortName(*f));
    }
    names.push_back(longName(*f));
  }
  return join(names, "|");
}

}  // namespace

Status checkCompletable(const flags::Command& cmd) {
  auto bad = [](std::string_view what, std::string_view name) {
    return Status::error(ErrorKind::kInvalidArgument,
                         fmt::format("{} {} cannot be written into a "
                                     "completion script unquoted",
                                     what, flags::quote(name)));
  };
  if (!isPlainName(cmd.name())) {
    return bad("command name", cmd.name());
  }
  for (const Flag& f : cmd.flags()) {
    if (!isPlainName(f.name)) {
      return bad("flag name", f.name);
    }
    if (f.shorthand != 0 && !isAlnum(f.shorthand)) {
      return bad("short name", std::string_view(&f.shorthand, 1));
    }
  }
  return Status();
}

namespace {

// The flags as bash's completion function sorts them.
struct BashFlags {
  std::vector<std::string> words;  // every flag, long names first
  std::string bool_shorts;         // the switches' short letters
  bool value_shorts = false;       // a flag with a value has a short name
  std::vector<const Flag*> file_flags, text_flags;
  std::string choice_arms;  // a case arm per flag with a fixed set of values
};

BashFlags bashFlags(const flags::Command& cmd) {
  BashFlags b;
  std::vector<std::string> shorts;
  for (const Flag& f : cmd.flags()) {
    b.words.push_back(longName(f));
    if (f.shorthand != 0) {
      shorts.push_back(shortName(f));
    }
    const ValueSpec spec = valueSpec(f);
    if (spec.kind == ValueKind::kNone) {
      if (f.shorthand != 0) {
        b.bool_shorts += f.shorthand;
      }
      continue;
    }
    b.value_shorts = b.value_shorts || f.shorthand != 0;
    switch (spec.kind) {
      case ValueKind::kFile:
        b.file_flags.push_back(&f);
        break;
      case ValueKind::kChoice:
        b.choice_arms += fmt::format(
            "        {})\n"
            "            COMPREPLY=($(compgen -W {} -- \"$cur\"))\n"
            "            return\n"
            "            ;;\n",
            casePattern({&f}), singleQuoted(spec.choices));
        break;
      default:
        b.text_flags.push_back(&f);
    }
  }
  b.words.insert(b.words.end(), shorts.begin(), shorts.end());
  return b;
}

// The file helper and the completion function up to the handling of the
// previous word: the same for every flag table.
std::string bashPrelude(std::string_view name, const std::string& fn) {
  return fmt::format(
      "# bash completion for {0}                                 "
      "-*- shell-script -*-\n"
      "# Written by gen_completions from the flag table of {0}; do not "
      "edit.\n"
      "\n"
      "# File and directory names for the word being completed ($cur).\n"
      "{1}_files()\n"
      "{{\n"
      "    if declare -F _filedir >/dev/null; then\n"
      "        _filedir\n"
      "    else\n"
      "        local IFS=$'\\n'\n"
      "        compopt -o filenames 2>/dev/null\n"
      "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      "    fi\n"
      "}}\n"
      "\n"
      "{1}()\n"
      "{{\n"
      "    local cur prev words cword split=false\n"
      "    if declare -F _init_completion >/dev/null; then\n"
      "        _init_completion -s || return\n"
      "    else\n"
      "        COMPREPLY=()\n"
      "        words=(\"${{COMP_WORDS[@]}}\")\n"
      "        cword=$COMP_CWORD\n"
      "        cur=${{words[cword]}}\n"
      "        prev=${{words[cword-1]}}\n"
      "        # Without bash-completion, --flag=value arrives as three "
      "words.\n"
      "        if [[ $cur == = && $prev == --?* ]]; then\n"
      "            cur=\n"
      "            split=true\n"
      "        elif [[ $prev == = && $cword -ge 2 && "
      "${{words[cword-2]}} == --?* ]]; then\n"
      "            prev=${{words[cword-2]}}\n"
      "            split=true\n"
      "        fi\n"
      "    fi\n"
      "\n"
      "    # Every word after -- is a search path.\n"
      "    local i\n"
      "    for ((i = 1; i < cword; i++)); do\n"
      "        if [[ ${{words[i]}} == -- ]]; then\n"
      "            {1}_files\n"
      "            return\n"
      "        fi\n"
      "    done\n",
      name, fn);
}

}  // namespace

std::string bashCompletion(const flags::Command& cmd) {
  const std::string fn = functionName(cmd);
  const BashFlags b = bashFlags(cmd);
  std::string out = bashPrelude(cmd.name(), fn);

  if (!b.bool_shorts.empty() && b.value_shorts) {
    out += fmt::format(
        "\n"
        "    # Switches clustered before a flag that takes a value: -Rk FILE.\n"
        "    if [[ $prev == -[!-]?* && ${{prev:1:${{#prev}}-2}} != "
        "*[!{}]* ]]; then\n"
        "        prev=-${{prev: -1}}\n"
        "    fi\n",
        b.bool_shorts);
  }

  out += "\n    case $prev in\n";
  if (!b.file_flags.empty()) {
    out += fmt::format(
        "        {})\n"
        "            {}_files\n"
        "            return\n"
        "            ;;\n",
        casePattern(b.file_flags), fn);
  }
  out += b.choice_arms;
  if (!b.text_flags.empty()) {
    out += fmt::format(
        "        {})\n"
        "            # Free text: nothing to offer.\n"
        "            return\n"
        "            ;;\n",
        casePattern(b.text_flags));
  }
  out += fmt::format(
      "    esac\n"
      "    if $split; then\n"
      "        return\n"
      "    fi\n"
      "\n"
      "    if [[ $cur == -* ]]; then\n"
      "        COMPREPLY=($(compgen -W {} -- \"$cur\"))\n"
      "        return\n"
      "    fi\n"
      "    {}_files\n"
      "}}\n"
      "\n"
      "complete -F {} {}\n",
      singleQuoted(join(b.words, " ")), fn, fn, cmd.name());
  return out;
}

std::string zshCompletion(const flags::Command& cmd) {
  // Inside the [description] of a spec, \ [ and ] are escaped for
  // _arguments, which removes the backslashes again.
  auto description = [](std::string_view help) {
    std::string out;
    for (char c : oneLine(help)) {
      if (c == '\\' || c == '[' || c == ']') {
        out += '\\';
      }
      out += c;
    }
    return out;
  };

  std::vector<std::string> specs;
  for (const Flag& f : cmd.flags()) {
    const ValueSpec spec = valueSpec(f);
    const bool takes_value = spec.kind != ValueKind::kNone;
    // A list flag may be given again; help ends the command line; every
    // other flag is offered until it has been given.
    std::string exclusion;
    if (f.name == "help") {
      exclusion = "(- *)";
    } else if (f.type() == FlagType::kStringList) {
      exclusion = "*";
    } else {
      exclusion = "(" + (f.shorthand != 0 ? shortName(f) + " " : "") +
                  longName(f) + ")";
    }
    // -v+ takes its value in the same word or the next, --verbose= after
    // "=" or in the next word: both as the parser reads them.
    const std::string short_spec =
        f.shorthand != 0 ? shortName(f) + (takes_value ? "+" : "") : "";
    // --name=- : an optional value, after "=" only.
    const std::string long_spec =
        longName(f) + (takes_value ? "=" : (f.implicit_value ? "=-" : ""));
    std::string tail = "[" + description(f.help) + "]";
    if (f.implicit_value) {
      tail += fmt::format(":{}: ", flags::typeName(f.type()));
    }
    switch (spec.kind) {
      case ValueKind::kNone:
        break;
      case ValueKind::kFile:
        tail += fmt::format(":{}:_files", spec.message);
        break;
      case ValueKind::kChoice:
        tail += fmt::format(":{}:({})", spec.message, spec.choices);
        break;
      case ValueKind::kText:
        tail += fmt::format(":{}: ", spec.message);
        break;
    }
    if (short_spec.empty()) {
      specs.push_back(singleQuoted(exclusion + long_spec + tail));
    } else {
      specs.push_back(singleQuoted(exclusion) + "{" + short_spec + "," +
                      long_spec + "}" + singleQuoted(tail));
    }
  }
  specs.push_back(singleQuoted("*:search path:_files"));

  return fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}\n"
      "# Written by gen_completions from the flag table of {0}; do not "
      "edit.\n"
      "\n"
      "_arguments -s -S \\\n"
      "  {1}\n",
      cmd.name(), join(specs, " \\\n  "));
}

std::string fishCompletion(const flags::Command& cmd) {
  auto quoted = [](std::string_view text) {
    std::string out = "'";
    for (char c : oneLine(text)) {
      if (c == '\\' || c == '\'') {
        out += '\\';
      }
      out += c;
    }
    out += '\'';
    return out;
  };

  std::string out = fmt::format(
      "# fish completion for {0}\n"
      "# Written by gen_completions from the flag table of {0}; do not "
      "edit.\n"
      "# Search paths are files and directories, fish's default.\n",
      cmd.name());
  for (const Flag& f : cmd.flags()) {
    std::string line = "complete -c " + cmd.name();
    if (f.shorthand != 0) {
      line += std::string(" -s ") + f.shorthand;
    }
    line += " -l " + f.name;
    const ValueSpec spec = valueSpec(f);
    switch (spec.kind) {
      case ValueKind::kNone:
        break;
      case ValueKind::kFile:
        line += " -r -F";
        break;
      case ValueKind::kChoice:
        line += " -x -a " + quoted(spec.choices);
        break;
      case ValueKind::kText:
        line += " -x";
        break;
    }
    line += " -d " + quoted(f.help);
    out += line + "\n";
  }
  return out;
}

}  // namespace tolvasp
