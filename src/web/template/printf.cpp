// Go's fmt printing over template values.

#include <cmath>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "web/template/internal.h"

namespace spindrake::web::tmpl {

namespace {

using internal::GoKind;
using internal::KindOf;

// Flags and sizes read from one format directive. In width and prec -1 means "not given", which
// must stay distinct from 0, because %.0d and %d print a zero differently.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int prec = -1;
};

// Counts code points, not bytes, so "é" counts as 1 although it takes two bytes. Each step moves
// at least one byte, so the loop ends even if the decoder reports a length of 0.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += std::max<size_t>(1, base::DecodeRune(s.substr(i)).second);
    ++n;
  }
  return n;
}

// Pads `s` to the width; numbers pad with zeros after their sign.
void Pad(std::string& out, std::string_view s, const Spec& sp, bool numeric) {
  size_t n = RuneCount(s);
  // The negative test must come first: cast to size_t, a width of -1 would become a huge number.
  // Text as wide as the field or wider is written whole, never cut.
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out += s;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out += s;
    out.append(fill, ' ');
  } else if (sp.zero) {
    // The sign is written ahead of the zeros, so "-5" in width 4 becomes "-005" and not "00-5".
    if (numeric && !s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) {
      out += s[0];
      s.remove_prefix(1);
    }
    out.append(fill, '0');
    out += s;
  } else {
    out.append(fill, ' ');
    out += s;
  }
}

// Writes the error text into the output in place of the value, as in "%!d(string=hi)". A nil or
// missing value has no type to show and gives "%!d(<nil>)".
void BadVerb(std::string& out, char verb, const Value& v) {
  out += "%!";
  out += verb;
  out += '(';
  GoKind k = KindOf(v);
  if (k == GoKind::kInvalid || k == GoKind::kNil) {
    out += "<nil>";
  } else {
    out += internal::TypeName(v);
    out += '=';
    internal::AppendTextForm(out, v);
  }
  out += ')';
}

std::string IntDigits(uint64_t u, int base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  // The body runs before the test so that 0 yields "0" and not an empty string. Digits come out
  // lowest first, hence the insertion at the front: 10 in base 2 gives "1010".
  do {
    s.insert(s.begin(), digits[u % base]);
    u /= base;
  } while (u != 0);
  return s;
}

// Takes the sign apart from the magnitude, because the magnitude of the lowest int64_t fits only
// in the unsigned type. Digits are built first, then precision zeros, base prefix and sign are put
// in front in that order, and padding comes last. The character verbs and U return early and skip
// those steps; `v` is needed only to report a bad verb.
void FormatInteger(std::string& out, bool neg, uint64_t mag, char verb, const Spec& sp, const Value& v) {
  std::string body;
  switch (verb) {
    case 'v':
    case 'd':
      body = IntDigits(mag, 10, false);
      break;
    case 'b':
      body = IntDigits(mag, 2, false);
      break;
    case 'o':
    case 'O':
      body = IntDigits(mag, 8, false);
      break;
    case 'x':
      body = IntDigits(mag, 16, false);
      break;
    case 'X':
      body = IntDigits(mag, 16, true);
      break;
    case 'c': {
      std::string s;
      // Negative numbers and those past the last Unicode code point, 0x10FFFF, have no character
      // and become U+FFFD.
      base::AppendRune(s, static_cast<char32_t>(mag > 0x10FFFF || neg ? 0xFFFD : mag));
      Pad(out, s, sp, false);
      return;
    }
    case 'q': {
      std::string s;
      base::AppendRune(s, static_cast<char32_t>(mag > 0x10FFFF || neg ? 0xFFFD : mag));
      std::string q = base::Quote(s);
      std::string c = "'" + q.substr(1, q.size() - 2) + "'";
      if (c == "'\\''" || c == "'\"'") {
        c = c == "'\"'" ? "'\"'" : "'\\''";
      }
      Pad(out, c, sp, false);
      return;
    }
    case 'U': {
      std::string s = IntDigits(mag, 16, true);
      // At least four digits are shown, so 10 gives "U+000A"; longer values keep all their digits.
      while (s.size() < 4) {
        s.insert(s.begin(), '0');
      }
      Pad(out, "U+" + s, sp, false);
      return;
    }
    default:
      BadVerb(out, verb, v);
      return;
  }
  // For integers the precision is a minimum count of digits: %.3d of 5 gives "005".
  if (sp.prec >= 0) {
    while (body.size() < static_cast<size_t>(sp.prec)) {
      body.insert(body.begin(), '0');
    }
    // With precision 0, the value zero has no digits at all, so a plain %.0d prints nothing for
    // it. This leaves `body` empty, which the octal prefix test below has to allow for before it
    // looks at the first digit.
    if (sp.prec == 0 && mag == 0) {
      body.clear();
    }
  }
  // The prefix is added after the precision zeros and so does not count as digits: %#.4x of 255
  // gives "0x00ff". Octal gets its "0" only if the digits do not start with one already.
  if (sp.sharp) {
    if (verb == 'x') {
      body = "0x" + body;
    } else if (verb == 'X') {
      body = "0X" + body;
    } else if (verb == 'o' && (body.empty() || body[0] != '0')) {
      body = "0" + body;
    } else if (verb == 'b') {
      body = "0b" + body;
    }
  }
  if (verb == 'O') {
    body = "0o" + body;
  }
  // The sign goes on last so that it stands before the prefix, as in "-0xff", and is the first
  // character, where Pad looks for it.
  if (neg) {
    body = "-" + body;
  } else if (sp.plus) {
    body = "+" + body;
  } else if (sp.space) {
    body = " " + body;
  }
  Spec s2 = sp;
  // An explicit precision already fixes the number of digits, so the zero flag is dropped and the
  // field is filled with spaces: %08.3d of 5 gives five spaces and "005".
  if (sp.prec >= 0) {
    s2.zero = false;
  }
  Pad(out, body, s2, true);
}

// Turns the number into text by verb, then adds a sign and pads. Without a precision, v and g use
// FormatFloatV, while e and f take 6 decimals, so %f of 1.5 gives "1.500000".
void FormatFloatVerb(std::string& out, double d, char verb, const Spec& sp, const Value& v) {
  std::string s;
  switch (verb) {
    case 'v':
    case 'g':
    case 'G':
      s = sp.prec < 0 ? base::FormatFloatV(d) : base::FormatFloat(d, 'g', sp.prec);
      if (verb == 'G') {
        for (char& c : s) {
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
      }
      break;
    case 'e':
    case 'E':
      s = base::FormatFloat(d, 'e', sp.prec < 0 ? 6 : sp.prec);
      if (verb == 'E') {
        for (char& c : s) {
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
      }
      break;
    case 'f':
    case 'F':
      s = base::FormatFloat(d, 'f', sp.prec < 0 ? 6 : sp.prec);
      break;
    default:
      BadVerb(out, verb, v);
      return;
  }
  // Positive infinity carries its sign even when no plus flag was given.
  if (std::isinf(d) && s[0] != '-' && s[0] != '+') {
    s = "+" + s;
  }
  if (sp.plus && s[0] != '-' && s[0] != '+') {
    s = "+" + s;
  } else if (sp.space && s[0] != '-' && s[0] != '+') {
    s = " " + s;
  } else if (!sp.plus && s[0] == '+' && std::isinf(d) && verb != 'v') {
    // Go prints "+Inf" for %v and "+Inf" for %f alike; keep the sign.
  }
  Spec s2 = sp;
  // Zeros in front of Inf or NaN would make no sense, so these are padded with spaces: "+Inf" in
  // width 6 gets two spaces before it.
  if (!std::isfinite(d)) {
    s2.zero = false;
  }
  Pad(out, s, s2, true);
}

void FormatString(std::string& out, std::string_view s, char verb, const Spec& sp, const Value& v) {
  switch (verb) {
    case 'v':
    case 's': {
      // For strings the precision is a maximum, counted in code points, so a cut never splits a
      // character: %.1s of "é" keeps both of its bytes. The cut comes before padding, so the width
      // applies to the shortened text.
      if (sp.prec >= 0) {
        size_t i = 0;
        for (int n = 0; n < sp.prec && i < s.size(); ++n) {
          i += std::max<size_t>(1, base::DecodeRune(s.substr(i)).second);
        }
        s = s.substr(0, i);
      }
      Pad(out, s, sp, false);
      return;
    }
    case 'q':
      Pad(out, base::Quote(s), sp, false);
      return;
    case 'x':
    case 'X': {
      const char* digits = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      std::string h;
      // The element type must be unsigned: a plain char may be negative for bytes from 0x80 up and
      // would index outside the table. Byte 0xC3 gives 12 and 3, hence "c3".
      for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 0xF];
      }
      Pad(out, h, sp, false);
      return;
    }
    default:
      BadVerb(out, verb, v);
  }
}

void FormatValue(std::string& out, const Value& v, char verb, const Spec& sp);

// Prints a list or map by handing each element back to FormatValue with the same verb and spec.
// Width and flags therefore act on the elements and not on the brackets: %03d of [1,2] gives "[001
// 002]". The caller must have checked that `parent` is a JSON array or object, since json() is
// dereferenced at once.
void FormatJsonElems(std::string& out, const Value& parent, char verb, const Spec& sp) {
  const Json& j = *parent.json();
  if (j.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : j) {
      if (!first) {
        out += ' ';
      }
      first = false;
      FormatValue(out, parent.Child(e), verb, sp);
    }
    out += ']';
    return;
  }
  out += "map[";
  bool first = true;
  for (const auto& [k, e] : j.items()) {
    if (!first) {
      out += ' ';
    }
    first = false;
    // Keys go through the verb too, so %d of {"a":1} gives "map[%!d(string=a):1]".
    FormatValue(out, parent.ChildString(k), verb, sp);
    out += ':';
    FormatValue(out, parent.Child(e), verb, sp);
  }
  out += ']';
}

void FormatValue(std::string& out, const Value& v, char verb, const Spec& sp) {
  // Handled before the switch because the type can be printed for a value of any kind, nil
  // included.
  if (verb == 'T') {
    Pad(out, internal::TypeName(v), sp, false);
    return;
  }
  switch (KindOf(v)) {
    case GoKind::kInvalid:
    case GoKind::kNil:
      if (verb == 'v') {
        Pad(out, "<nil>", sp, false);
      } else {
        BadVerb(out, verb, v);
      }
      return;
    case GoKind::kBool:
      if (verb == 'v' || verb == 't') {
        Pad(out, internal::BoolOf(v) ? "true" : "false", sp, false);
      } else {
        BadVerb(out, verb, v);
      }
      return;
    case GoKind::kInt: {
      int64_t i = internal::IntOf(v);
      // Negating the lowest int64_t directly would overflow. Adding 1 first keeps the negation in
      // range, and the 1 is put back in unsigned arithmetic: -5 becomes -4, then 4, then 5.
      uint64_t mag = i < 0 ? static_cast<uint64_t>(-(i + 1)) + 1 : static_cast<uint64_t>(i);
      FormatInteger(out, i < 0, mag, verb, sp, v);
      return;
    }
    case GoKind::kUint:
      FormatInteger(out, false, internal::UintOf(v), verb, sp, v);
      return;
    case GoKind::kFloat:
      FormatFloatVerb(out, internal::FloatOf(v), verb, sp, v);
      return;
    case GoKind::kString:
      FormatString(out, *v.str(), verb, sp, v);
      return;
    case GoKind::kSlice:
    case GoKind::kMap:
      FormatJsonElems(out, v, verb, sp);
      return;
    case GoKind::kFunc:
      Pad(out, "<func>", sp, false);
      return;
  }
}

// Trusted content counts as a string here too, since KindOf maps it to kString.
bool IsStringArg(const Value& v) { return KindOf(v) == GoKind::kString; }

}  // namespace

// Puts a space between two neighbours only when neither is a string: 1, 2, "a", 3 gives "1 2a3".
std::string Sprint(Args args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !IsStringArg(args[i]) && !IsStringArg(args[i - 1])) {
      out += ' ';
    }
    internal::AppendTextForm(out, args[i]);
  }
  return out;
}

// Unlike Sprint, separates all arguments with a space, strings included, and ends the line.
std::string Sprintln(Args args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    internal::AppendTextForm(out, args[i]);
  }
  out += '\n';
  return out;
}

// Copies literal text up to the next '%', then reads flags, width, precision and verb in that
// order and uses up one argument for the verb. Mistakes in the format never stop the call; they
// are written into the result as "%!..." notes. `argi` is shared by '*' sizes and values, so a '*'
// takes its argument before the value: "%*d" with 5 and 42 gives three spaces and "42".
std::string Sprintf(std::string_view format, Args args) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    size_t start = i;
    while (i < n && format[i] != '%') {
      ++i;
    }
    out.append(format.substr(start, i - start));
    if (i >= n) {
      break;
    }
    ++i;  // '%'
    Spec sp;
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '-') {
        sp.minus = true;
        sp.zero = false;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        // Together with the '-' branch, this makes left alignment win over zero fill in either
        // order, so %-05d and %0-5d act alike.
        sp.zero = !sp.minus;
      } else {
        break;
      }
    }
    // Reads a size from an argument ('*') or from digits, and leaves `dst` as it was when neither
    // follows. A '*' whose argument is not an integer still uses that argument up, so later verbs
    // keep their places.
    auto read_num = [&](int& dst, bool& bad) {
      if (i < n && format[i] == '*') {
        ++i;
        if (argi < args.size() && KindOf(args[argi]) == GoKind::kInt) {
          int64_t w = internal::IntOf(args[argi]);
          ++argi;
          if (w < -1000000 || w > 1000000) {
            bad = true;
            return;
          }
          dst = static_cast<int>(w);
          // The address tells a width from a precision. A negative width means left alignment, so
          // -6 becomes width 6 with the minus flag; a negative precision is passed on and rejected
          // by the caller below.
          if (dst < 0 && &dst == &sp.width) {
            sp.minus = true;
            sp.zero = false;
            dst = -dst;
          }
        } else {
          if (argi < args.size()) {
            ++argi;
          }
          bad = true;
        }
        return;
      }
      if (i < n && format[i] >= '0' && format[i] <= '9') {
        int v = 0;
        while (i < n && format[i] >= '0' && format[i] <= '9') {
          v = v * 10 + (format[i] - '0');
          // Capping at every digit bounds the size and also keeps `v * 10` from overflowing on a
          // long run of digits.
          if (v > 1000000) {
            v = 1000000;
          }
          ++i;
        }
        dst = v;
      }
    };
    bool badw = false;
    read_num(sp.width, badw);
    if (badw) {
      out += "%!(BADWIDTH)";
      // Only the width is dropped; the verb that follows still prints its value.
      sp.width = -1;
    }
    if (i < n && format[i] == '.') {
      ++i;
      bool badp = false;
      // Set before reading, so that a lone '.' means precision 0: %.f of 2.4 gives "2".
      sp.prec = 0;
      read_num(sp.prec, badp);
      if (badp || sp.prec < 0) {
        out += "%!(BADPREC)";
        sp.prec = -1;
      }
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is decoded as a whole code point so that a multi-byte one can be echoed intact in
    // the error text.
    auto [r, w] = base::DecodeRune(format.substr(i));
    i += std::max<size_t>(1, w);
    if (r == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      base::AppendRune(out, r);
      out += "(MISSING)";
      continue;
    }
    const Value& v = args[argi++];
    // FormatValue takes the verb as a char, so anything beyond ASCII has to be reported here,
    // before the narrowing cast.
    if (r >= 0x80) {
      out += "%!";
      base::AppendRune(out, r);
      out += '(';
      out += internal::TypeName(v);
      out += '=';
      internal::AppendTextForm(out, v);
      out += ')';
      continue;
    }
    FormatValue(out, v, static_cast<char>(r), sp);
  }
  // Arguments that no verb used are listed at the end: "%d" with 1 and "a" gives "1%!(EXTRA
  // string=a)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) {
        out += ", ";
      }
      GoKind kind = KindOf(args[k]);
      if (kind == GoKind::kInvalid || kind == GoKind::kNil) {
        out += "<nil>";
      } else {
        out += internal::TypeName(args[k]);
        out += '=';
        internal::AppendTextForm(out, args[k]);
      }
    }
    out += ')';
  }
  return out;
}

}  // namespace spindrake::web::tmpl
