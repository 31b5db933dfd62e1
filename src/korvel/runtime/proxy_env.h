// The HTTP client's environment rules, implemented here because libcurl's
// own differ (it ignores upper-case HTTP_PROXY, trusts http_proxy under CGI
// and ignores SSL_CERT_FILE / SSL_CERT_DIR). Pure functions over a variable
// reader, so tests need not touch the process environment.
//
// Proxies (read when a client is built):
// - ALL_PROXY (else all_proxy) applies to http and https requests;
// - HTTP_PROXY (else http_proxy) then overrides it for http requests, except
//   when REQUEST_METHOD is set (a CGI program, where a request's "Proxy"
//   header arrives as HTTP_PROXY): then neither HTTP_PROXY nor http_proxy is
//   read;
// - HTTPS_PROXY (else https_proxy) overrides it for https requests;
// - a variable whose value is not a usable proxy counts as unset;
// - NO_PROXY (else no_proxy): comma-separated entries, each an IP address,
//   an IP network in CIDR form, a domain (matching itself and its
//   sub-domains; a leading "." matches sub-domains and the domain itself) or
//   "*" (every host, addresses included); requests to a matching host
//   connect directly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/runtime/function.h"

namespace korvel::http {

// Reads one environment variable: its value, or nullopt when unset.
using EnvReader = rt::FunctionRef<std::optional<std::string>(const char* name)>;

// The process environment (std::getenv).
std::optional<std::string> process_env(const char* name);

// A proxy variable's value as a proxy URL: "scheme://..." for the schemes
// http, https, socks5 and socks5h; a value without a scheme gets "http://".
// nullopt when the value is empty, has another scheme, or its host or port
// cannot be connected to (no host, a character no host name has, a port
// that is not a number from 1 to 65535).
std::optional<std::string> parse_proxy_value(std::string_view value);

class NoProxy {
 public:
  // nullopt for an empty list.
  static std::optional<NoProxy> parse(std::string_view list);
  // `host` as in a URL: a name, an IPv4 address or a bracketed IPv6 address.
  bool matches(std::string_view host) const;

 private:
  struct Network {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};
    unsigned prefix = 0;  // bits
  };
  std::vector<Network> networks_;
  std::vector<std::string> domains_;  // ASCII lower-case
  bool match_all_ = false;            // "*"
};

struct ProxySettings {
  std::optional<std::string> http;   // proxy for http:// requests
  std::optional<std::string> https;  // proxy for https:// requests
  std::optional<NoProxy> no_proxy;

  static ProxySettings from_env(EnvReader env);

  // The proxy URL for a request to `scheme`://`host`, or nullopt to connect
  // directly. `scheme` is lower-case.
  std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host) const;
};

// The trust store: the system roots unless SSL_CERT_FILE or SSL_CERT_DIR is
// set (non-empty); then exactly the file and/or directory they name.
struct TrustSettings {
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;

  static TrustSettings from_env(EnvReader env);
  bool uses_system_roots() const noexcept { return !ca_file && !ca_dir; }
};

}  // namespace korvel::http
