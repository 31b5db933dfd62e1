// The HTTP/1.1 client of the provider transports, on libcurl's multi socket
// interface driven by the runtime.
//
// One HttpClient per provider handle, with its own keep-alive connection
// pool: one libcurl multi handle per runtime worker that sends through the
// client, each serialised on its worker, so a request is driven on the
// worker of the task that sends it, unless that worker's pool has no idle
// connection while another's has one: the request then goes where the idle
// connection is, so a burst no larger than the last opens none, whichever
// workers its calls land on. Sequential calls reuse one connection (tasks
// started one after another run on the same worker). Connections in
// use are not limited, and steady concurrency keeps its connections; a
// burst's are given back about a second after it ends, so that no more than
// kMaxIdleConnections, shared out over the workers (one each at the least),
// stay open idle. A client is a cheap shared handle; requests in flight keep
// it alive. Building a client reads the environment (proxies, trust store)
// but starts nothing: the runtime is created by the first send. The multi
// handles and connections belong to one process: in a child made by fork()
// the first send opens new ones; the parent's multi handles are left
// untouched, and the child's copies of their connection sockets are closed
// as it starts (fork.h).
//
// Behaviour fixed here: HTTP/1.1 only; connect timeout 10 s (TCP and TLS);
// no overall timeout; "accept: */*" and no user agent or accept-encoding sent;
// response bodies are never decoded; TLS 1.2 or 1.3 verified against the
// system roots (or SSL_CERT_FILE / SSL_CERT_DIR); proxies from HTTP_PROXY,
// HTTPS_PROXY, ALL_PROXY and NO_PROXY (see proxy_env.h); at most 10 redirects,
// followed only within the same scheme, host and port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/base/result.h"
#include "korvel/runtime/runtime.h"

namespace korvel::http {

using rt::Task;

// ---------------------------------------------------------------------------
// Headers

// An ordered list of header fields; a name may appear several times. Names
// compare case-insensitively (ASCII). Response header names are lower-case.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Adds a field after the others.
  void append(std::string name, std::string value);
  // Replaces every field of that name with this one.
  void insert(std::string name, std::string value);
  // Room for `n` fields, so that adding them does not move the others.
  void reserve(std::size_t n) { entries_.reserve(n); }
  // Removes every field of that name; returns how many were removed.
  std::size_t erase(std::string_view name);

  bool contains(std::string_view name) const;
  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// ---------------------------------------------------------------------------
// Errors

// The client's fixed error texts. Each may be followed by " for url (" + the
// URL + ")" when the error carries the URL.
namespace messages {
inline constexpr std::string_view kBuilder = "builder error";
inline constexpr std::string_view kRequest = "error sending request";
inline constexpr std::string_view kRedirect = "error following redirect";
inline constexpr std::string_view kBody = "request or response body error";
inline constexpr std::string_view kDecode = "error decoding response body";
inline constexpr std::string_view kCancelled = "request cancelled";
// Added to the text of an error whose request found no file descriptor left.
inline constexpr std::string_view kNoDescriptor = "no file descriptor was left";
}  // namespace messages

enum class ErrorKind : std::uint8_t {
  builder,   // the request cannot be built: bad URL, scheme, method or header
  request,   // connection, name resolution, TLS, proxy or protocol failure
  redirect,  // more than 10 redirects
  body,      // reading (or sending) a body failed after the exchange began
  decode,    // a body could not be decoded (made by callers that parse it)
  cancelled, // the awaiting task was cancelled; never shown to a user
};

class HttpError {
 public:
  static HttpError builder(std::optional<std::string> url = std::nullopt, std::string detail = {});
  static HttpError request(std::string url, std::string detail = {});
  // A request error for want of a file descriptor (EMFILE or ENFILE) before
  // the answer began: for the connection's socket, for the resolver to
  // start, or for a file TLS setup or the handshake opens. The process's or
  // the system's limit, not the peer, failed it.
  static HttpError out_of_descriptors(std::string url, std::string detail = {});
  static HttpError redirect(std::string url);
  static HttpError body(std::string detail = {});
  static HttpError decode();
  static HttpError cancelled();

  ErrorKind kind() const noexcept { return kind_; }
  // The URL the error is about, with its userinfo (user and password)
  // removed: no text built from an error shows a credential.
  const std::optional<std::string>& url() const noexcept { return url_; }
  // libcurl's or the validator's own words, for logs; not part of message().
  const std::string& detail() const noexcept { return detail_; }
  // Made by out_of_descriptors (its kind is request).
  bool is_out_of_descriptors() const noexcept { return out_of_descriptors_; }
  // The display text: the kind's fixed text, then " for url (URL)" when the
  // error carries a URL, then ": " and kNoDescriptor when it is one of
  // out_of_descriptors.
  std::string message() const;

  friend bool operator==(const HttpError&, const HttpError&) = default;

 private:
  HttpError(ErrorKind kind, std::optional<std::string> url, std::string detail)
      : kind_(kind), url_(std::move(url)), detail_(std::move(detail)) {}

  ErrorKind kind_;
  bool out_of_descriptors_ = false;
  std::optional<std::string> url_;
  std::string detail_;
};

template <class T>
using HttpResult = Result<T, HttpError>;

// ---------------------------------------------------------------------------
// Requests

// A request under construction. Invalid input is not rejected here: the
// first fault is kept and send() fails with it as a builder error.
class HttpRequest {
 public:
  HttpRequest(std::string method, std::string url);

  // Adds one header field (after any of the same name).
  HttpRequest& header(std::string_view name, std::string_view value);
  // For each name in `map`, removes the request's fields of that name and
  // adds the map's values for it.
  HttpRequest& headers(const HeaderMap& map);
  // Sets the body bytes, sent as they are, with no content type of its own.
  HttpRequest& body(std::string bytes);
  // Sets a JSON body; adds "content-type: application/json" unless the
  // request already has a content type.
  HttpRequest& json(std::string json_text);
  // Adds "authorization: Bearer <token>".
  HttpRequest& bearer_auth(std::string_view token);

  const std::string& method() const noexcept { return method_; }
  const std::string& url() const noexcept { return url_; }
  const HeaderMap& header_map() const noexcept { return headers_; }
  const std::optional<std::string>& body_bytes() const noexcept { return body_; }

 private:
  friend class HttpClient;

  std::string method_;
  std::string url_;
  HeaderMap headers_;
  std::optional<std::string> body_;
  std::optional<std::string> fault_;  // the first invalid header, for the error detail
};

// ---------------------------------------------------------------------------
// Responses

namespace detail {
struct BodyState;
class BodyConsumer;  // the owning end of a response body
}  // namespace detail

// The body of a response as a stream of chunks, in order, each exactly as
// received. Reading is back-pressured: while the consumer does not read, at
// most about ClientOptions::stream_buffer_bytes are buffered and the transfer
// is paused. Dropping the stream before its end aborts the transfer (the
// connection is closed, not reused). Move-only; one task reads at a time.
class BodyStream {
 public:
  BodyStream();
  explicit BodyStream(std::unique_ptr<detail::BodyConsumer> consumer);
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  // The next chunk; nullopt at the end of the body (on every later call
  // too); a body error when the transfer failed; a cancelled error when the
  // task is cancelled while waiting (no chunk is lost then).
  Task<HttpResult<std::optional<std::string>>> next();

 private:
  std::unique_ptr<detail::BodyConsumer> consumer_;
};

class HttpResponse {
 public:
  HttpResponse(std::uint16_t status, HeaderMap headers, std::string url,
               std::unique_ptr<detail::BodyConsumer> body);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const noexcept { return status_; }
  const HeaderMap& headers() const noexcept { return headers_; }
  // The URL that answered (after followed redirects).
  const std::string& url() const noexcept { return url_; }

  // The whole body (once: the body is consumed). Reading lifts the
  // back-pressure limit.
  Task<HttpResult<std::string>> bytes();
  // The whole body as UTF-8, each invalid sequence replaced by U+FFFD.
  Task<HttpResult<std::string>> text();
  // Hands the body over as a stream; the response keeps status and headers.
  BodyStream into_stream();

 private:
  std::uint16_t status_;
  HeaderMap headers_;
  std::string url_;
  std::unique_ptr<detail::BodyConsumer> body_;
};

// ---------------------------------------------------------------------------
// The client

// The idle keep-alive connections a client keeps open for reuse.
inline constexpr std::size_t kMaxIdleConnections = 128;

struct ClientOptions {
  // Covers the TCP connect and the TLS handshake (and a proxy's).
  std::chrono::milliseconds connect_timeout{10'000};
  // Back-pressure limit of a response body that is not being read.
  std::size_t stream_buffer_bytes = 256 * 1024;
};

namespace detail {
struct ClientImpl;
}

class HttpClient {
 public:
  // Builds a client on the calling thread; reads HTTP_PROXY, HTTPS_PROXY,
  // ALL_PROXY, NO_PROXY (and their lower-case forms), REQUEST_METHOD,
  // SSL_CERT_FILE and SSL_CERT_DIR now. Does not create the runtime.
  static HttpResult<HttpClient> build(const ClientOptions& options = {});

  // Sends `request` and resolves once the answer's status and headers are
  // in; the body then arrives through the response. Redirects within the same
  // origin are followed (at most 10) as soon as their headers are in: a
  // redirect's body is dropped, and its connection too unless the body had
  // already arrived. A redirect to another origin is returned as the
  // response. An answer that is not HTTP/1.x is a request error. Cancelling the awaiting task abandons the
  // exchange at once. Must be awaited from a task started with rt::spawn.
  Task<HttpResult<HttpResponse>> send(HttpRequest request) const;

  // Transfers currently attached to this client's multi handle (for tests).
  std::size_t active_transfers() const noexcept;

  // Connections this client opened so far (for tests and benchmarks).
  std::size_t connections_opened() const noexcept;

 private:
  explicit HttpClient(std::shared_ptr<detail::ClientImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::ClientImpl> impl_;
};

}  // namespace korvel::http
