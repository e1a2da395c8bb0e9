/*
 * Splits a URL into its parts and writes it out again. ParseURL cuts from the outside in:
 * fragment, scheme, query, then authority and path, each step working on what the one before left
 * in rest. Percent escapes are checked in the fragment, userinfo, host and path, but only the host
 * is decoded. The flags HasUser, ForceQuery and OmitHost record details that the strings alone
 * would lose, so that String can reproduce them.
 */
#include "base/url.h"

#include <cctype>

#include "base/gofmt.h"

namespace spindrake::base {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts nothing at all, a lone ":" or ":" with digits. The number has no range check, so
// ":99999" passes.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) {
    return true;
  }
  if (port[0] != ':') {
    return false;
  }
  for (char c : port.substr(1)) {
    if (!IsDecimalDigit(c)) {
      return false;
    }
  }
  return true;
}

// Returns 0 to 15, or -1 for a character that is not a hex digit; CheckEscapes relies on the
// negative value.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Checks that every "%" starts a two-digit escape.
Status CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The length test comes first so that the two digits are read only if they exist. At the end
      // of the text substr shortens the quoted piece, as with "%2".
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        return Fail(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      i += 2;
    }
  }
  return {};
}

// Bytes from 0x80 up pass, so a host may be raw UTF-8. "%" is allowed because ParseHost has
// checked the escapes by then.
bool HostCharAllowed(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || IsAlpha(c) || IsDecimalDigit(c)) {
    return true;
  }
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '[': case ']': case '<': case '>': case '"': case '%':
      return true;
    default:
      return false;
  }
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Inside brackets the colons belong to the IPv6 address, so only what follows the last "]" is
    // tested as a port: for "[::1]:80" that is ":80".
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) {
      return Fail(std::string("missing ']' in host"));
    }
    std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) {
      return Fail(Errorf("invalid port {} after host", Quote(colonPort)));
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) {
      return Fail(Errorf("invalid port {} after host", Quote(colonPort)));
    }
  }
  // Must run before the decoding loop, which reads two characters past each "%" without a bounds
  // check.
  if (auto st = CheckEscapes(host); !st) {
    return Fail(st.error());
  }
  std::string out;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (!HostCharAllowed(c)) {
      return Fail(Errorf("invalid character {} in host name", Quote(std::string_view(&host[i], 1))));
    }
    if (c == '%') {
      // "%41" becomes 4 * 16 + 1 = 65, the letter A.
      out.push_back(static_cast<char>(HexDigitValue(host[i + 1]) * 16 + HexDigitValue(host[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// "%" is kept because the path is stored still escaped; otherwise "%20" would turn into "%2520".
// "?" and "#" are not kept, since they would end the path when read again.
bool PathCharKept(char c) {
  if (IsAlpha(c) || IsDecimalDigit(c)) {
    return true;
  }
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',':
    case '/': case ':': case ';': case '=': case '@': case '%': case '!': case '\'':
    case '(': case ')': case '*': case '[': case ']':
      return true;
    default:
      return false;
  }
}

std::string EscapeRaw(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (PathCharKept(c)) {
      out.push_back(c);
    } else {
      // Unsigned, so that bytes from 0x80 up give table indexes 0 to 15: 0xE9 becomes "%E9".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

void SplitHostPort(std::string_view hostPort, std::string& host, std::string& port) {
  host = std::string(hostPort);
  port.clear();
  size_t colon = host.rfind(':');
  // Splits only if digits or nothing follow the last colon. "[::1]:80" gives host "::1" and port
  // "80"; in "[::1]" the text after the last colon is "1]", so there is no port and only the
  // brackets go.
  if (colon != std::string::npos && ValidOptionalPort(std::string_view(host).substr(colon))) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
}

}  // namespace

std::string URL::Hostname() const {
  std::string h, p;
  SplitHostPort(Host, h, p);
  return h;
}

std::string URL::Port() const {
  std::string h, p;
  SplitHostPort(Host, h, p);
  return p;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme + ":";
  }
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if ((!Scheme.empty() || !Host.empty() || HasUser) && !(OmitHost && Host.empty() && !HasUser)) {
      if (!Host.empty() || !Path.empty() || HasUser) {
        out += "//";
      }
      if (HasUser) {
        out += User + "@";
      }
      out += Host;
    }
    std::string path = EscapeRaw(Path);
    // Without the slash a relative path would run into the host name.
    if (!path.empty() && path[0] != '/' && !Host.empty()) {
      out += "/";
    }
    // With nothing written before it, a first segment such as "a:b" would be read back as a
    // scheme, so it becomes "./a:b".
    if (out.empty()) {
      size_t slash = path.find('/');
      if (path.substr(0, slash).find(':') != std::string::npos) {
        out += "./";
      }
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += "?" + RawQuery;
  }
  if (!Fragment.empty()) {
    out += "#" + Fragment;
  }
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  auto fail = [&](std::string why) {
    return Fail(Errorf("parse {}: {}", Quote(raw), why));
  };
  URL u;
  std::string_view rest = raw;
  // The fragment goes first because "?", "/" and ":" after the "#" belong to it.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (auto st = CheckEscapes(u.Fragment); !st) {
      return fail(st.error().message());
    }
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(std::string("net/url: invalid control character in URL"));
    }
  }
  if (rest == "*") {
    u.Path = "*";
    return u;
  }
  // Scheme: letters first, then letters, digits, "+", "-" or "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) {
      continue;
    }
    if (IsDecimalDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) {
        break;
      }
      continue;
    }
    // Only a colon reached through scheme characters ends a scheme. A digit in first place or
    // another character, such as "/", breaks off with Scheme empty and rest untouched.
    if (c == ':') {
      if (i == 0) {
        return fail("missing protocol scheme");
      }
      for (char s : rest.substr(0, i)) {
        u.Scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s))));
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  size_t qcount = 0;
  for (char c : rest) {
    qcount += c == '?' ? 1 : 0;
  }
  if (!rest.empty() && rest.back() == '?' && qcount == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostPart = authority;
    // The last "@" divides, so "a@b@h" has user "a@b" and host "h". HasUser stays true for an
    // empty user, as in "@h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.HasUser = true;
      u.User = std::string(authority.substr(0, at));
      hostPart = authority.substr(at + 1);
      if (auto st = CheckEscapes(u.User); !st) {
        return fail(st.error().message());
      }
    }
    auto host = ParseHost(hostPart);
    if (!host) {
      return fail(host.error().message());
    }
    u.Host = std::move(*host);
  } else if (!u.Scheme.empty() && rest.starts_with('/')) {
    u.OmitHost = true;
  }
  // The path is only checked here and stored with its escapes.
  if (auto st = CheckEscapes(rest); !st) {
    return fail(st.error().message());
  }
  u.Path = std::string(rest);
  return u;
}

}  // namespace spindrake::base
