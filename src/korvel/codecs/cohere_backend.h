// CohereBackend: the typed backend of the Cohere v2 chat family, the shared
// family call sequence (FamilyBackend, whose contract it keeps) over the
// Cohere codec: provider id "cohere", extensions["cohere"] dropped when
// include_native_response is false.
#pragma once

#include <memory>

#include "korvel/codecs/family_backend.h"
#include "korvel/transport/wire.h"

namespace korvel::codecs {

class CohereBackend final : public FamilyBackend {
 public:
  explicit CohereBackend(std::shared_ptr<const transport::WireEndpoint> endpoint);
};

}  // namespace korvel::codecs
