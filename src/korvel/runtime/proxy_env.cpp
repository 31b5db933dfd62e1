/*
 * Turns the proxy and trust-store environment variables into client settings.
 * ProxySettings::from_env reads each variable through the given EnvReader and passes proxy values
 * through parse_proxy_value, which checks the scheme, host and port with the helpers above it.
 * NO_PROXY goes to NoProxy::parse, which splits it into IP networks, lower-case domains and a
 * match-all flag. proxy_for then picks the http or https proxy and asks NoProxy::matches whether
 * the host bypasses it.
 */
#include "korvel/runtime/proxy_env.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "korvel/base/strings.h"

namespace korvel::http {

namespace {

// Length of a leading "scheme://" (RFC 3986 scheme), 0 when there is none.
std::size_t scheme_prefix_length(std::string_view v) {
  if (v.empty() || !((v[0] >= 'a' && v[0] <= 'z') || (v[0] >= 'A' && v[0] <= 'Z'))) return 0;
  std::size_t i = 1;
  while (i < v.size()) {
    const char c = v[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) break;
    ++i;
  }
  if (v.substr(i, 3) != "://") return 0;
  return i + 3;
}

// inet_pton needs a NUL-terminated string, hence the copy. An IPv4 address fills only the first 4
// bytes of `out`; callers zero the array and compare at most 32 bits for IPv4.
bool parse_ip(std::string_view text, bool& v6, std::array<std::uint8_t, 16>& out) {
  const std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) {
    v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) {
    v6 = true;
    return true;
  }
  return false;
}

// Compares whole bytes, then the remainder under a mask. For 20 bits, bytes 0 and 1 are compared
// fully, then byte 2 under 0xFF00 >> 4 cut to a byte, 0xF0. Zero bits compare nothing and match.
bool prefix_equal(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, unsigned bits) {
  for (unsigned i = 0; bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> take);
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// A registered name or IPv4 address: unreserved, sub-delims and
// percent-encoded characters (RFC 3986), at least one.
bool valid_reg_name(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Empty (the scheme's default) or a decimal port from 1 to 65535.
bool valid_port(std::string_view port) {
  // n is checked after every digit, so it never passes 65535 before the next multiply. Leading
  // zeros pass ("0080" is 80); "0" is refused.
  unsigned n = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 65535) return false;
  }
  return port.empty() || n > 0;
}

// Whether an authority ("user:pw@host:port") names a host and port a
// connection can be opened to. The user part is left to the proxy.
bool usable_authority(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};
    if (!parse_ip(authority.substr(1, close - 1), v6, address) || !v6) return false;
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    if (!valid_reg_name(authority.substr(0, colon))) return false;
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (rest.empty()) return true;
  return rest.front() == ':' && valid_port(rest.substr(1));
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> parse_proxy_value(std::string_view raw) {
  const std::string_view value = trim_ascii_whitespace(raw);
  if (value.empty()) return std::nullopt;
  std::string url;
  std::size_t prefix = scheme_prefix_length(value);
  if (prefix == 0) {
    url = "http://" + std::string(value);
    prefix = 7;
  } else {
    url = std::string(value);
  }
  // prefix - 3 drops "://". The check ignores case, and the returned URL keeps the original
  // spelling.
  const std::string scheme = ascii_lowercase(std::string_view(url).substr(0, prefix - 3));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") return std::nullopt;
  std::string_view rest = std::string_view(url).substr(prefix);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (!usable_authority(authority)) return std::nullopt;
  return url;
}

std::optional<NoProxy> NoProxy::parse(std::string_view list) {
  if (list.empty()) return std::nullopt;
  NoProxy result;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view part = trim_ascii_whitespace(list.substr(0, comma));
    if (part == "*") {
      result.match_all_ = true;
    } else if (!part.empty()) {
      Network net;
      const auto slash = part.find('/');
      if (slash != std::string_view::npos) {
        const std::string_view bits = part.substr(slash + 1);
        unsigned prefix = 0;
        bool digits = !bits.empty() && bits.size() <= 3;
        for (const char c : bits) {
          if (c < '0' || c > '9') digits = false;
          else prefix = prefix * 10 + static_cast<unsigned>(c - '0');
        }
        if (digits && parse_ip(part.substr(0, slash), net.v6, net.address) && prefix <= (net.v6 ? 128u : 32u)) {
          net.prefix = prefix;
          result.networks_.push_back(net);
        } else {
          result.domains_.push_back(ascii_lowercase(part));
        }
      } else if (parse_ip(part, net.v6, net.address)) {
        net.prefix = net.v6 ? 128 : 32;
        result.networks_.push_back(net);
      } else {
        result.domains_.push_back(ascii_lowercase(part));
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return result;
}

bool NoProxy::matches(std::string_view host_in) const {
  std::string_view host = host_in;
  // Brackets go before the match-all test. An IP host is checked only against networks of its own
  // family, never against domains.
  if (!host.empty() && host.front() == '[') {
    host.remove_prefix(1);
    if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  }
  if (match_all_) return true;
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};
  if (parse_ip(host, v6, address)) {
    for (const auto& net : networks_) {
      if (net.v6 == v6 && prefix_equal(net.address, address, net.prefix)) return true;
    }
    return false;
  }
  const std::string domain = ascii_lowercase(host);
  // Without a leading dot, "example.com" matches "a.example.com", whose character before the
  // suffix is '.', but not "badexample.com". parse skips empty parts, so d.front() always has a
  // character.
  for (const auto& d : domains_) {
    if (d == domain) return true;
    if (d.front() == '.') {
      // ".example.com" matches "example.com" and every sub-domain.
      if (std::string_view(d).substr(1) == domain) return true;
      if (domain.size() > d.size() && std::string_view(domain).ends_with(d)) return true;
    } else if (domain.size() > d.size() && std::string_view(domain).ends_with(d) &&
               domain[domain.size() - d.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

ProxySettings ProxySettings::from_env(EnvReader env) {
  ProxySettings s;
  // An unusable upper-case value reads as unset here, so the lower-case one is tried. ALL_PROXY
  // stays when both specific variables are unusable.
  const auto read = [&](const char* name) -> std::optional<std::string> {
    const auto v = env(name);
    return v ? parse_proxy_value(*v) : std::nullopt;
  };
  auto all = read("ALL_PROXY");
  if (!all) all = read("all_proxy");
  s.http = all;
  s.https = all;
  if (!env("REQUEST_METHOD")) {
    if (auto v = read("HTTP_PROXY")) {
      s.http = std::move(v);
    } else if (auto w = read("http_proxy")) {
      s.http = std::move(w);
    }
  }
  if (auto v = read("HTTPS_PROXY")) {
    s.https = std::move(v);
  } else if (auto w = read("https_proxy")) {
    s.https = std::move(w);
  }
  // NO_PROXY is read raw. A set but empty NO_PROXY still hides no_proxy, and parse leaves the list
  // unset.
  auto no_proxy = env("NO_PROXY");
  if (!no_proxy) no_proxy = env("no_proxy");
  if (no_proxy) s.no_proxy = NoProxy::parse(*no_proxy);
  return s;
}

std::optional<std::string> ProxySettings::proxy_for(std::string_view scheme, std::string_view host) const {
  // Any scheme but "https" uses the http proxy. The bypass list is consulted only when a proxy is
  // set.
  const auto& proxy = scheme == "https" ? https : http;
  if (!proxy) return std::nullopt;
  if (no_proxy && no_proxy->matches(host)) return std::nullopt;
  return proxy;
}

TrustSettings TrustSettings::from_env(EnvReader env) {
  TrustSettings t;
  if (auto f = env("SSL_CERT_FILE"); f && !f->empty()) t.ca_file = std::move(f);
  if (auto d = env("SSL_CERT_DIR"); d && !d->empty()) t.ca_dir = std::move(d);
  return t;
}

}  // namespace korvel::http
