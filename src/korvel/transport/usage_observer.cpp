#include "korvel/transport/usage_observer.h"

#include <utility>

namespace korvel::transport {

namespace {

bool is_done_line(std::string_view line) noexcept {
  return line == "data: [DONE]\n" || line == "data: [DONE]\r\n" || line == "data:[DONE]\n" ||
         line == "data:[DONE]\r\n";
}

bool is_blank_line(std::string_view line) noexcept { return line == "\n" || line == "\r\n"; }

// A line that carries the SSE data field: "data:..." or the name alone.
bool is_data_line(std::string_view line) noexcept {
  return line.starts_with("data:") || line == "data\n" || line == "data\r\n";
}

}  // namespace

bool UsageObserver::take_lines() {
  while (auto line = splitter_.next_line()) {
    if (skip_next_line_) {
      skip_next_line_ = false;
      continue;
    }
    if (done_sentinel_) {
      if (!in_data_event_ && is_done_line(*line)) {
        done_ = true;
        splitter_.clear();
        return true;
      }
      if (is_blank_line(*line)) {
        in_data_event_ = false;
      } else if (is_data_line(*line)) {
        in_data_event_ = true;
      }
    }
    if (chunk_mentions_usage(*line) && scanner_(*line, snapshot_)) usage_recorded_ = true;
  }
  return false;
}

void UsageObserver::observe_absent_if_unset() noexcept {
  if (!snapshot_.cache_read_observation) {
    snapshot_.cache_read_observation = metering::origin_cache_read_observation(metering::OriginCacheReadStatus::absent);
  }
}

ObservedChunk UsageObserver::item(SharedBytes bytes, bool closing) const {
  ObservedChunk out;
  if (usage_recorded_) {
    out.latest_usage = snapshot_;
    if (closing) out.final_usage = snapshot_;
  }
  out.bytes = std::move(bytes);
  out.attempt = 1;
  out.cache_read_observation = snapshot_.cache_read_observation;
  out.is_final = closing;
  return out;
}

ObservedChunk UsageObserver::on_chunk(SharedBytes chunk) {
  bool done_here = false;
  if (!done_) {
    splitter_.append(chunk.view());
    done_here = take_lines();
    if (!done_ && splitter_.over_limit()) {
      // The over-long line is dropped from observation; the bytes still pass.
      splitter_.clear();
      skip_next_line_ = done_sentinel_;
      if (done_sentinel_) in_data_event_ = true;
    }
  }
  if (!chunk.empty()) observe_absent_if_unset();
  return item(std::move(chunk), done_here);
}

std::optional<ObservedChunk> UsageObserver::on_end() {
  if (done_) return std::nullopt;
  const std::string_view tail = splitter_.unterminated();
  if (!tail.empty() && tail.size() <= splitter_.max_unterminated() && !skip_next_line_ &&
      chunk_mentions_usage(tail) && scanner_(tail, snapshot_)) {
    usage_recorded_ = true;
  }
  observe_absent_if_unset();
  return item(SharedBytes(), true);
}

Task<std::optional<ByteStreamItem>> UsageObservingStream::next() {
  if (!body_) co_return std::nullopt;
  auto chunk = co_await body_->next();
  if (!chunk) {
    body_.reset();
    auto end = observer_.on_end();
    if (!end) co_return std::nullopt;
    co_return ByteStreamItem(std::move(*end));
  }
  if (!chunk->ok()) {
    body_.reset();
    co_return ByteStreamItem(fail(ProviderError::transport(chunk->error().message())));
  }
  co_return ByteStreamItem(observer_.on_chunk(SharedBytes(std::move(chunk->value()))));
}

ByteStream observe_usage(BodySource body, StreamFamily family) {
  return std::make_unique<UsageObservingStream>(std::move(body), UsageObserver(family));
}

}  // namespace korvel::transport
