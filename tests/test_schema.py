"""The published JSON Schema accepts a parsed document exactly when is_envelope does."""

import importlib.resources
import json

import jsonschema
from hypothesis import given
from hypothesis import strategies as st

from sdk.cli.output import ENVELOPE_KEYS, is_envelope, make_envelope

SCHEMA = json.loads((importlib.resources.files("sdk.cli") / "envelope.schema.json").read_text())
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)


def test_the_schema_is_valid_draft_2020_12():
    jsonschema.Draft202012Validator.check_schema(SCHEMA)
    assert SCHEMA["$schema"] == "https://json-schema.org/draft/2020-12/schema"
    assert SCHEMA["required"] == list(ENVELOPE_KEYS)


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=4),
    lambda children: st.lists(children, max_size=3) | st.dictionaries(st.text(max_size=4), children, max_size=3),
    max_leaves=8,
)
VALUES = {
    "schema_version": st.integers() | st.booleans() | st.floats(allow_nan=False) | st.text(max_size=2) | st.none(),
    "ok": st.booleans() | st.integers(-1, 2) | st.none() | st.text(max_size=1) | st.floats(allow_nan=False),
    "data": json_values,
    "errors": st.lists(json_values, max_size=3) | json_values,
    "warnings": st.lists(json_values, max_size=3) | json_values,
}


@st.composite
def documents(draw):
    """JSON texts shaped like envelopes, right and wrong, and other JSON."""
    if draw(st.integers(0, 4)) == 0:
        return json.dumps(draw(json_values))
    present = draw(st.lists(st.sampled_from(list(VALUES)), unique=True, min_size=3))
    document = {key: draw(VALUES[key]) for key in present}
    document.update(draw(st.dictionaries(st.text(max_size=5), json_values, max_size=2)))
    return json.dumps(document)


def integral_float_version(document):
    """The one case JSON Schema cannot tell apart: a number with a zero fraction counts as an integer."""
    version = document.get("schema_version") if isinstance(document, dict) else None
    return isinstance(version, float) and version.is_integer()


@given(documents())
def test_schema_accepts_exactly_what_is_envelope_accepts(text):
    document = json.loads(text)
    if not integral_float_version(document):
        assert VALIDATOR.is_valid(document) is is_envelope(document)


def test_the_emitted_document_and_the_excluded_case():
    assert VALIDATOR.is_valid(json.loads(json.dumps(make_envelope({"a": [1]}, warnings=["w"]))))
    one_point_oh = json.loads('{"schema_version": 1.0, "ok": true, "data": null, "errors": [], "warnings": []}')
    assert VALIDATOR.is_valid(one_point_oh) and not is_envelope(one_point_oh)
