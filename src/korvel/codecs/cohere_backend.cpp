/*
 * Binds the Cohere encoder, buffered decoder, stream decoder and the "cohere" provider id into a
 * FamilyCodec, and builds the Cohere backend as the shared family sequence over it.
 */
#include "korvel/codecs/cohere_backend.h"

#include <utility>

#include "korvel/codecs/cohere.h"

namespace korvel::codecs {

namespace {

constexpr FamilyCodec kCohereCodec{
    .provider_id = "cohere",
    .extension_key = kCohereExtensionKey,
    .encode = &encode_cohere_request,
    .decode = &decode_cohere_response,
    .new_stream_decoder = &new_cohere_stream_decoder,
};

}  // namespace

CohereBackend::CohereBackend(std::shared_ptr<const transport::WireEndpoint> endpoint)
    : FamilyBackend(kCohereCodec, std::move(endpoint)) {}

}  // namespace korvel::codecs
