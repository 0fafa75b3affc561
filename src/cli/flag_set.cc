/*
 * Defines typed command-line options, parses words into them and prints their help, with a text
 * form for durations. String, Int, Bool and Duration register an Option through Define and return
 * a pointer to its value; Parse later writes through Option::Set, so callers read the result from
 * that pointer. Parse calls ParseOne until the options end or something fails, and a failure or
 * help request goes through Usage. ParseDuration and FormatDuration serve the duration options in
 * both directions.
 */
#include "cli/flag_set.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "base/exit_request.h"
#include "base/quote.h"

namespace nvx::cli {

// Selects which value field of an Option is in use and how its text is read and printed.
enum class Kind { kString, kInt, kBool, kDuration };

// One registered option. Callers hold pointers to the value fields, so an Option must stay at its
// address as long as they are used.
struct FlagSet::Option {
  std::string name;
  std::string usage;
  Kind kind = Kind::kString;
  // The starting value as text, taken at registration, so the help still shows it after parsing
  // has changed the value.
  std::string default_text;
  std::string string_value;
  int int_value = 0;
  bool bool_value = false;
  std::chrono::nanoseconds duration_value{0};

  std::string Text() const {
    switch (kind) {
      case Kind::kString: return string_value;
      case Kind::kInt: return std::to_string(int_value);
      case Kind::kBool: return bool_value ? "true" : "false";
      case Kind::kDuration: return FormatDuration(duration_value);
    }
    return {};
  }

  // Must agree with what Text gives for a zero value, since Defaults compares the two to decide
  // whether a default is worth showing. FormatDuration, for one, writes zero as "0s".
  static std::string ZeroText(Kind kind) {
    switch (kind) {
      case Kind::kString: return "";
      case Kind::kInt: return "0";
      case Kind::kBool: return "false";
      case Kind::kDuration: return "0s";
    }
    return {};
  }

  // The problem with the text ("parse error", "value out of range"), or
  // nothing when it was taken.
  std::optional<std::string> Set(const std::string& text);
};

namespace {

// Only these exact spellings count; "yes" or "tRUE" gives no value.
std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Letters beyond f also get a number, and the comparison with base turns them away: g is 16, too
// large even for hex. The value is written only on success.
bool IsDigitOfBase(char c, int base, int* value) {
  int v;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'z') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'Z') {
    v = c - 'A' + 10;
  } else {
    return false;
  }
  if (v >= base) return false;
  *value = v;
  return true;
}

// An integer as a program's source writes it: optional sign, then decimal,
// 0x hex, 0o or leading-0 octal, or 0b binary, with single underscores
// allowed between digits.
std::optional<std::string> ParseInt(const std::string& text, int* out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return "parse error";
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 turns an upper-case letter into lower case, so 0X, 0O and 0B work as well.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) {
      s.remove_prefix(2);
      prefixed = true;
    } else {
      // The zero stays in the text and is read as an octal digit: "010" gives 8, and "08" is a
      // parse error. A lone "0" never gets here and is read as decimal.
      base = 8;  // a leading zero
    }
  }
  uint64_t value = 0;
  bool overflow = false;
  bool any_digit = false;
  // An underscore must follow a digit or the prefix, and precede a digit.
  bool after_digit_or_prefix = prefixed || base == 8;
  bool last_underscore = false;
  for (char c : s) {
    if (c == '_') {
      // Refuses a leading or doubled underscore. "0x_1F" passes, because the prefix counts like a
      // digit.
      if (!after_digit_or_prefix) return "parse error";
      after_digit_or_prefix = false;
      last_underscore = true;
      continue;
    }
    int d;
    if (!IsDigitOfBase(c, base, &d)) return "parse error";
    any_digit = true;
    after_digit_or_prefix = true;
    last_underscore = false;
    // Tests before multiplying, so value cannot wrap around. The scan goes on after an overflow,
    // so a bad character further on is still reported as a parse error and not as out of range.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / base) {
      overflow = true;
    } else {
      value = value * base + d;
    }
  }
  if (last_underscore) return "parse error";
  if (!any_digit && prefixed) return "parse error";
  // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not.
  uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (overflow || value > limit) return "value out of range";
  *out = negative ? static_cast<int>(-static_cast<int64_t>(value)) : static_cast<int>(value);
  return std::nullopt;
}

// Splits the usage text into the kind name shown after the option and the
// description: a name in back quotes wins, otherwise the kind's own name.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage, Kind kind) {
  // For example, "read `file` first" gives the name "file" and the text "read file first". With a
  // single back quote the usage stays as it is.
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, text};
    }
  }
  switch (kind) {
    case Kind::kString: return {"string", usage};
    case Kind::kInt: return {"int", usage};
    case Kind::kBool: return {"", usage};
    case Kind::kDuration: return {"duration", usage};
  }
  return {"value", usage};
}

// The needle must not be empty, or the search would match forever. Moving past the inserted text
// matters because the replacement may contain the needle, as it does for line ends in Defaults.
void ReplaceAll(std::string& text, std::string_view needle, std::string_view with) {
  size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), with);
    pos += with.size();
  }
}

}  // namespace

// Changes the value only when the text is accepted, so a refused text leaves the earlier value in
// place.
std::optional<std::string> FlagSet::Option::Set(const std::string& text) {
  switch (kind) {
    case Kind::kString:
      string_value = text;
      return std::nullopt;
    case Kind::kInt:
      return ParseInt(text, &int_value);
    case Kind::kBool: {
      std::optional<bool> b = ParseBool(text);
      if (!b) return "parse error";
      bool_value = *b;
      return std::nullopt;
    }
    case Kind::kDuration: {
      Result<std::chrono::nanoseconds> d = ParseDuration(text);
      if (!d) return "parse error";
      duration_value = *d;
      return std::nullopt;
    }
  }
  return "parse error";
}

FlagSet::FlagSet(std::string name, ErrorHandling handling, std::ostream* output)
    : name_(std::move(name)), handling_(handling), output_(output) {}

// Defaulted here, after Option is complete, because destroying the owned options needs the full
// type.
FlagSet::FlagSet(FlagSet&&) = default;
FlagSet& FlagSet::operator=(FlagSet&&) = default;
FlagSet::~FlagSet() = default;

// Falls back to standard error when no stream was given. A given stream is not owned and must
// outlive its use here.
std::ostream& FlagSet::output() const { return output_ != nullptr ? *output_ : std::cerr; }

// Registering a name twice is a programming error and ends the process. Each Option is allocated
// on its own, so the returned reference stays valid when more options are added.
FlagSet::Option& FlagSet::Define(const std::string& name, const std::string& usage) {
  if (options_.count(name) != 0) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  auto option = std::make_unique<Option>();
  option->name = name;
  option->usage = usage;
  Option& ref = *option;
  options_[name] = std::move(option);
  return ref;
}

// Sets kind and value before calling Text, which depends on both. The returned pointer belongs to
// this set and is valid only while its option exists.
std::string* FlagSet::String(const std::string& name, std::string value, const std::string& usage) {
  Option& o = Define(name, usage);
  o.kind = Kind::kString;
  o.string_value = std::move(value);
  o.default_text = o.Text();
  return &o.string_value;
}

int* FlagSet::Int(const std::string& name, int value, const std::string& usage) {
  Option& o = Define(name, usage);
  o.kind = Kind::kInt;
  o.int_value = value;
  o.default_text = o.Text();
  return &o.int_value;
}

bool* FlagSet::Bool(const std::string& name, bool value, const std::string& usage) {
  Option& o = Define(name, usage);
  o.kind = Kind::kBool;
  o.bool_value = value;
  o.default_text = o.Text();
  return &o.bool_value;
}

std::chrono::nanoseconds* FlagSet::Duration(const std::string& name,
                                            std::chrono::nanoseconds value,
                                            const std::string& usage) {
  Option& o = Define(name, usage);
  o.kind = Kind::kDuration;
  o.duration_value = value;
  o.default_text = o.Text();
  return &o.duration_value;
}

// True only for an option that was accepted during parsing; having a default does not count.
bool FlagSet::IsSet(const std::string& name) const { return actual_.count(name) != 0; }

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, option] : options_) {
    std::string line = "  -" + name;
    auto [kind_name, usage] = UnquoteUsage(option->usage, option->kind);
    if (!kind_name.empty()) line += " " + kind_name;
    // A one-letter switch is common enough to keep its text on its line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    // Lines after the first in a usage text get the same indent as the description.
    ReplaceAll(usage, "\n", "\n    \t");
    line += usage;
    if (option->default_text != Option::ZeroText(option->kind)) {
      // Text defaults are quoted so that blanks and control characters in them can be seen.
      if (option->kind == Kind::kString) {
        line += " (default " + Quote(option->default_text) + ")";
      } else {
        line += " (default " + option->default_text + ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const { output() << Defaults(); }

Status FlagSet::Usage() const {
  // A custom usage function replaces the whole text, heading included, and its failure reaches the
  // caller of Parse.
  if (usage_) return usage_(*this);
  if (name_.empty()) {
    output() << "Usage:\n";
  } else {
    output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
  return Ok();
}

// Handles one option at the front of args_, removing its words as it goes. On kDone, args_ holds
// what is left for the program; on kError, the complaint is filled in.
FlagSet::Step FlagSet::ParseOne(std::string* complaint) {
  if (args_.empty()) return Step::kDone;
  const std::string s = args_.front();
  // The first word that is not an option ends the parsing, and so does a single "-", which stays
  // in args_.
  if (s.size() < 2 || s[0] != '-') return Step::kDone;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options.
      args_.erase(args_.begin());
      return Step::kDone;
    }
  }
  std::string name = s.substr(dashes);
  // Refuses a bare third dash or a missing name, as in "---x" or "-=x". The word has not been
  // removed yet at this point.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *complaint = "bad flag syntax: " + s;
    return Step::kError;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  size_t eq = name.find('=');
  // Splits at the first equals sign, so "-opt=a=b" gives the value "a=b". "-opt=" counts as having
  // a value, an empty one.
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name = name.substr(0, eq);
  }
  auto it = options_.find(name);
  if (it == options_.end()) {
    // Reached only when the program has not defined these names itself; a defined "h" or "help" is
    // an ordinary option.
    if (name == "help" || name == "h") return Step::kHelp;
    *complaint = "flag provided but not defined: -" + name;
    return Step::kError;
  }
  Option& option = *it->second;
  // A switch never takes the next word as its value: in "-v false", the second word ends the
  // options. Turning a switch off takes "-v=false".
  if (option.kind == Kind::kBool) {
    if (has_value) {
      if (auto problem = option.Set(value)) {
        *complaint = fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, *problem);
        return Step::kError;
      }
    } else {
      option.Set("true");
    }
  } else {
    // The next word is taken whatever it looks like, so "-n -5" passes -5 and does not start a new
    // option.
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) {
      *complaint = "flag needs an argument: -" + name;
      return Step::kError;
    }
    if (auto problem = option.Set(value)) {
      *complaint = fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, *problem);
      return Step::kError;
    }
  }
  actual_[name] = true;
  return Step::kMore;
}

// Replaces args_ but keeps option values and set marks from an earlier call. Options before a
// failing one have already taken effect when an error is returned.
Status FlagSet::Parse(const std::vector<std::string>& words) {
  parsed_ = true;
  args_ = words;
  for (;;) {
    std::string complaint;
    Step step = ParseOne(&complaint);
    if (step == Step::kMore) continue;
    if (step == Step::kDone) return Ok();
    if (step == Step::kError) output() << complaint << "\n";
    Status usage = Usage();
    // A failure from the usage function takes precedence over the help or bad-flag result.
    if (!usage) return usage;
    // The process is not ended here; the wanted status, 0 for help and 2 for a bad option, travels
    // back as an error.
    if (handling_ == ErrorHandling::kExit) return Fail(ExitRequest(step == Step::kHelp ? 0 : 2));
    if (step == Step::kHelp) return Fail(Error("flag: help requested", kHelpRequested));
    return Fail(Error(complaint, kBadFlag));
  }
}

// Durations.

namespace {

// This is 2^63, one more than the largest positive count of nanoseconds, because a negative
// duration may reach that magnitude.
constexpr uint64_t kMaxDuration = uint64_t{1} << 63;

// Leading decimal digits of s as a number; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t* out) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Keeps the next step within 64 bits; the exact limit is tested after the digit is added.
    if (x > (kMaxDuration - 1) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxDuration) return false;
  }
  *out = x;
  s.remove_prefix(i);
  return true;
}

// Leading digits of a fraction: the digits as a number and 10^count, digits
// past what fits are dropped.
void LeadingFraction(std::string_view& s, uint64_t* value, double* scale) {
  uint64_t x = 0;
  double sc = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits that no longer fit are still consumed, so that the unit follows directly, but they
    // change neither x nor the scale.
    if (overflow) continue;
    if (x > (std::numeric_limits<int64_t>::max() - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      overflow = true;
      continue;
    }
    x = y;
    sc *= 10;
  }
  *value = x;
  *scale = sc;
  s.remove_prefix(i);
}

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign and the Greek letter mu look alike but have different UTF-8 bytes; both are
  // accepted beside "us".
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return std::nullopt;
}

}  // namespace

// Reads an optional sign and then a run of number and unit pairs, adding them up in nanoseconds:
// "1h30m" is 3600 s plus 1800 s. Units may come in any order and may repeat.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&] { return Failf("time: invalid duration {}", Quote(text)); };
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, &v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, &f, &scale);
      post = at != s.size();
    }
    // A point needs a digit on at least one side: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Failf("time: missing unit in duration {}", Quote(text));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    std::optional<uint64_t> unit = UnitNanos(unit_text);
    if (!unit) return Failf("time: unknown unit {} in duration {}", Quote(unit_text), Quote(text));
    // Divides the limit instead of multiplying first, so the product on the next line cannot
    // overflow.
    if (v > kMaxDuration / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so half an hour of nanoseconds is added to the whole
      // hour. Anything below one nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kMaxDuration) return invalid();
    }
    total += v;
    if (total > kMaxDuration) return invalid();
  }
  if (negative) {
    // Negated while unsigned, so a total of 2^63 becomes the smallest 64-bit value without signed
    // overflow.
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  }
  if (total > kMaxDuration - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// The fraction v / 10^prec without trailing zeros (and without the point
// when it is zero), written in front of `out`; returns v / 10^prec.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits come from the right, and zeros are skipped until the first other digit. With v = 1500
    // and prec = 3, two zeros are dropped, ".5" is written and 1 is returned.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

}  // namespace

// Builds the text from right to left, unit first, then the fraction, then larger parts in front.
// ParseDuration accepts the result.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool negative = n < 0;
  // Unsigned negation also gives the right magnitude for the smallest 64-bit value, which has no
  // positive counterpart.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below one second a single smaller unit is used, chosen so that the whole part is at least 1:
  // 1500 ns becomes 1.5 in microseconds.
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    // Larger parts appear only when needed, but the smaller ones after them stay even when zero:
    // 90 s gives "1m30s" and one hour gives "1h0m0s". Hours are not split into days.
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

}  // namespace nvx::cli
