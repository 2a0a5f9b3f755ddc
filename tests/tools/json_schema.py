#!/usr/bin/env python3
"""Checks a document of mkpackage info/verify --json against the schema the
README gives: every member there, of its type, and nothing undocumented."""
import json
import sys

INT, STR, BOOL, NULL = int, str, bool, type(None)

CHECK = {"check": STR, "status": ("ok", "failed", "not checked"), "detail": STR,
         "code": (INT, NULL), "messages": [STR]}
ENTRY = {"position": INT, "role": (STR, NULL), "name": STR, "length": INT, "offset": INT,
         "flash_offset": INT, "present": BOOL, "encrypted": BOOL, "inside": BOOL}
COMMON = {
    "command": ("info", "verify"),
    "package": {"path": STR, "size": INT},
    "head": {"text": STR, "inner": STR, "field2": STR, "public": STR, "crc": INT, "suffix": STR,
             "mark": STR, "encrypted": BOOL},
    "boards": [STR],
    "table": {"count": INT, "entries": [ENTRY]},
    "custom": (NULL, {"entries": [{"name": STR, "size": INT, "use": (STR, NULL)}]}, {"error": STR}),
    "updater": (NULL, {"form": STR, "runnable": BOOL}),
    "checks": [CHECK],
    "problems": [STR],
    "warnings": [STR],
}
INFO = dict(COMMON, verdict={"result": ("OK", "BAD"), "not_checked": [STR]})
VERIFY = dict(COMMON,
              checks=[dict(CHECK, reached=BOOL, stage=("first", "second"))],
              stages=[{"stage": ("first", "second"), "command": STR, "result": ("ACCEPTED", "REFUSED"),
                       "code": (INT, NULL)}],
              board={"type": (STR, NULL), "version_file": (STR, NULL), "public_key": (STR, NULL),
                     "uboot_rev": (STR, NULL), "force": BOOL, "first_stage": BOOL, "second_stage": BOOL,
                     "command": STR},
              verdict={"result": ("ACCEPTED", "REFUSED", "NOT DECIDED"), "not_checked": [STR],
                       "code": (INT, NULL), "exit_status": (INT, NULL)})


def fits(value, schema, where):
    if isinstance(schema, tuple):
        errors = [fits(value, s, where) for s in schema]
        return "" if "" in errors else f"{where}: {value!r} is none of {schema}"
    if isinstance(schema, str):
        return "" if value == schema else f"{where}: {value!r} is not {schema!r}"
    if isinstance(schema, list):
        if not isinstance(value, list):
            return f"{where}: not a list"
        return next((e for e in (fits(v, schema[0], f"{where}[{i}]") for i, v in enumerate(value)) if e), "")
    if isinstance(schema, dict):
        if not isinstance(value, dict):
            return f"{where}: not an object"
        if set(value) != set(schema):
            return f"{where}: members {sorted(value)} instead of {sorted(schema)}"
        return next((e for e in (fits(value[k], s, f"{where}.{k}") for k, s in schema.items()) if e), "")
    if schema is INT and isinstance(value, bool):
        return f"{where}: a boolean, not a number"
    return "" if isinstance(value, schema) else f"{where}: {type(value).__name__}, not {schema.__name__}"


doc = json.load(open(sys.argv[1]))
error = fits(doc, VERIFY if doc.get("command") == "verify" else INFO, "$")
if error:
    sys.exit("schema: " + error)
