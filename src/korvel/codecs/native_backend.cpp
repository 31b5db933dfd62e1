/*
 * Binds the Anthropic and Ollama codecs to the shared family call sequence. Each backend
 * constructor hands FamilyBackend a constant table and the endpoint it was given. The table holds
 * the family's provider id, extension key, encoder, buffered decoder and stream-decoder factory.
 */
#include "korvel/codecs/native_backend.h"

#include <utility>

#include "korvel/codecs/anthropic.h"
#include "korvel/codecs/ollama.h"

namespace korvel::codecs {

using transport::ProviderResult;

namespace {

// constexpr, so each table is built at compile time and lives for the whole program.
constexpr FamilyCodec kAnthropicCodec{
    .provider_id = kAnthropicProviderId,
    .extension_key = kAnthropicExtensionKey,
    .encode = &encode_anthropic_request,
    .decode = &decode_anthropic_response,
    .new_stream_decoder = &new_anthropic_stream_decoder,
};

constexpr FamilyCodec kOllamaCodec{
    .provider_id = kOllamaProviderId,
    .extension_key = kOllamaExtensionKey,
    .encode = &encode_ollama_request,
    .decode = &decode_ollama_response,
    .new_stream_decoder = &new_ollama_stream_decoder,
};

}  // namespace

AnthropicBackend::AnthropicBackend(std::shared_ptr<const transport::WireEndpoint> endpoint)
    : FamilyBackend(kAnthropicCodec, std::move(endpoint)) {}

// The endpoint's shared ownership is moved into the base rather than adding a reference.
OllamaBackend::OllamaBackend(std::shared_ptr<const transport::WireEndpoint> endpoint)
    : FamilyBackend(kOllamaCodec, std::move(endpoint)) {}

}  // namespace korvel::codecs
