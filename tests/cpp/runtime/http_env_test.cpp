// The client's environment rules: proxy variables (as pure rules over a
// fake environment, then end to end through a local forward proxy) and the
// trust store (a local TLS server with a test CA).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "korvel/runtime/http.h"
#include "korvel/runtime/proxy_env.h"
#include "test_server.h"

namespace korvel::http {
namespace {

using korvel::testing::Connection;
using korvel::testing::ForwardProxy;
using korvel::testing::Request;
using korvel::testing::ScopedEnv;
using korvel::testing::TestServer;
using rt::block_on;

// ---------------------------------------------------------------------------
// Pure rules

struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::optional<std::string> operator()(const char* name) const {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

// Builds settings from the fake environment only, so these rule tests never read or change the
// real process environment.
ProxySettings settings(const std::map<std::string, std::string>& vars) {
  const FakeEnv env{vars};
  return ProxySettings::from_env(env);
}

// Each row pairs a raw variable value with the normalised proxy URL it should become, or nullopt
// where the value must be rejected.
TEST(ProxyValue, NormalisesOrRejects) {
  struct Row {
    const char* value;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"http://127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"proxy.internal:8080", "http://proxy.internal:8080"},
      {"  http://p:1  ", "http://p:1"},
      {"https://p:443", "https://p:443"},
      {"HTTP://p:1", "HTTP://p:1"},
      {"socks5://p:1080", "socks5://p:1080"},
      {"socks5h://user:pw@p:1080", "socks5h://user:pw@p:1080"},
      {"http://user:pw@p:1/", "http://user:pw@p:1/"},
      {"http://[::1]:3128", "http://[::1]:3128"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ftp://p:21", std::nullopt},
      {"socks4://p:1080", std::nullopt},
      {"http://", std::nullopt},
      {"http://:3128", std::nullopt},
      {"http://p:65535", "http://p:65535"},
      {"http://p", "http://p"},
      {"http://p:/", "http://p:/"},
      {"http://127.0.0.1:99999", std::nullopt},
      {"http://p:65536", std::nullopt},
      {"http://p:0", std::nullopt},
      {"http://p:abc", std::nullopt},
      {"http://p:1x", std::nullopt},
      {"http://p:+80", std::nullopt},
      {"p:-1", std::nullopt},
      {"http://user:pw@p:abc", std::nullopt},
      {"http://pro xy:3128", std::nullopt},
      {"pro xy:3128", std::nullopt},
      {"http://p\tq:1", std::nullopt},
      {"http://p<q>:1", std::nullopt},
      {"http://[::1]x:1", std::nullopt},
      {"http://[::1]:99999", std::nullopt},
      {"http://[not-v6]:1", std::nullopt},
      {"http://[::1:1", std::nullopt},
  };
  // Streaming the input value names the failing row, since the loop itself gives no position.
  for (const auto& row : rows) EXPECT_EQ(parse_proxy_value(row.value), row.expected) << row.value;
}

TEST(NoProxyRule, MatchesAddressesNetworksAndDomains) {
  // The list deliberately mixes spaces around commas, an IPv4 address and /8 network, an IPv6
  // address and prefix, bare and dot-led domains, and mixed case.
  const auto np = NoProxy::parse("127.0.0.1, 10.0.0.0/8 ,::1,fd00::/8, example.com,.internal.test,Mixed.Case");
  ASSERT_TRUE(np);
  struct Row {
    const char* host;
    bool matches;
  };
  const Row rows[] = {
      {"127.0.0.1", true},       {"127.0.0.2", false},        {"10.1.2.3", true},
      {"11.0.0.1", false},       {"[::1]", true},             {"[::2]", false},
      {"[fd12::1]", true},       {"example.com", true},       {"api.example.com", true},
      {"notexample.com", false}, {"example.com.evil", false}, {"internal.test", true},
      {"a.internal.test", true}, {"xinternal.test", false},   {"mixed.case", true},
      {"EXAMPLE.COM", true},
  };
  for (const auto& row : rows) EXPECT_EQ(np->matches(row.host), row.matches) << row.host;
  // An empty list yields no matcher at all rather than one that matches nothing.
  EXPECT_FALSE(NoProxy::parse(""));
  // A "*" entry exempts every host, even when it sits after other entries, as the next line
  // checks.
  EXPECT_TRUE(NoProxy::parse("*")->matches("anything.at.all"));
  EXPECT_TRUE(NoProxy::parse("a.test, *")->matches("127.0.0.1"));
}

TEST(ProxySettingsRule, ChoosesTheProxyPerSchemeAndHost) {
  using Vars = std::map<std::string, std::string>;
  struct Row {
    const char* name;
    Vars vars;
    const char* scheme;
    const char* host;
    std::optional<std::string> expected;
  };
  // The rows fix these precedence rules. Upper-case names beat lower-case ones, and a
  // scheme-specific variable beats ALL_PROXY. HTTP_PROXY is never used for https. A value that
  // parse_proxy_value rejects counts as unset, so lookup falls through to the next name. Any
  // REQUEST_METHOD, even an empty one, hides both http_proxy spellings but not ALL_PROXY or
  // HTTPS_PROXY. A set NO_PROXY, even an empty one, shadows no_proxy.
  const Row rows[] = {
      {"nothing set", {}, "http", "h", std::nullopt},
      {"nothing set, https", {}, "https", "h", std::nullopt},
      {"upper case wins", {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}}, "http", "h",
       "http://upper:1"},
      {"HTTP_PROXY is not for https", {{"HTTP_PROXY", "http://upper:1"}}, "https", "h", std::nullopt},
      {"lower case alone", {{"http_proxy", "lower:2"}}, "http", "h", "http://lower:2"},
      {"ALL_PROXY for http", {{"ALL_PROXY", "http://all:3"}, {"HTTPS_PROXY", "http://secure:4"}}, "http", "h",
       "http://all:3"},
      {"HTTPS_PROXY over ALL_PROXY", {{"ALL_PROXY", "http://all:3"}, {"HTTPS_PROXY", "http://secure:4"}}, "https",
       "h", "http://secure:4"},
      {"all_proxy for https", {{"all_proxy", "http://all:5"}}, "https", "h", "http://all:5"},
      {"an unusable upper-case value counts as unset",
       {{"HTTPS_PROXY", "ftp://x:1"}, {"https_proxy", "http://lower:6"}}, "https", "h", "http://lower:6"},
      {"an unusable port counts as unset", {{"HTTP_PROXY", "http://p:99999"}, {"http_proxy", "http://lower:7"}},
       "http", "h", "http://lower:7"},
      {"REQUEST_METHOD hides HTTP_PROXY", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://from-header:1"}},
       "http", "h", std::nullopt},
      {"an empty REQUEST_METHOD hides http_proxy", {{"REQUEST_METHOD", ""}, {"http_proxy", "http://lower:1"}},
       "http", "h", std::nullopt},
      {"ALL_PROXY still applies under CGI",
       {{"REQUEST_METHOD", "POST"}, {"HTTP_PROXY", "http://x:1"}, {"ALL_PROXY", "http://all:2"}}, "http", "h",
       "http://all:2"},
      {"HTTPS_PROXY still applies under CGI", {{"REQUEST_METHOD", "POST"}, {"HTTPS_PROXY", "http://secure:3"}},
       "https", "h", "http://secure:3"},
      {"NO_PROXY address", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "127.0.0.1,.local"}}, "http", "127.0.0.1",
       std::nullopt},
      {"NO_PROXY domain", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "127.0.0.1,.local"}}, "http", "box.local",
       std::nullopt},
      {"NO_PROXY elsewhere", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "127.0.0.1,.local"}}, "http",
       "example.org", "http://p:1"},
      {"no_proxy alone", {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "example.org"}}, "http", "example.org",
       std::nullopt},
      {"an empty NO_PROXY exempts nothing and hides no_proxy",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ""}, {"no_proxy", "example.org"}}, "http", "example.org",
       "http://p:1"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(settings(row.vars).proxy_for(row.scheme, row.host), row.expected) << row.name;
  }
}

// With neither variable set, the system roots are used. An empty SSL_CERT_FILE counts as unset,
// while given paths are kept verbatim and switch the system roots off.
TEST(TrustSettingsRule, ReadsFileAndFolder) {
  const FakeEnv none{{}};
  EXPECT_TRUE(TrustSettings::from_env(none).uses_system_roots());
  const FakeEnv empty{{{"SSL_CERT_FILE", ""}}};
  EXPECT_TRUE(TrustSettings::from_env(empty).uses_system_roots());
  const FakeEnv both{{{"SSL_CERT_FILE", "/a.pem"}, {"SSL_CERT_DIR", "/certs"}}};
  const auto t = TrustSettings::from_env(both);
  EXPECT_EQ(t.ca_file, "/a.pem");
  EXPECT_EQ(t.ca_dir, "/certs");
  EXPECT_FALSE(t.uses_system_roots());
}

// ---------------------------------------------------------------------------
// End to end

Task<HttpResult<std::string>> get_body(HttpClient client, std::string url) {
  // The client is taken by value, so the coroutine owns it across suspension.
  auto response = co_await client.send(HttpRequest("GET", std::move(url)));
  if (!response.ok()) co_return fail(response.error());
  // Any status other than 200 becomes a body error carrying the status text, for example "status
  // 404", so callers only ever see a body for a successful response.
  if (response.value().status() != 200) co_return fail(HttpError::body("status " + std::to_string(response.value().status())));
  co_return co_await response.value().bytes();
}

// The outer result of block_on is expected to succeed even when the request fails. The request's
// own outcome is the inner HttpResult returned here, which each caller checks itself.
HttpResult<std::string> get_now(const HttpClient& client, const std::string& url) {
  auto result = block_on(get_body(client, url));
  EXPECT_TRUE(result.ok());
  return std::move(result).value();
}

// The environment is read here, at build time, as TheEnvironmentIsReadWhenTheClientIsBuilt shows,
// so each test sets its variables before calling this.
HttpClient build_client() {
  auto client = HttpClient::build();
  EXPECT_TRUE(client.ok());
  return client.value();
}

// Echoing the request target lets each test confirm the path reached the origin unchanged, whether
// or not it went through the proxy.
void answer(const Request& r, Connection& c) { c.write(korvel::testing::response(200, "origin saw " + r.target)); }

// Each row's variables, "PROXY" standing for the local proxy's URL; an
// http request either goes through the proxy or straight to the origin.
TEST(HttpEnvironment, ProxyVariablesEndToEnd) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> vars;
    bool proxied;
  };
  // The last row shows that an unusable HTTP_PROXY makes the client go direct instead of failing
  // the request.
  const std::vector<Row> rows = {
      {"HTTP_PROXY", {{"HTTP_PROXY", "PROXY"}}, true},
      {"http_proxy", {{"http_proxy", "PROXY"}}, true},
      {"NO_PROXY", {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "localhost,127.0.0.1"}}, false},
      {"REQUEST_METHOD", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "PROXY"}, {"http_proxy", "PROXY"}}, false},
      {"ALL_PROXY under CGI", {{"REQUEST_METHOD", "POST"}, {"ALL_PROXY", "PROXY"}}, true},
      {"an unusable HTTP_PROXY", {{"HTTP_PROXY", "http://127.0.0.1:99999"}}, false},
  };
  // A fresh origin and proxy for each row keeps the request counts at zero at the start of every
  // row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer origin(answer);
    ForwardProxy proxy;
    // The ScopedEnv objects are held by pointer so each keeps its address while the vector grows,
    // and all of them go out of scope at the end of the row.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : row.vars) {
      // The literal "PROXY" is swapped for the local proxy's URL, which is only known once the
      // proxy is running.
      env.push_back(std::make_unique<ScopedEnv>(name, std::string(value) == "PROXY" ? proxy.url() : value));
    }
    const auto client = build_client();
    const auto body = get_now(client, origin.url("/via"));
    ASSERT_TRUE(body.ok()) << body.error().message() << " " << body.error().detail();
    EXPECT_EQ(body.value(), "origin saw /via");
    const auto lines = proxy.request_lines();
    if (row.proxied) {
      ASSERT_EQ(lines.size(), 1u);
      // A proxied plain-http request uses the absolute URL as its request target, so the proxy
      // logs the full origin URL rather than just the path.
      EXPECT_EQ(lines[0], "GET " + origin.url("/via"));
    } else {
      EXPECT_TRUE(lines.empty());
    }
    // The origin sees exactly one request either way, so proxying neither duplicates nor drops the
    // request.
    EXPECT_EQ(origin.requests(), 1u);
  }
}

TEST(HttpEnvironment, TheEnvironmentIsReadWhenTheClientIsBuilt) {
  TestServer origin(answer);
  ForwardProxy proxy;
  // This client is built before HTTP_PROXY is set, so it must keep going direct after the variable
  // appears.
  const auto direct = build_client();
  ScopedEnv env("HTTP_PROXY", proxy.url());
  ASSERT_TRUE(get_now(direct, origin.url("/direct")).ok());
  EXPECT_EQ(proxy.request_lines().size(), 0u);
  const auto proxied = build_client();
  ASSERT_TRUE(get_now(proxied, origin.url("/proxied")).ok());
  EXPECT_EQ(proxy.request_lines().size(), 1u);
}

// For https the proxy only sees a CONNECT to the origin's host and port, never the path, because
// the request itself travels inside the tunnel.
TEST(HttpEnvironment, HttpsGoesThroughAConnectTunnel) {
  const auto& pki = korvel::testing::test_pki();
  TestServer origin(answer, pki.server);
  ForwardProxy proxy;
  ScopedEnv https("HTTPS_PROXY", proxy.url());
  // Without this, the client would not trust the test CA, and the handshake through the tunnel
  // would fail.
  ScopedEnv ca("SSL_CERT_FILE", pki.ca_file);
  const auto client = build_client();
  const auto body = get_now(client, origin.url("/secure"));
  ASSERT_TRUE(body.ok()) << body.error().message() << " " << body.error().detail();
  EXPECT_EQ(body.value(), "origin saw /secure");
  const auto lines = proxy.request_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "CONNECT 127.0.0.1:" + std::to_string(origin.port()));
}

TEST(HttpEnvironment, TlsIsVerifiedAgainstSslCertFile) {
  const auto& pki = korvel::testing::test_pki();
  TestServer origin(answer, pki.server);
  ScopedEnv ca("SSL_CERT_FILE", pki.ca_file);
  const auto client = build_client();
  // Three requests over one client check that verification passes on a reused connection as well
  // as on the first one.
  for (int i = 0; i < 3; ++i) {
    const auto body = get_now(client, origin.url("/tls"));
    ASSERT_TRUE(body.ok()) << body.error().message() << " " << body.error().detail();
    EXPECT_EQ(body.value(), "origin saw /tls");
  }
  EXPECT_EQ(origin.connections(), 1u);  // TLS connections are kept alive too
}

TEST(HttpEnvironment, TlsIsVerifiedAgainstSslCertDir) {
  const auto& pki = korvel::testing::test_pki();
  TestServer origin(answer, pki.server);
  ScopedEnv dir("SSL_CERT_DIR", pki.ca_dir);
  const auto client = build_client();
  const auto body = get_now(client, origin.url("/tls-dir"));
  ASSERT_TRUE(body.ok()) << body.error().message() << " " << body.error().detail();
}

// No trust variables are set here, so the test CA is unknown and the handshake fails before any
// request reaches the origin.
TEST(HttpEnvironment, AnUnknownCaFailsTheHandshake) {
  const auto& pki = korvel::testing::test_pki();
  TestServer origin(answer, pki.server);
  const auto client = build_client();  // system roots only
  const std::string url = origin.url("/untrusted");
  const auto body = get_now(client, url);
  ASSERT_FALSE(body.ok());
  // The error message names the full URL that was requested.
  EXPECT_EQ(body.error().message(), "error sending request for url (" + url + ")");
  EXPECT_EQ(origin.requests(), 0u);
}

}  // namespace
}  // namespace korvel::http
