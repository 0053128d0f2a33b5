"""Calls that the module's types must reject; mypy --strict has to report every marked line."""

from sdk.cli.output import ENVELOPE_KEYS, emit_json, is_envelope, make_envelope

emit_json({}, ok="yes")  # error: ok is a bool
make_envelope()  # error: data is required
make_envelope(1, False)  # error: ok is keyword-only
emit_json(1, indent="  ", sort_keys=True)  # error: no such keyword
value: object = {}
if is_envelope(value):
    count: str = value["schema_version"]  # error: an int
nothing: int = emit_json(1)  # error: returns None
ENVELOPE_KEYS[5]  # error: five keys only
make_envelope(1, errors=[1])  # error: errors are str
emit_json(1, warnings=5)  # error: not an iterable
make_envelope(1)["extra"]  # error: five keys only
flag: str = make_envelope(1)["ok"]  # error: a bool
