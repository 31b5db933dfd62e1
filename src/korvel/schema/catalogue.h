// The contract schema catalogue: the eleven published JSON Schema (draft-07)
// documents, each built from its root type by a generator of its own and
// printed as pretty JSON ending in one line feed.
//
// Nothing is cached: every call builds every document afresh. Pure functions
// of no input; any thread may call them at any time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/schema/generator.h"
#include "korvel/schema/schema.h"

namespace korvel::schema {

// The file-name suffix of every document.
inline constexpr std::string_view kSchemaSuffix = ".schema.json";

// Only the usage-event document carries an "$id".
inline constexpr std::string_view kUsageEventSchemaId =
    "https://docs.zelmarops.com/korvel/schemas/usage-event.v1.schema.json";

// File name -> document text, ascending by file name.
using SchemaCatalogue = std::map<std::string, std::string, std::less<>>;

// The root document of `root`: "$schema", the root type's schema generated
// in place with its bare name as "title", then the gathered "definitions";
// the reference-siblings rewrite applied throughout. Consumes `generator`.
Schema root_schema_document(ContractSchemaGenerator generator, const NamedType& root);

// The extra keywords of the published usage-event document: "$id", a closed
// root, non-empty identity strings, the fixed schema version, the timestamp
// format and the two minimums.
void apply_usage_event_patch(Schema& document);

// The document as text: the pretty layout followed by one line feed.
std::string render_schema_document(const Schema& document);

// All eleven documents, built anew.
SchemaCatalogue build_contract_schema_catalogue();

// The catalogue key of a requested name: the name itself when it already
// ends in ".schema.json" (case-sensitive), else the name with it appended.
std::string schema_catalogue_key(std::string_view name);

// The text of the document named `name` (with or without the suffix), or
// nullopt when there is none. Builds the whole catalogue either way.
std::optional<std::string> contract_schema_json(std::string_view name);

}  // namespace korvel::schema
