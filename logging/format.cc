#include "logging/format.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/pathtext.h"
#include "base/threads/mutex.h"
#include "logging/log.h"
#include "logging/logger.h"

namespace tolvasp::logging {
namespace {

struct VerbInfo {
  std::string_view name;
  std::string_view default_layout;
};

// The index of an entry is its fmtVerb value: verbByName casts it and NewStringFormatter indexes
// back with it. A new verb must therefore take the same place here and in the enum.
constexpr std::array<VerbInfo, 15> kVerbs = {{
    {"time", "%Y-%m-%dT%H:%M:%S%.3f%:z"},
    {"level", "s"},
    {"id", "d"},
    {"pid", "d"},
    {"program", "s"},
    {"module", "s"},
    {"message", "s"},
    {"longfile", "s"},
    {"shortfile", "s"},
    {"longpkg", "s"},
    {"shortpkg", "s"},
    {"longfunc", "s"},
    {"shortfunc", "s"},
    {"callpath", "0"},
    {"color", ""},
}};

fmtVerb verbByName(std::string_view name) {
  for (size_t i = 0; i < kVerbs.size(); ++i) {
    if (kVerbs[i].name == name) {
      return static_cast<fmtVerb>(i);
    }
  }
  return kFmtVerbUnknown;
}

// A layout needs at least one character and ends at the next closing brace without a backslash
// before it; the backslash stays in the layout.
const RE2& placeholderRe() {
  static const RE2 re(R"(%\{([a-z]+)(?::(.*?[^\\]))?\})");
  return re;
}

int64_t processId() {
  static const int64_t pid = static_cast<int64_t>(::getpid());
  return pid;
}

std::string_view programName() {
#ifdef __GLIBC__
  return program_invocation_short_name;
#else
  return getprogname();
#endif
}

// Renders t in local time with the layout notation described in format.h.
std::string formatTime(std::chrono::system_clock::time_point t,
                       std::string_view layout) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // duration_cast truncates toward zero, so a time before the epoch leaves a negative remainder.
  // For -0.25 s, secs is 0 and nanos -250000000, which become -1 and 750000000.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= seconds(1);
  }
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);

  // Expand our own directives; everything else is left to strftime.
  std::string expanded;
  for (size_t i = 0; i < layout.size(); ++i) {
    char c = layout[i];
    if (c != '%' || i + 1 >= layout.size()) {
      expanded += c;
      continue;
    }
    char d = layout[i + 1];
    if (d == '.' && i + 3 < layout.size() && layout[i + 2] >= '1' &&
        layout[i + 2] <= '9' && layout[i + 3] == 'f') {
      char digits[32];
      std::snprintf(digits, sizeof digits, "%09lld",
                    static_cast<long long>(nanos));
      // Digits are cut, not rounded. With N = 3, 120000000 ns gives "120" and prints .12, while
      // 500000 ns gives "000", which trims to nothing and so loses the dot too.
      std::string frac(digits, static_cast<size_t>(layout[i + 2] - '0'));
      while (!frac.empty() && frac.back() == '0') {
        frac.pop_back();
      }
      if (!frac.empty()) {
        expanded += '.';
        expanded += frac;
      }
      i += 3;
    } else if (d == ':' && i + 2 < layout.size() && layout[i + 2] == 'z') {
      long off = tm.tm_gmtoff;
      if (off == 0) {
        expanded += 'Z';
      } else {
        char buf[48];
        // The sign is printed apart and the division works on the magnitude: -12600 seconds gives
        // 3 and 30, printed as -03:30.
        long a = off < 0 ? -off : off;
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+',
                      a / 3600, (a / 60) % 60);
        expanded += buf;
      }
      i += 2;
    } else {
      // Both characters are consumed together, so the second % of a %% pair cannot start a
      // directive: %%:z prints a literal %:z.
      expanded += c;
      expanded += d;
      ++i;
    }
  }
  // A trailing marker tells an empty result from a too small buffer.
  expanded += '\x01';
  // strftime returns 0 when the buffer is too small, so it grows fourfold for up to eight tries. A
  // nonzero n counts the marker, which resize(n - 1) cuts off. If no try fits, the result is
  // empty.
  std::string buf(expanded.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    size_t n = std::strftime(buf.data(), buf.size(), expanded.c_str(), &tm);
    if (n > 0) {
      buf.resize(n - 1);
      return buf;
    }
    buf.resize(buf.size() * 4);
  }
  return std::string();
}

// Splits a compiler's function name ("void a::b::C::f(int) const") into
// its scopes ("a", "b", "C", "f").
std::vector<std::string_view> functionScopes(std::string_view name) {
  // GCC appends template arguments this way. They must go first, because a parenthesis among them
  // would be taken for the end of the parameter list.
  size_t with = name.find(" [with ");
  if (with != std::string_view::npos) {
    name = name.substr(0, with);
  }
  // Drop the parameter list and anything after it (const, &, noexcept).
  size_t close = name.rfind(')');
  if (close != std::string_view::npos) {
    int depth = 0;
    // Walks back from the last closing parenthesis to its match, so f(void (*)(int)) is cut to f
    // and not at an inner pair. The i-- > 0 form lets an unsigned index still visit 0.
    for (size_t i = close + 1; i-- > 0;) {
      if (name[i] == ')') {
        ++depth;
      } else if (name[i] == '(' && --depth == 0) {
        // A lambda's "<lambda()>" is part of the name, not its parameters.
        if (i > 0 && name.substr(0, i).ends_with("<lambda")) {
          break;
        }
        name = name.substr(0, i);
        break;
      }
    }
  }
  // Drop a return type: the name starts after the last top-level space.
  int depth = 0;
  // Spaces inside brackets do not count, so in "void a::T<int, long>::f" the name starts at a, not
  // at long.
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(' || c == '[') {
      ++depth;
    } else if ((c == '>' || c == ')' || c == ']') && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
    }
  }
  name = name.substr(start);
  // Only a :: outside brackets splits: a::T<b::c>::f gives a, T<b::c> and f. In the same way
  // "(anonymous namespace)" stays one scope.
  std::vector<std::string_view> scopes;
  depth = 0;
  size_t begin = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == '>' || c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ':' && depth == 0 && i + 1 < name.size() &&
               name[i + 1] == ':') {
      scopes.push_back(name.substr(begin, i - begin));
      begin = i + 2;
      ++i;
    }
  }
  if (begin < name.size()) {
    scopes.push_back(name.substr(begin));
  }
  return scopes;
}

std::string functionPart(std::string_view function_name, fmtVerb verb) {
  std::vector<std::string_view> scopes = functionScopes(function_name);
  // A single scope means a function outside any namespace or class. The check also keeps
  // scopes.size() - 2 below from wrapping.
  if (scopes.size() < 2) {
    return "???";
  }
  switch (verb) {
    case kFmtVerbLongpkg: {
      std::string pkg;
      for (size_t i = 0; i + 1 < scopes.size(); ++i) {
        if (i > 0) {
          pkg += '/';
        }
        pkg.append(scopes[i]);
      }
      return pkg;
    }
    case kFmtVerbShortpkg:
      return std::string(scopes[scopes.size() - 2]);
    default:
      return std::string(scopes.back());
  }
}

// The demangled name of the function holding a return address, or "".
std::string frameName(void* address) {
  Dl_info info{};
  // A return address may already lie past the end of a noreturn call's
  // function, so look up the byte before it.
  void* inside = static_cast<char*>(address) - 1;
  if (dladdr(inside, &info) == 0 || info.dli_sname == nullptr) {
    return std::string();
  }
  int status = 0;
  char* demangled =
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  // Demangling fails for a plain symbol such as main, which is then used as it stands; callPath
  // depends on that to find main. The demangled buffer comes from malloc, so it is freed once
  // copied.
  std::string name =
      status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

std::string shortFunction(std::string_view name) {
  std::vector<std::string_view> scopes = functionScopes(name);
  return scopes.empty() ? std::string() : std::string(scopes.back());
}

// Whether a frame's function belongs to the logging library.
bool ownFrame(std::string_view name) {
  std::vector<std::string_view> scopes = functionScopes(name);
  // Compares scopes, not text, so a function that merely takes or returns a tolvasp::logging type
  // does not count as one of the library's.
  return scopes.size() > 2 && scopes[0] == "tolvasp" && scopes[1] == "logging";
}

// The chain of calling functions, outermost first (see format.h).
std::string callPath(int calldepth, int depth) {
  constexpr int kMaxFrames = 64;
  constexpr int kSlack = 32;  // our own frames, skipped below
  void* addresses[kMaxFrames + kSlack];
  // backtrace stores the innermost frame first, so a higher index means a caller further out in
  // all the arrays below.
  int n = backtrace(addresses, kMaxFrames + kSlack);
  std::vector<std::string> names(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    names[static_cast<size_t>(i)] = frameName(addresses[i]);
  }
  // Skip the logging library's own frames, innermost first; functions with
  // internal linkage have no exported name, so unnamed frames may belong to
  // the run. The innermost frames may also be backtrace() itself or a
  // sanitizer's wrapper of it. When no own frame is named at all the skip
  // goes by call depth.
  constexpr int kLeadingFrames = 4;
  // For the frames unnamed, own, unnamed, own, app, main the loop stops at app with last_own 3,
  // and skip becomes 4. Unnamed frames after the last own one stay in the chain, since they do not
  // move last_own.
  int last_own = -1;
  for (int i = 0; i < n; ++i) {
    const std::string& name = names[static_cast<size_t>(i)];
    if (ownFrame(name)) {
      last_own = i;
    } else if (last_own >= 0 ? !name.empty() : i >= kLeadingFrames) {
      break;
    }
  }
  int skip = last_own >= 0 ? last_own + 1 : std::min(n, calldepth + 2);
  std::vector<void*> pcs(addresses + skip, addresses + n);
  std::vector<std::string> fns(names.begin() + skip, names.end());
  if (pcs.size() > static_cast<size_t>(kMaxFrames)) {
    // Cutting the tail drops the outermost frames and keeps those nearest the logging call.
    pcs.resize(kMaxFrames);
    fns.resize(kMaxFrames);
  }
  int count = static_cast<int>(pcs.size());
  if (count == 0) {
    return std::string();
  }
  // The chain starts at main; the frames outside it start the process.
  int start = count - 3;
  // If no frame is named main, the initial start leaves out the two outermost frames. With fewer
  // than three frames it is negative, and the result is empty.
  for (int i = count - 1; i >= 0; --i) {
    if (fns[static_cast<size_t>(i)] == "main") {
      start = i;
      break;
    }
  }
  std::string out;
  // Frames start down to 0 are start + 1 in number, so this holds when there are more than depth
  // of them. With depth 2 and start 4, frames 1 and 0 remain after the ~. mark.
  if (depth > 0 && start >= depth) {
    start = depth - 1;
    out += "~.";
  }
  void* old_pc = pcs[static_cast<size_t>(count - 1)];
  bool recursive = false;
  for (int i = start; i >= 0; --i) {
    void* pc = pcs[static_cast<size_t>(i)];
    // A frame with the same return address as the one before it is left out, as in recursion from
    // one call site. The next different frame gets .. ahead of its separator: after main,
    // addresses 2, 2, 3 for f, f, g give main.f...g.
    if (pc == old_pc) {
      recursive = true;
      continue;
    }
    old_pc = pc;
    if (recursive) {
      recursive = false;
      out += "..";
    }
    if (i < start) {
      out += '.';
    }
    out += shortFunction(fns[static_cast<size_t>(i)]);
  }
  return out;
}

std::string_view levelColor(Level level, bool bold) {
  // A level outside 0 to DEBUG gets no color and is not used as an index.
  if (level < 0 || level > DEBUG) {
    return std::string_view();
  }
  return bold ? boldcolors()[level] : colors()[level];
}

// The depth a callpath verb asks for: its layout as a number, 0 (no
// bound) when it is none.
int callPathDepth(const std::string& layout) {
  int depth = 0;
  auto res =
      std::from_chars(layout.data(), layout.data() + layout.size(), depth);
  if (res.ec != std::errc() || res.ptr != layout.data() + layout.size()) {
    depth = 0;
  }
  return depth;
}

// "file:line" of the caller, the file's last element alone when short.
std::string fileAndLine(const std::source_location& at, bool short_file) {
  std::string_view file = at.file_name();
  if (short_file) {
    file = lastElement(file);
  }
  return std::string(file) + ":" + std::to_string(at.line());
}

}  // namespace

Status stringFormatter::Format(int calldepth, Record* record,
                               std::string* out) {
  for (const part& p : parts_) {
    switch (p.verb) {
      case kFmtVerbStatic:
        out->append(p.layout);
        continue;
      case kFmtVerbTime:
        out->append(formatTime(record->Time, p.layout));
        continue;
      case kFmtVerbCallpath:
        out->append(callPath(calldepth + 1, callPathDepth(p.layout)));
        continue;
      case kFmtVerbLevelColor:
        if (p.layout == "bold") {
          out->append(levelColor(record->Level, true));
        } else if (p.layout == "reset") {
          out->append(kResetSeq);
        } else {
          out->append(levelColor(record->Level, false));
        }
        continue;
      default:
        break;
    }
    Value v;
    const std::source_location& at = record->Caller;
    bool known = at.file_name() != nullptr && at.file_name()[0] != '\0';
    switch (p.verb) {
      case kFmtVerbLevel:
        v = Value(record->Level);
        break;
      case kFmtVerbId:
        v = Value(record->ID);
        break;
      case kFmtVerbPid:
        v = Value(processId());
        break;
      case kFmtVerbProgram:
        v = Value(programName());
        break;
      case kFmtVerbModule:
        v = Value(record->Module);
        break;
      case kFmtVerbMessage:
        if (p.layout == "%s") {
          out->append(record->Message());
          continue;
        }
        v = Value(record->Message());
        break;
      case kFmtVerbLongfile:
      case kFmtVerbShortfile:
        v = Value(known ? fileAndLine(at, p.verb == kFmtVerbShortfile)
                        : std::string("???:0"));
        break;
      default:  // the package and function verbs
        v = Value(known ? functionPart(at.function_name(), p.verb)
                        : std::string("???"));
        break;
    }
    out->append(Sprintf(p.layout, std::vector<Value>{v}));
  }
  return Status();
}

Status NewStringFormatter(std::string_view format,
                          std::shared_ptr<Formatter>* out) {
  const RE2& re = placeholderRe();
  std::vector<part> parts;
  re2::StringPiece text(format.data(), format.size());
  re2::StringPiece groups[3];
  size_t pos = 0;
  bool matched = false;
  // In "a%{id}b" the match covers 1 to 6, giving a static a and the id verb; the b is added after
  // the loop. Text that does not match, such as %{ID}, stays static.
  while (pos <= format.size() &&
         re.Match(text, pos, format.size(), RE2::UNANCHORED, groups, 3)) {
    matched = true;
    size_t begin = static_cast<size_t>(groups[0].data() - format.data());
    size_t end = begin + groups[0].size();
    if (begin > pos) {
      parts.push_back(
          {kFmtVerbStatic, std::string(format.substr(pos, begin - pos))});
    }
    std::string_view name(groups[1].data(), groups[1].size());
    fmtVerb verb = verbByName(name);
    if (verb == kFmtVerbUnknown) {
      return Status::error("logger: unknown variable: " + std::string(name));
    }
    // A null data pointer means the optional group took no part in the match, which selects the
    // default layout.
    std::string layout = groups[2].data() != nullptr
                             ? std::string(groups[2].data(), groups[2].size())
                             : std::string(kVerbs[verb].default_layout);
    // Turns 05d into the printf conversion %05d. The three exempt verbs interpret their layout
    // themselves and must get it unchanged.
    if (verb != kFmtVerbTime && verb != kFmtVerbCallpath &&
        verb != kFmtVerbLevelColor) {
      layout = "%" + layout;
    }
    parts.push_back({verb, std::move(layout)});
    pos = end;
  }
  if (!matched) {
    return Status::error("logger: invalid log format: " + std::string(format));
  }
  if (pos < format.size()) {
    parts.push_back({kFmtVerbStatic, std::string(format.substr(pos))});
  }
  auto formatter = std::make_shared<stringFormatter>(std::move(parts));

  // Try the formatter once on a sample record.
  Record sample;
  sample.ID = 12345;
  sample.Time = std::chrono::system_clock::from_time_t(1262304000);
  sample.Module = "logger";
  sample.Level = CRITICAL;
  sample.Args = {Value("sample")};
  sample.setFormat(std::string("hello %s"));
  // Each part runs once here before *out is set, and the text is thrown away.
  std::string scratch;
  Status err = formatter->Format(0, &sample, &scratch);
  if (!err.ok()) {
    return err;
  }
  *out = std::move(formatter);
  return Status();
}

std::shared_ptr<Formatter> MustStringFormatter(std::string_view format) {
  std::shared_ptr<Formatter> f;
  Status err = NewStringFormatter(format, &f);
  if (!err.ok()) {
    std::string text =
        "Failed to initialized string formatter: " + err.message() + "\n";
    // A constant format that does not compile is a programming error.
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    std::abort();
  }
  return f;
}

// Built on first use and then shared, so pointer comparisons such as the one in
// backendFormatter::Log recognize it.
std::shared_ptr<Formatter> bareMessageFormatter() {
  static const std::shared_ptr<Formatter> f =
      MustStringFormatter(kBareMessageFormat);
  return f;
}

std::shared_ptr<Formatter> diagnosticFormatter() {
  static const std::shared_ptr<Formatter> f =
      MustStringFormatter(kDiagnosticFormat);
  return f;
}

namespace {

struct SharedFormatter {
  SharedMutex mu;
  std::shared_ptr<Formatter> formatter GUARDED_BY(mu) = bareMessageFormatter();
};

// A function-local static, so code running during static initialization elsewhere still finds a
// constructed lock and formatter.
SharedFormatter& sharedFormatter() {
  static SharedFormatter shared;
  return shared;
}

}  // namespace

void SetFormatter(std::shared_ptr<Formatter> formatter) {
  SharedFormatter& shared = sharedFormatter();
  WriterLock lock(&shared.mu);
  shared.formatter = std::move(formatter);
}

std::shared_ptr<Formatter> getFormatter() {
  SharedFormatter& shared = sharedFormatter();
  ReaderLock lock(&shared.mu);
  return shared.formatter;
}

Status backendFormatter::Log(Level level, int calldepth, Record* record) {
  if (b_ == nullptr) {
    return Status::error("logger: no backend");
  }
  // The record goes on with f_ as its formatter, as a copy would, but
  // without copying its arguments and texts; the caller gets its own
  // formatter and line back even when the backend throws.
  struct Lent {
    Record* record;
    std::shared_ptr<Formatter> formatter;
    std::string line;
    // Runs once b_->Log has returned or thrown. It discards any line cached under f_, so the next
    // backend given this record does not pick up text in the wrong format.
    ~Lent() {
      record->formatter_ = std::move(formatter);
      record->formatted_ = std::move(line);
    }
  } lent{record, std::move(record->formatter_), std::move(record->formatted_)};
  // A moved-from string has unspecified content; without the clear, leftovers could pass for a
  // line already formatted with f_.
  record->formatted_.clear();
  if (lent.formatter == f_) {
    record->formatted_ = lent.line;  // setFormatter keeps the line then
  }
  record->formatter_ = f_;
  return b_->Log(level, calldepth + 1, record);
}

std::shared_ptr<Backend> NewBackendFormatter(std::shared_ptr<Backend> b,
                                             std::shared_ptr<Formatter> f) {
  return std::make_shared<backendFormatter>(std::move(b), std::move(f));
}

}  // namespace tolvasp::logging
