"""The tool's JSON contract (docs/json.md, docs/uactool.schema.json): every
document a suite gets from uactool --json is checked against it."""
import json
from pathlib import Path

import jsonschema

SCHEMA_PATH = Path(__file__).resolve().parents[2] / "docs" / "uactool.schema.json"
_validator = None


def validator():
    global _validator
    if _validator is None:
        schema = json.loads(SCHEMA_PATH.read_text(encoding="utf-8"))
        jsonschema.Draft202012Validator.check_schema(schema)
        _validator = jsonschema.Draft202012Validator(schema)
    return _validator


def check_document(document):
    """Raises AssertionError naming every way the document breaks the contract."""
    errors = sorted(validator().iter_errors(document), key=lambda e: list(e.absolute_path))
    assert not errors, "uactool --json broke its contract (docs/json.md):\n" + "\n".join(
        f"  at {'/'.join(map(str, e.absolute_path)) or '(top)'}: {e.message}" for e in errors)


def check_output(stdout):
    """Checks stdout when it holds a whole document; a run cut short holds none."""
    try:
        document = json.loads(stdout)
    except ValueError:
        return None
    check_document(document)
    return document
