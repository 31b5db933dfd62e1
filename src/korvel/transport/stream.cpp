#include "korvel/transport/stream.h"

namespace korvel::transport {

namespace {

class HttpBodySource final : public Stream<BodyChunk> {
 public:
  explicit HttpBodySource(http::BodyStream body) : body_(std::move(body)) {}

  Task<std::optional<BodyChunk>> next() override {
    if (ended_) co_return std::nullopt;
    auto chunk = co_await body_.next();
    if (!chunk.ok()) {
      ended_ = true;
      co_return BodyChunk(fail(std::move(chunk).error()));
    }
    if (!chunk.value()) {
      ended_ = true;
      co_return std::nullopt;
    }
    co_return BodyChunk(std::move(*chunk.value()));
  }

  SizeHint size_hint() const override { return ended_ ? SizeHint{0, 0} : SizeHint{}; }

 private:
  http::BodyStream body_;
  bool ended_ = false;
};

}  // namespace

BodySource body_source(http::BodyStream body) { return std::make_unique<HttpBodySource>(std::move(body)); }

}  // namespace korvel::transport
