// The named contract types of the published schema documents, each with the
// operation that builds its own schema. Type paths follow the contract's
// module layout (korvel_core::chat, ::event, ::stats, ::cache_read,
// ::policy); definitions are named by the bare type name.
//
// The schemas depend on no input and hold no state: every call builds them
// afresh through the document's generator.
#pragma once

#include "korvel/schema/generator.h"

namespace korvel::schema::types {

// Chat request.
extern const NamedType kChatRequestV1;
extern const NamedType kChatMessageV1;
extern const NamedType kMessageContent;
extern const NamedType kContentPart;
extern const NamedType kToolDefinitionV1;
extern const NamedType kToolChoiceV1;
extern const NamedType kToolChoiceMode;
extern const NamedType kToolCallV1;
extern const NamedType kThinkingV1;
extern const NamedType kRequestMetadataV1;

// Chat response, stream event, provider error.
extern const NamedType kChatResponseV1;
extern const NamedType kAssistantOutputV1;
extern const NamedType kFinishReasonV1;
extern const NamedType kChatStreamEventV1;
extern const NamedType kProviderErrorV1;

// Usage block and descriptors.
extern const NamedType kUsageV2;
extern const NamedType kUsageCompleteness;
extern const NamedType kUsageBasis;
extern const NamedType kLatencySource;
extern const NamedType kProviderDescriptorV1;
extern const NamedType kEndpointFamilyV1;
extern const NamedType kProviderCapabilitiesV1;
extern const NamedType kModelDescriptorV1;

// Usage event and statistics.
extern const NamedType kUsageEvent;
extern const NamedType kBackend;
extern const NamedType kLatencySummary;
extern const NamedType kUsageAggregateV1;
extern const NamedType kRunUsageNodeV1;
extern const NamedType kRunCostTreeV1;

// Cache-read observation.
extern const NamedType kCacheReadObservation;
extern const NamedType kCacheReadStatus;
extern const NamedType kCacheReadSource;
extern const NamedType kCacheReadCoverage;

// Policy document model (exists only as schema).
extern const NamedType kPolicyDocumentV1;
extern const NamedType kRule;
extern const NamedType kSelector;
extern const NamedType kEvaluatorSpec;
extern const NamedType kMetric;
extern const NamedType kEffect;
extern const NamedType kDisposition;
extern const NamedType kDecision;

}  // namespace korvel::schema::types
