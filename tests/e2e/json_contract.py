"""The tool's JSON contract (docs/json.md, docs/uactool.schema.json): every
document a suite gets from uactool --json is checked against it."""
import json
from pathlib import Path

import jsonschema

DOCS = Path(__file__).resolve().parents[2] / "docs"
_validators = {}


def validator(name="uactool.schema.json"):
    if name not in _validators:
        schema = json.loads((DOCS / name).read_text(encoding="utf-8"))
        jsonschema.Draft202012Validator.check_schema(schema)
        _validators[name] = jsonschema.Draft202012Validator(schema)
    return _validators[name]


def check_document(document, schema="uactool.schema.json"):
    """Raises AssertionError naming every way the document breaks the contract."""
    errors = sorted(validator(schema).iter_errors(document), key=lambda e: list(e.absolute_path))
    assert not errors, f"{document!r:.300} broke its contract (docs/json.md, {schema}):\n" + "\n".join(
        f"  at {'/'.join(map(str, e.absolute_path)) or '(top)'}: {e.message}" for e in errors)


def check_station_line(line):
    """A line of uactool watch's log, or of its --json output."""
    check_document(line, "station.schema.json")
    return line


def check_output(stdout):
    """Checks stdout when it holds a whole document; a run cut short holds none."""
    try:
        document = json.loads(stdout)
    except ValueError:
        return None
    check_document(document)
    return document
