/*
 * Builds GeminiBackend by handing FamilyBackend the endpoint and a file-local codec table. The
 * table wires Gemini's request encoder, buffered decoder and stream decoder under provider id
 * "gemini".
 */
#include "korvel/codecs/gemini_backend.h"

#include <utility>

#include "korvel/codecs/gemini.h"

namespace korvel::codecs {

namespace {

constexpr FamilyCodec kGeminiCodec{
    .provider_id = "gemini",
    .extension_key = kGeminiExtensionKey,
    .encode = &encode_gemini_request,
    .decode = &decode_gemini_response,
    .new_stream_decoder = &new_gemini_stream_decoder,
};

}  // namespace

GeminiBackend::GeminiBackend(std::shared_ptr<const transport::WireEndpoint> endpoint)
    : FamilyBackend(kGeminiCodec, std::move(endpoint)) {}

}  // namespace korvel::codecs
