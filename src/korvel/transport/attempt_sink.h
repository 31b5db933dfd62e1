// AttemptSink: the handle through which a caller sees every physical HTTP
// attempt of its provider calls. Defined apart from the attempt observation
// (attempt.h) so that requests can carry it without that machinery.
#pragma once

#include <memory>

namespace korvel::transport {

struct AttemptCallContext;  // attempt.h
struct AttemptScope;        // attempt.h

// Two shared handles, both required: the call's context (shared by every
// attempt under the sink) and the scope of the current attempt. Copies share
// both; nothing in this system creates one (embedders do).
struct AttemptSink {
  std::shared_ptr<AttemptCallContext> context;
  std::shared_ptr<AttemptScope> scope;
};

}  // namespace korvel::transport
