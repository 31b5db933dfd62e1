/*
 * Exercises the transport's header rules and the default behaviour of the typed backend interface.
 * strip_transport_owned_headers drops, in any case, the seven names the transport sets itself plus
 * the hop-by-hop framing names, and lowercases what remains. merge_wire_headers applies that
 * filter to per-call headers and also skips chatgpt-account-id there; each surviving per-call name
 * then replaces every configured entry of that name. build_transport_request and a MinimalBackend
 * overriding only the required virtuals show what the request builder and the default completions
 * produce. vector_stream and SharedBytes are covered last.
 */
#include "korvel/transport/provider_interfaces.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "korvel/transport/headers.h"

namespace korvel::transport {
namespace {

using Entries = std::vector<http::HeaderMap::Entry>;

// Appends in order, so a duplicate name becomes a second entry rather than replacing the first.
http::HeaderMap map_of(const Entries& entries) {
  http::HeaderMap m;
  for (const auto& [n, v] : entries) m.append(n, v);
  return m;
}

// The configured step id is removed and the per-call one is appended after the remaining
// configured entries, which is why it comes out last. The per-call chatgpt-account-id is skipped,
// so the configured one survives.
TEST(MergeWireHeaders, PerCallPairsReplaceAndOwnedNamesAreSkipped) {
  const auto configured = map_of({{"x-korvel-step-id", "configured"}, {"chatgpt-account-id", "acct"}});
  const auto wire = map_of({{"Authorization", "Bearer caller"},
                            {"X-Api-Key", "k"},
                            {"chatgpt-account-id", "other"},
                            {"x-korvel-step-id", "per-call"}});
  EXPECT_EQ(merge_wire_headers(configured, wire).entries(),
            (Entries{{"chatgpt-account-id", "acct"}, {"x-korvel-step-id", "per-call"}}));
}

// Configured entries with no per-call counterpart stay as they are. One per-call X-Multi replaces
// both configured x-multi entries and is lowercased. Of two per-call entries with the same name,
// only the last one survives.
TEST(MergeWireHeaders, Table) {
  struct Case {
    Entries configured, wire, merged;
  };
  const Case cases[] = {
      {{{"a", "1"}, {"b", "2"}}, {}, {{"a", "1"}, {"b", "2"}}},
      {{}, {}, {}},
      {{{"x-multi", "1"}, {"x-multi", "2"}}, {{"X-Multi", "3"}}, {{"x-multi", "3"}}},
      {{}, {{"x-a", "1"}, {"x-a", "2"}}, {{"x-a", "2"}}},
      {{},
       {{"HOST", "h"},
        {"content-type", "t"},
        {"X-Goog-Api-Key", "g"},
        {"accept-encoding", "gzip"},
        {"Anthropic-Version", "v"},
        {"x-ok", "1"}},
       {{"x-ok", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_wire_headers(map_of(c.configured), map_of(c.wire)).entries(), c.merged);
}

// chatgpt-account-id survives stripping even though merge skips it on the per-call side.
TEST(StripTransportOwnedHeaders, RemovesTheSevenNamesInAnyCase) {
  const auto stripped = strip_transport_owned_headers(map_of({{"Authorization", "a"},
                                                              {"Host", "h"},
                                                              {"Content-Type", "c"},
                                                              {"ACCEPT-ENCODING", "e"},
                                                              {"x-api-key", "k"},
                                                              {"X-Goog-Api-Key", "g"},
                                                              {"anthropic-version", "v"},
                                                              {"chatgpt-account-id", "acct"},
                                                              {"X-Team", "t"}}));
  EXPECT_EQ(stripped.entries(), (Entries{{"chatgpt-account-id", "acct"}, {"x-team", "t"}}));
  EXPECT_TRUE(strip_transport_owned_headers({}).empty());
}

// The names match whole and in any case, and the same eight names are removed from both functions.
TEST(FramingHeaders, DroppedFromBothMapsInAnyCase) {
  const std::vector<std::string> names = {"Content-Length", "TRANSFER-ENCODING", "connection", "Keep-Alive",
                                          "proxy-connection", "TE",                "Trailer",    "UpGrade"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(strip_transport_owned_headers(map_of({{name, "3"}, {"x-team", "t"}})).entries(),
              (Entries{{"x-team", "t"}}));
    EXPECT_EQ(merge_wire_headers(map_of({{"x-team", "t"}}), map_of({{name, "3"}, {"x-step", "1"}})).entries(),
              (Entries{{"x-team", "t"}, {"x-step", "1"}}));
  }
  // Names that only begin like one of them stay.
  EXPECT_EQ(merge_wire_headers({}, map_of({{"content-length-hint", "1"}, {"tea", "2"}})).entries(),
            (Entries{{"content-length-hint", "1"}, {"tea", "2"}}));
}

// Metadata fields the request leaves unset, such as virtual_key_id, stay unset, and no attempt
// sink is attached.
TEST(BuildTransportRequest, CopiesModelAndFiveMetadataTexts) {
  contract::ChatRequestV1 request;
  request.model = "gpt-x";
  request.metadata.session_id = "s";
  request.metadata.route = "r";
  request.metadata.idempotency_key = "idem";
  request.metadata.trace_context = "trace";
  auto t = build_transport_request(request, json::Value(json::Object{{"k", json::Value(true)}}),
                                   map_of({{"x-korvel-step-id", "7"}}));
  EXPECT_EQ(t.model, "gpt-x");
  EXPECT_EQ(t.session_id, "s");
  EXPECT_EQ(t.route, "r");
  EXPECT_FALSE(t.virtual_key_id || t.subject_id || t.group_id);
  EXPECT_EQ(t.body, json::Value(json::Object{{"k", json::Value(true)}}));
  EXPECT_EQ(t.wire_headers.entries(), (Entries{{"x-korvel-step-id", "7"}}));
  EXPECT_FALSE(t.attempt_sink.has_value());

  // An empty request, a null body and no headers leave every optional field absent.
  const auto bare = build_transport_request(contract::ChatRequestV1{}, json::Value(), {});
  EXPECT_FALSE(bare.session_id || bare.virtual_key_id || bare.subject_id || bare.group_id || bare.route);
}

// Overrides only the required members. complete() echoes the model, so a test can tell whether the
// request it received was intact.
class MinimalBackend final : public TypedBackend {
 public:
  std::string_view provider_id() const override { return "minimal"; }
  // Answers with the request's model.
  Task<ProviderResult<contract::ChatResponseV1>> complete(contract::ChatRequestV1 request,
                                                          http::HeaderMap) const override {
    contract::ChatResponseV1 response;
    response.model = std::move(request.model);
    co_return response;
  }
  Task<ProviderResult<EventStream>> stream(contract::ChatRequestV1, http::HeaderMap) const override {
    co_return EventStream(vector_stream<EventStreamItem>({}));
  }
  Task<ProviderResult<contract::ChatResponseV1>> complete_with_attempt_sink(contract::ChatRequestV1, http::HeaderMap,
                                                                            AttemptSink) const override {
    co_return contract::ChatResponseV1{};
  }
  Task<ProviderResult<EventStream>> stream_with_attempt_sink(contract::ChatRequestV1, http::HeaderMap,
                                                             AttemptSink) const override {
    co_return EventStream(vector_stream<EventStreamItem>({}));
  }
};

// The outer ok() is block_on's result and the inner one is the provider's. With the default
// behaviour the response equals a plain complete() of the same request, and no raw body is kept.
TEST(TypedBackend, CompletionKeepingTheBodyIsCompleteByDefault) {
  auto backend = std::make_shared<MinimalBackend>();
  auto result = rt::block_on(backend->complete_keeping_body(contract::ChatRequestV1{}, {}));
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result->ok());
  EXPECT_EQ(result->value().response, contract::ChatResponseV1{});
  EXPECT_FALSE(result->value().body.root());
  EXPECT_FALSE(result->value().native().body);
}

// The request is destroyed after the task is created but before it runs, yet its model still comes
// back, so the task does not read the caller's request after creation.
TEST(TypedBackend, CompletionKeepingTheBodyLetsTheRequestGoBeforeItRuns) {
  auto backend = std::make_shared<MinimalBackend>();
  auto request = std::make_unique<contract::ChatRequestV1>();
  request->model = std::string(64, 'm');  // on the heap, where a reader of a freed request would show
  auto task = backend->complete_keeping_body(*request, {});
  request.reset();
  auto result = rt::block_on(std::move(task));
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result->ok());
  EXPECT_EQ(result->value().response.model, std::string(64, 'm'));
}

// Without an override, a qualified completion fails as invalid_request with this fixed message.
TEST(TypedBackend, QualifiedCompletionIsRefusedByDefault) {
  auto backend = std::make_shared<MinimalBackend>();
  auto result = rt::block_on(backend->complete_qualified(contract::ChatRequestV1{}, {}));
  ASSERT_TRUE(result.ok());
  ASSERT_FALSE(result->ok());
  const auto v1 = to_provider_error_v1(result->error());
  EXPECT_EQ(v1.code, "invalid_request");
  EXPECT_EQ(v1.message, "invalid request: qualified buffered usage is unsupported by this typed provider");
}

// The size hint is exact before and after draining, and next() keeps returning nullopt after the
// end.
TEST(VectorStream, YieldsItemsThenEndsForGood) {
  auto s = vector_stream<int>({1, 2});
  EXPECT_EQ(s->size_hint(), (SizeHint{2, 2}));
  auto drained = rt::block_on([](Stream<int>& s) -> Task<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> out;
    for (int i = 0; i < 4; ++i) out.push_back(co_await s.next());
    co_return out;
  }(*s));
  ASSERT_TRUE(drained.ok());
  EXPECT_EQ(*drained, (std::vector<std::optional<int>>{1, 2, std::nullopt, std::nullopt}));
  EXPECT_EQ(s->size_hint(), (SizeHint{0, 0}));
}

// A copy points at the same data, not a duplicate, and a default-constructed value is empty.
TEST(SharedBytes, CopiesShareOneBuffer) {
  SharedBytes a(std::string("chunk"));
  SharedBytes b = a;
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(b.view(), "chunk");
  EXPECT_TRUE(SharedBytes().empty());
}

}  // namespace
}  // namespace korvel::transport
