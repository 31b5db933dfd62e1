// GeminiBackend: the typed backend of the Gemini generateContent family, the
// shared family call sequence (FamilyBackend, whose contract it keeps) over
// the Gemini codec: provider id "gemini", extensions["gemini"] dropped when
// include_native_response is false; the decoded reasoning under "reasoning"
// always stays.
#pragma once

#include <memory>

#include "korvel/codecs/family_backend.h"
#include "korvel/transport/wire.h"

namespace korvel::codecs {

class GeminiBackend final : public FamilyBackend {
 public:
  explicit GeminiBackend(std::shared_ptr<const transport::WireEndpoint> endpoint);
};

}  // namespace korvel::codecs
