"""chat_contract_schema_json: the eleven published JSON Schema documents.

The documents are compared byte for byte with the golden files in
tests/fixtures/schema/, checked against the draft-07 metaschema, and used to
validate what the system itself writes: usage-sink lines, meter events,
usage snapshots, and the contract writers' pinned outputs.
"""

import difflib
import json
import re

import jsonschema
import pytest

import korvel_gateway
from conftest import FIXTURES
from korvel_gateway import Gateway, chat_contract_schema_json

GOLDEN = FIXTURES / "schema"
WRITTEN = GOLDEN / "written"

DOCUMENTS = [
    "chat-request.v1",
    "chat-response.v1",
    "chat-stream-event.v1",
    "policy-decision.v1",
    "policy-document.v1",
    "provider-descriptor.v1",
    "provider-error.v1",
    "run-cost-tree.v1",
    "usage-aggregate.v1",
    "usage-event.v1",
    "usage.v2",
]

TITLES = {
    "policy-document.v1": "PolicyDocumentV1",
    "policy-decision.v1": "Decision",
    "usage-event.v1": "UsageEvent",
    "chat-request.v1": "ChatRequestV1",
    "chat-response.v1": "ChatResponseV1",
    "chat-stream-event.v1": "ChatStreamEventV1",
    "usage-aggregate.v1": "UsageAggregateV1",
    "run-cost-tree.v1": "RunCostTreeV1",
    "provider-descriptor.v1": "ProviderDescriptorV1",
    "provider-error.v1": "ProviderErrorV1",
    "usage.v2": "UsageV2",
}


def document(name):
    return json.loads(chat_contract_schema_json(name))


def ordered(text):
    """The JSON text with every object as a list of (key, value) pairs, so that
    comparisons see the order of the keys too."""
    return json.loads(text, object_pairs_hook=lambda pairs: ("object", pairs))


def ordered_value(value):
    return ordered(json.dumps(value, ensure_ascii=False))


def member(tree, *path):
    for key in path:
        assert tree[0] == "object", path
        matches = [value for k, value in tree[1] if k == key]
        assert len(matches) == 1, (path, key)
        tree = matches[0]
    return tree


def validator(name):
    return jsonschema.Draft7Validator(document(name))


def assert_valid(name, instance):
    errors = sorted(validator(name).iter_errors(instance), key=str)
    assert not errors, "\n".join(f"{list(e.absolute_path)}: {e.message}" for e in errors)


def assert_invalid(name, instance):
    assert not validator(name).is_valid(instance), instance


# --- look-up ---------------------------------------------------------------


class TestLookup:
    def test_registration(self):
        fn = chat_contract_schema_json
        assert fn.__self__ is korvel_gateway
        assert fn.__module__ == "korvel_gateway"
        assert fn.__text_signature__ == "(name)"
        assert fn.__doc__ == "Return one checked chat-contract JSON Schema document."
        names = korvel_gateway.__all__
        assert names.index("chat_contract_schema_json") == names.index("provider_models_json") + 1
        assert names[-1] == "Gateway"

    @pytest.mark.parametrize("name", DOCUMENTS)
    def test_every_name_with_and_without_suffix(self, name):
        text = chat_contract_schema_json(name)
        assert isinstance(text, str)
        assert chat_contract_schema_json(name + ".schema.json") == text
        assert chat_contract_schema_json(name=name) == text
        assert chat_contract_schema_json(name) == text  # rebuilt, byte-identical

    @pytest.mark.parametrize("name", DOCUMENTS)
    def test_framing_and_title(self, name):
        text = chat_contract_schema_json(name)
        assert text.startswith("{\n")
        assert text.endswith("\n}\n") and not text.endswith("\n\n")
        lines = text.split("\n")
        assert lines[1] == '  "$schema": "http://json-schema.org/draft-07/schema#",'
        if name == "usage-event.v1":
            assert re.fullmatch(r'  "\$id": "https://[^/"]+/korvel/schemas/usage-event\.v1\.schema\.json",', lines[2])
            assert lines[3] == f'  "title": "{TITLES[name]}",'
        else:
            assert '"$id"' not in text
            assert lines[2] == f'  "title": "{TITLES[name]}",'
        assert ("definitions" in document(name)) == (name != "provider-error.v1")

    @pytest.mark.parametrize(
        "name",
        [
            "USAGE.V2",
            "Usage.v2",
            "usage.v2.SCHEMA.JSON",
            "usage.v2.Schema.json",
            "usage.v2.json",
            "",
            ".schema.json",
            "usage.v2.schema.json.schema.json",
            " usage.v2",
            "usage.v2 ",
            "schema.json",
            "usage-event.v1.schéma.json",
            "usage.v3",
            "usage.v2\0",
            "a\0b",
        ],
    )
    def test_unknown_names_raise_key_error_with_the_name_as_passed(self, name):
        with pytest.raises(KeyError) as caught:
            chat_contract_schema_json(name)
        assert caught.value.args == ("unknown chat contract schema: " + name,)

    def test_str_subclass_is_accepted(self):
        class Name(str):
            pass

        assert chat_contract_schema_json(Name("usage.v2")) == chat_contract_schema_json("usage.v2")

    @pytest.mark.parametrize(
        "args, kwargs, exc, message, note",
        [
            ((), {}, TypeError, "chat_contract_schema_json() missing 1 required positional argument: 'name'", None),
            (("a", "b"), {}, TypeError,
             "chat_contract_schema_json() takes 1 positional arguments but 2 were given", None),
            (("a",), {"name": "b"}, TypeError,
             "chat_contract_schema_json() got multiple values for argument 'name'", None),
            ((), {"nam": "usage.v2"}, TypeError,
             "chat_contract_schema_json() got an unexpected keyword argument 'nam'", None),
            ((None,), {}, TypeError, "'None' is not an instance of 'str'", "while processing 'name'"),
            ((b"usage.v2",), {}, TypeError, "'bytes' object is not an instance of 'str'", "while processing 'name'"),
            ((2,), {}, TypeError, "'int' object is not an instance of 'str'", "while processing 'name'"),
        ],
    )
    def test_argument_errors(self, args, kwargs, exc, message, note):
        with pytest.raises(exc) as caught:
            chat_contract_schema_json(*args, **kwargs)
        assert str(caught.value) == message
        assert getattr(caught.value, "__notes__", [None])[-1] == note


# --- the documents, byte for byte ----------------------------------------------


class TestGolden:
    @pytest.mark.parametrize("name", DOCUMENTS)
    def test_document_matches_the_golden_file(self, name):
        path = GOLDEN / f"{name}.schema.json"
        expected = path.read_bytes().decode("utf-8")
        got = chat_contract_schema_json(name)
        if got != expected:
            diff = "".join(difflib.unified_diff(expected.splitlines(True), got.splitlines(True),
                                                str(path), "chat_contract_schema_json()"))
            pytest.fail("document differs from its golden file:\n" + diff)

    @pytest.mark.parametrize("name", DOCUMENTS)
    def test_layout_is_two_space_pretty_json(self, name):
        # An independent printer of the same layout: key order as given, two
        # spaces, ": ", raw UTF-8, floats with ".0".
        text = chat_contract_schema_json(name)
        assert json.dumps(json.loads(text), indent=2, ensure_ascii=False) + "\n" == text
        assert "\\u" not in text  # no control characters in any description; non-ASCII stays raw
        assert "—" in chat_contract_schema_json("usage.v2") and "…" in chat_contract_schema_json("chat-request.v1")


KEYWORD_ORDER = [
    "$schema", "$id", "title", "description", "default", "deprecated", "readOnly", "writeOnly", "examples",
    "type", "format", "enum", "const", "allOf", "anyOf", "oneOf", "not", "if", "then", "else", "multipleOf",
    "maximum", "exclusiveMaximum", "minimum", "exclusiveMinimum", "maxLength", "minLength", "pattern", "items",
    "additionalItems", "maxItems", "minItems", "uniqueItems", "contains", "maxProperties", "minProperties",
    "required", "properties", "patternProperties", "additionalProperties", "propertyNames", "$ref",
]
SCHEMA_LISTS = {"allOf", "anyOf", "oneOf"}
SCHEMA_MAPS = {"properties", "patternProperties", "definitions"}
SCHEMA_ONES = {"not", "if", "then", "else", "items", "additionalItems", "contains", "additionalProperties",
               "propertyNames"}


def walk_schemas(tree, path="#"):
    """Yields (path, pairs) for every schema object in a document."""
    if tree is True or tree is False:
        return
    kind, pairs = tree
    yield path, pairs
    for key, value in pairs:
        if key in SCHEMA_LISTS:
            for i, item in enumerate(value):
                yield from walk_schemas(item, f"{path}/{key}/{i}")
        elif key in SCHEMA_MAPS:
            for name, item in value[1]:
                yield from walk_schemas(item, f"{path}/{key}/{name}")
        elif key in SCHEMA_ONES:
            yield from walk_schemas(value, f"{path}/{key}")


class TestGenerationRules:
    @pytest.mark.parametrize("name", DOCUMENTS)
    def test_keyword_and_key_order(self, name):
        for path, pairs in walk_schemas(ordered(chat_contract_schema_json(name))):
            keys = [k for k, _ in pairs]
            known = [k for k in keys if k != "definitions"]
            assert all(k in KEYWORD_ORDER for k in known), (path, keys)
            assert known == sorted(known, key=KEYWORD_ORDER.index), (path, keys)
            if "definitions" in keys:
                assert path == "#" and keys[-1] == "definitions"
            for key, value in pairs:
                if key in SCHEMA_MAPS:
                    names = [n for n, _ in value[1]]
                    assert names == sorted(names, key=lambda n: n.encode()), (path, key)
                if key == "required":
                    assert value == sorted(set(value), key=lambda n: n.encode()), path
            # The reference-siblings rewrite left no "$ref" beside another keyword.
            if "$ref" in keys:
                assert keys == ["$ref"], path

    @pytest.mark.parametrize("name", DOCUMENTS)
    def test_unsigned_integers_carry_a_float_zero_minimum(self, name):
        text = chat_contract_schema_json(name)
        unsigned = 0
        for path, pairs in walk_schemas(ordered(text)):
            schema = dict(pairs)
            if str(schema.get("format", "")).startswith("uint"):
                unsigned += 1
                assert isinstance(schema.get("minimum"), float), path
                patched = name == "usage-event.v1" and path == "#/properties/attempts"
                assert schema["minimum"] == (1.0 if patched else 0.0), path
            if schema.get("format") == "int64":
                assert "minimum" not in schema, path
        assert unsigned > 0
        assert not re.search(r'"minimum": \d+\n', text)  # never an integer zero

    @pytest.mark.parametrize("name", DOCUMENTS)
    def test_definitions_hold_only_reachable_types(self, name):
        doc = document(name)
        definitions = doc.get("definitions", {})
        refs = set(re.findall(r'"\$ref": "#/definitions/([A-Za-z0-9]+)"', chat_contract_schema_json(name)))
        assert refs == set(definitions)
        assert TITLES[name] not in definitions


# --- fragments as the contract gives them ----------------------------------------


def ref(name):
    return {"$ref": f"#/definitions/{name}"}


NULL = {"type": "null"}


class TestFragments:
    def test_cache_read_observation(self):
        expected = {
            "type": "object",
            "oneOf": [
                {"properties": {"source": {"const": "origin_usage"},
                                "status": {"enum": ["reported", "absent", "malformed"]}}},
                {"properties": {"source": {"const": "caller_supplied"}, "status": {"enum": ["reported"]}}},
                {"properties": {"source": {"const": "explicit_capability"}, "status": {"enum": ["unsupported"]}}},
            ],
            "required": ["source", "status"],
            "properties": {"source": ref("CacheReadSource"), "status": ref("CacheReadStatus")},
        }
        for name in ("usage.v2", "chat-response.v1", "chat-stream-event.v1", "usage-event.v1"):
            tree = ordered(chat_contract_schema_json(name))
            assert member(tree, "definitions", "CacheReadObservation") == ordered_value(expected), name

    def test_policy_rule_and_selector(self):
        tree = ordered(chat_contract_schema_json("policy-document.v1"))
        assert [k for k, _ in tree[1]] == ["$schema", "title", "type", "required", "properties",
                                           "additionalProperties", "definitions"]
        rule = {
            "type": "object",
            "required": ["effect", "evaluator", "id"],
            "properties": {
                "effect": ref("Effect"),
                "evaluator": ref("EvaluatorSpec"),
                "id": {"type": "string"},
                "when": {
                    "default": {"groups": [], "issuer": None, "models": [], "roles": [], "subjects": [],
                                "upstreams": []},
                    "allOf": [ref("Selector")],
                },
            },
            "additionalProperties": False,
        }
        assert member(tree, "definitions", "Rule") == ordered_value(rule)
        string_list = {"default": [], "type": "array", "items": {"type": "string"}}
        selector = {
            "type": "object",
            "properties": {
                "groups": string_list,
                "issuer": {"type": ["string", "null"]},
                "models": string_list,
                "roles": string_list,
                "subjects": string_list,
                "upstreams": string_list,
            },
            "additionalProperties": False,
        }
        assert member(tree, "definitions", "Selector") == ordered_value(selector)
        registered = member(tree, "definitions", "EvaluatorSpec", "oneOf")[0]
        assert registered == ordered_value({
            "description": "Only a factory explicitly registered by trusted embedding code can satisfy this name.",
            "type": "object",
            "required": ["configuration", "kind", "name"],
            "properties": {"configuration": True, "kind": {"type": "string", "enum": ["registered"]},
                           "name": {"type": "string"}},
            "additionalProperties": False,
        })
        assert member(tree, "properties", "max_body_bytes") == ordered_value(
            {"type": "integer", "format": "uint", "minimum": 0.0})

    def test_policy_decision(self):
        tree = ordered(chat_contract_schema_json("policy-decision.v1"))
        assert [k for k, _ in tree[1]] == ["$schema", "title", "type", "required", "properties", "definitions"]
        assert member(tree, "required") == ["disposition", "elapsed_us", "matched_rules", "reason", "revision"]
        assert member(tree, "definitions", "Disposition") == ordered_value(
            {"type": "string", "enum": ["forward", "quarantine", "block", "unavailable"]})

    def test_request_document(self):
        doc = document("chat-request.v1")
        tree = ordered(chat_contract_schema_json("chat-request.v1"))
        assert doc["required"] == ["messages", "model"]
        props = [k for k, _ in member(tree, "properties")[1]]
        assert props.index("tool_choice") < props.index("tools")
        assert member(tree, "properties", "metadata") == ordered_value(
            {"default": {}, "allOf": [ref("RequestMetadataV1")]})
        assert chat_contract_schema_json("chat-request.v1").count('"allOf"') == 1
        assert member(tree, "properties", "schema_version") == ordered_value({"default": "1", "type": "string"})
        for key in ("tools", "include_native_response", "extensions"):
            assert "default" not in doc["properties"][key]
        assert doc["properties"]["response_format"] is True
        assert doc["definitions"]["ToolDefinitionV1"]["properties"]["parameters"] is True
        assert doc["definitions"]["ToolDefinitionV1"]["required"] == ["name", "parameters"]
        assert member(tree, "definitions", "ToolChoiceV1") == ordered_value({"anyOf": [
            ref("ToolChoiceMode"),
            {"type": "object", "required": ["name"], "properties": {"name": {"type": "string"}}},
        ]})
        assert member(tree, "definitions", "MessageContent") == ordered_value(
            {"anyOf": [{"type": "string"}, {"type": "array", "items": ref("ContentPart")}]})
        messages = doc["definitions"]["ChatMessageV1"]["oneOf"]
        assert [m["properties"]["role"]["enum"] for m in messages] == [
            ["developer"], ["system"], ["user"], ["assistant"], ["tool"], ["function"]]
        assert messages[3]["required"] == ["role"]
        assert [m.get("description") for m in messages] == [None] * 5 + [
            "Legacy Chat Completions function result; retained for lossless compatibility."]
        parts = doc["definitions"]["ContentPart"]["oneOf"]
        assert parts[3]["required"] == ["type"]
        metadata = doc["definitions"]["RequestMetadataV1"]["properties"]
        assert metadata["step_id"]["description"] == (
            "Step within a run (plan/act/verify\u2026); child dimension under `run_id`.")
        assert metadata["trace_context"]["description"] == (
            "W3C `traceparent` value, linking the call into distributed traces.")
        assert '\\"openai\\"' in chat_contract_schema_json("chat-request.v1")

    def test_response_and_stream_event_documents(self):
        response = document("chat-response.v1")
        assert response["required"] == ["model", "output", "usage"]
        assert response["properties"]["schema_version"]["default"] == "1"
        stream = document("chat-stream-event.v1")
        variants = stream["oneOf"]
        assert [v["properties"]["event"]["enum"][0] for v in variants] == [
            "response_start", "text_delta", "reasoning_delta", "refusal_delta", "tool_call_start",
            "tool_call_arguments_delta", "tool_call_end", "usage", "finish", "error"]
        assert variants[0]["required"] == ["event", "model"]
        assert variants[0]["properties"]["id"] == {"type": ["string", "null"]}
        for v in variants[1:]:
            assert v["required"] == sorted(v["properties"])
        assert variants[6]["properties"]["index"] == {"type": "integer", "format": "uint32", "minimum": 0.0}
        assert variants[8]["properties"] == {"event": {"type": "string", "enum": ["finish"]},
                                             "reason": ref("FinishReasonV1")}
        # The error event's definition is the error document's root without "$schema" and "title".
        tree = ordered(chat_contract_schema_json("chat-stream-event.v1"))
        error_root = ordered(chat_contract_schema_json("provider-error.v1"))
        assert member(tree, "definitions", "ProviderErrorV1") == (
            "object", [(k, v) for k, v in error_root[1] if k not in ("$schema", "title")])
        assert "description" not in chat_contract_schema_json("chat-stream-event.v1").split('"UsageV2"')[0] \
            .split('"definitions"')[0]

    def test_usage_block(self):
        tree = ordered(chat_contract_schema_json("usage.v2"))
        doc = document("usage.v2")
        assert doc["required"] == ["cache_creation_tokens", "cache_read_tokens", "tokens_in", "tokens_out"]
        assert member(tree, "properties", "completeness") == ordered_value(
            {"default": "unavailable", "allOf": [ref("UsageCompleteness")]})
        assert member(tree, "properties", "basis") == ordered_value({
            "description": "Whether these counts were measured or estimated (TD-0013 D5).",
            "default": "provider_reported",
            "allOf": [ref("UsageBasis")],
        })
        assert member(tree, "properties", "attempts") == ordered_value(
            {"default": 1, "type": "integer", "format": "uint32", "minimum": 0.0})
        assert member(tree, "properties", "duration_source") == ordered_value({
            "description": "Provenance for `duration_ms`; absent only on legacy/unmeasured records.",
            "anyOf": [ref("LatencySource"), NULL],
        })
        basis = doc["definitions"]["UsageBasis"]
        assert basis["description"].split("\n\n")[0] == "Where a usage number came from (TD-0013 D5)."
        assert len(basis["description"].split("\n\n")) == 3
        assert [m["enum"] for m in basis["oneOf"]] == [["provider_reported"], ["estimated"]]
        assert member(tree, "definitions", "LatencySource") == ordered_value({
            "description": "Which side of the provider boundary measured a latency field (TD-0027 S4).",
            "oneOf": [
                {"description": "Reported by the model-serving origin in its response usage object.",
                 "type": "string", "enum": ["origin"]},
                {"description": "Measured by Korvel around the provider call because the origin omitted the field.",
                 "type": "string", "enum": ["boundary"]},
            ],
        })
        assert member(tree, "definitions", "UsageCompleteness") == ordered_value(
            {"type": "string", "enum": ["final", "partial", "unavailable"]})

    def test_provider_descriptor(self):
        tree = ordered(chat_contract_schema_json("provider-descriptor.v1"))
        all_false = {k: False for k in sorted(["streaming", "tools", "parallel_tool_calls", "vision", "audio_input",
                                               "file_input", "structured_output", "reasoning",
                                               "prompt_cache_usage"])}
        capabilities = ordered_value({"default": all_false, "allOf": [ref("ProviderCapabilitiesV1")]})
        assert member(tree, "properties", "capabilities") == capabilities
        assert member(tree, "definitions", "ModelDescriptorV1", "properties", "capabilities") == capabilities
        assert member(tree, "required") == ["base_url", "endpoint_family", "slug"]
        assert member(tree, "definitions", "ModelDescriptorV1", "required") == ["id"]
        # Every "properties" prints in byte order, ProviderCapabilitiesV1 included.
        assert member(tree, "definitions", "ProviderCapabilitiesV1") == ordered_value(
            {"type": "object", "properties": {k: {"default": False, "type": "boolean"} for k in all_false}})
        assert member(tree, "definitions", "EndpointFamilyV1") == ordered_value({"type": "string", "enum": [
            "openai_chat_completions", "openai_responses", "anthropic_messages", "gemini_generate_content",
            "cohere_chat", "ollama_chat", "bedrock_converse", "host_callback"]})

    def test_usage_event_patch(self):
        text = chat_contract_schema_json("usage-event.v1")
        tree = ordered(text)
        doc = document("usage-event.v1")
        assert [k for k, _ in tree[1]] == ["$schema", "$id", "title", "description", "type", "required",
                                           "properties", "additionalProperties", "definitions"]
        assert doc["additionalProperties"] is False
        assert doc["required"] == ["backend", "model", "occurred_at", "provider", "request_id", "schema_version",
                                   "tokens_in", "tokens_out"]
        assert member(tree, "properties", "request_id") == ordered_value({"type": "string", "minLength": 1})
        assert member(tree, "properties", "model") == ordered_value({"type": "string", "minLength": 1})
        assert [k for k, _ in member(tree, "properties", "provider")[1]] == ["description", "type", "minLength"]
        assert [k for k, _ in member(tree, "properties", "schema_version")[1]] == ["description", "type", "const"]
        assert doc["properties"]["schema_version"]["const"] == "1"
        assert doc["properties"]["occurred_at"]["format"] == "date-time"
        assert '"minimum": 1.0' in text and '"minLength": 1\n' in text
        assert member(tree, "properties", "attempts")[1][-1] == ("minimum", 1.0)
        assert doc["properties"]["gpu_seconds"]["minimum"] == 0.0
        assert doc["properties"]["cache_read_tokens"]["default"] == 0
        assert member(tree, "properties", "usage_basis")[1][0][0] == "description"
        assert doc["properties"]["backend"] == ref("Backend")
        assert doc["properties"]["step_id"]["description"] == "Step within a run; child dimension under `run_id`."
        assert doc["properties"]["trace_context"]["description"] == (
            "W3C `traceparent` value, linking the event into distributed traces.")
        for other in DOCUMENTS:
            if other != "usage-event.v1":
                assert "additionalProperties" not in document(other) or other == "policy-document.v1"
                assert '"minLength"' not in chat_contract_schema_json(other)

    def test_run_cost_tree(self):
        doc = document("run-cost-tree.v1")
        node = doc["definitions"]["RunUsageNodeV1"]
        assert node["properties"]["children"] == {"type": "array", "items": ref("RunUsageNodeV1")}
        assert node["required"] == ["own", "rollup", "step_id"]
        for holder, key in ((node, "own"), (node, "rollup"), (doc, "total")):
            assert list(holder["properties"][key]) == ["description", "allOf"]
            assert holder["properties"][key]["allOf"] == [ref("UsageAggregateV1")]
        assert doc["required"] == ["roots", "run_id", "total"]
        # The aggregate row is a definition here and the root of its own document.
        aggregate_root = document("usage-aggregate.v1")
        for key in ("$schema", "title", "definitions"):
            aggregate_root.pop(key)
        assert doc["definitions"]["UsageAggregateV1"] == aggregate_root
        coverage = ordered(chat_contract_schema_json("usage-aggregate.v1"))
        assert [k for k, _ in member(coverage, "definitions", "CacheReadCoverage")[1]] == [
            "description", "type", "required", "properties"]
        assert member(coverage, "definitions", "CacheReadCoverage", "required") == [
            "absent", "malformed", "reported", "unknown", "unsupported"]


# --- metaschema -------------------------------------------------------------------


@pytest.mark.parametrize("name", DOCUMENTS)
def test_every_document_is_a_valid_draft7_schema(name):
    jsonschema.Draft7Validator.check_schema(document(name))
    assert document(name)["$schema"] == jsonschema.Draft7Validator.META_SCHEMA["$schema"]


# --- the system's own outputs validate ---------------------------------------------------

OCCURRED_AT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")

RECORDED = [
    ("anthropic", "anthropic/decode/body_tool_use.response.json"),
    ("anthropic", "anthropic/decode/body_text_sonnet45_vercel.response.json"),
    ("openai", "openai_chat/decode/body_text.response.json"),
    ("openai", "openai_chat/decode/doc_body_default_usage_details.response.json"),
    ("gemini", "gemini/decode/body_implicit_cache_hit.response.json"),
    ("gemini", "gemini/decode/body_reasoning_gemini3pro.response.json"),
    ("openai_responses", "openai_responses/decode/body_cached_tokens_3072.response.json"),
    ("openai_responses", "openai_responses/decode/body_reasoning_encrypted_message.response.json"),
    ("cohere", "cohere/decode/body_text.response.json"),
    ("ollama", "ollama/decode/doc_chat_body.response.json"),
    ("mystery", "openai_chat/decode/body_text.response.json"),
]


def metered_gateway(sink):
    gw = Gateway(str(sink))
    gw.add_virtual_key("vk", "alice", "platform")
    gw.add_virtual_key("solo")
    for provider, fixture in RECORDED:
        gw.meter("vk", provider, "model-" + provider, (FIXTURES / fixture).read_text(encoding="utf-8"),
                 session_id="s1", route="chat")
    gw.meter("solo", "openai", "m", '{"usage":{"duration_ms":12.5,"time_to_first_token_ms":3}}')
    gw.meter("solo", "openai", "m", "{}")
    gw.meter("solo", "openai", "m", '{"usage":{"prompt_tokens":"x","prompt_tokens_details":{"cached_tokens":-1}}}')
    gw.meter_tokens("vk", "local", "llama", 120, 30)
    gw.meter_tokens("solo", "bedrock", "m", 2**64 - 1, 2**64 - 1, 2**64 - 1, 2**64 - 1, "s\u00e9ssion", "r\nroute",
                    {"status": "reported", "source": "caller_supplied"})
    gw.meter_tokens("solo", "x", "m", 0, 0, cache_read_observation={"status": "unsupported",
                                                                     "source": "explicit_capability"})
    gw.meter_tokens("solo", "x", "m", 0, 0, cache_read_observation={"status": "unsupported", "source": "origin_usage"})
    return gw


class TestOwnOutputsValidate:
    def test_sink_lines_and_events_against_the_usage_event_schema(self, tmp_path):
        sink = tmp_path / "usage.jsonl"
        gw = metered_gateway(sink)
        lines = sink.read_text(encoding="utf-8").splitlines()
        events = gw.events()
        assert len(lines) == len(events) == len(RECORDED) + 7
        observations = set()
        for line, event in zip(lines, events):
            parsed = json.loads(line)
            assert_valid("usage-event.v1", parsed)
            assert OCCURRED_AT.match(parsed["occurred_at"])
            # The dict form writes absent values as None, which the schema admits.
            assert_valid("usage-event.v1", json.loads(json.dumps(event)))
            if "cache_read_observation" in parsed:
                observations.add(tuple(parsed["cache_read_observation"].values()))
        assert {("reported", "origin_usage"), ("absent", "origin_usage"), ("reported", "caller_supplied"),
                ("unsupported", "explicit_capability")} <= observations

    def test_meter_events_validate_as_returned(self):
        gw = Gateway()
        gw.add_virtual_key("vk")
        event = gw.meter("vk", "anthropic", "claude",
                         (FIXTURES / "anthropic/decode/body_tool_use.response.json").read_text())
        assert_valid("usage-event.v1", event)

    def test_the_schema_rejects_what_the_writer_never_produces(self, tmp_path):
        sink = tmp_path / "usage.jsonl"
        metered_gateway(sink)
        line = json.loads(sink.read_text(encoding="utf-8").splitlines()[0])
        for change in (
            {"extra": 1},
            {"schema_version": "2"},
            {"attempts": 0},
            {"gpu_seconds": -1.0},
            {"tokens_in": -1},
            {"backend": "cloud"},
            {"cache_read_observation": {"status": "unsupported", "source": "origin_usage"}},
            {"cache_read_observation": {"status": "absent", "source": "caller_supplied"}},
            {"usage_completeness": "done"},
        ):
            assert_invalid("usage-event.v1", {**line, **change})
        for key in ("request_id", "occurred_at", "provider", "model", "backend", "tokens_in", "tokens_out"):
            assert_invalid("usage-event.v1", {k: v for k, v in line.items() if k != key})

    def test_empty_provider_or_model_is_metered_but_does_not_validate(self, tmp_path):
        # Known and kept: the published document requires non-empty identity
        # strings while meter() accepts empty ones.
        sink = tmp_path / "usage.jsonl"
        gw = Gateway(str(sink))
        gw.add_virtual_key("vk")
        gw.meter_tokens("vk", "", "m", 1, 1)
        gw.meter_tokens("vk", "p", "", 1, 1)
        for line in sink.read_text(encoding="utf-8").splitlines():
            assert_invalid("usage-event.v1", json.loads(line))

    @pytest.mark.parametrize("dimension", ["subject", "group", "provider", "model", "key", "session", "run", "total"])
    @pytest.mark.parametrize("cap", [None, 0, 2])
    def test_snapshot_rows_against_the_aggregate_schema(self, tmp_path, dimension, cap):
        gw = metered_gateway(tmp_path / "usage.jsonl")
        rows = json.loads(gw.usage_snapshot_json(dimension, cap))
        assert rows
        for row in rows:
            assert_valid("usage-aggregate.v1", row)
        assert any("latency" in row for row in rows)
        assert all("cache_read_coverage" in row for row in rows)

    def test_empty_snapshot(self):
        assert json.loads(Gateway().usage_snapshot_json("total")) == []

    WRITTEN_FILES = [
        ("usage_v2.jsonl", "usage.v2"),
        ("provider_error.jsonl", "provider-error.v1"),
        ("chat_response.jsonl", "chat-response.v1"),
        ("chat_stream_event.jsonl", "chat-stream-event.v1"),
        ("provider_descriptor.jsonl", "provider-descriptor.v1"),
    ]

    @pytest.mark.parametrize("file, name", WRITTEN_FILES)
    def test_contract_writer_outputs(self, file, name):
        # Pinned by the native writer tests (tests/cpp/schema/writer_outputs_test.cpp).
        lines = (WRITTEN / file).read_text(encoding="utf-8").splitlines()
        assert len(lines) >= 3
        for line in lines:
            assert_valid(name, json.loads(line))

    def test_every_stream_event_matches_exactly_one_variant(self):
        variants = document("chat-stream-event.v1")["oneOf"]
        for line in (WRITTEN / "chat_stream_event.jsonl").read_text(encoding="utf-8").splitlines():
            event = json.loads(line)
            matching = [v["properties"]["event"]["enum"][0] for v in variants
                        if jsonschema.Draft7Validator({**v, "definitions": document("chat-stream-event.v1")[
                            "definitions"]}).is_valid(event)]
            assert matching == [event["event"]]
