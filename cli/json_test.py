#!/usr/bin/env python3
"""The --json list against its documented schema, with the codes each sample
table reports when checked and when fixed.

usage: json_test.py CORVEX CORVEX_SAMPLES SCHEMA PASSWORDS
"""
import json
import os
import subprocess
import sys
import tempfile

import jsonschema

corvex, make_samples, schema_path, passwords = sys.argv[1:5]
with open(schema_path) as f:
    schema = json.load(f)
jsonschema.Draft7Validator.check_schema(schema)

# path on disk -> (verdict, codes) after the check, then after the fix
EXPECTED_CHECK = {
    "archived.kvf": ("VALID", []),
    "counters.kvf": (None, ["autoinc-low", "rowversion-low"]),
    "Customers.kvf": ("VALID", []),
    "Invoices.kvf": (None, ["memo-past-end", "memo-free-run", "memo-overlap", "memo-overlap"]),
    "notes.kvf": ("INVALID KVF", ["not-a-table"]),
    "Orders.kvf": ("VALID", []),
    "Pending.KVF": (None, ["transaction-bits"]),
    "Sealed.kvf": (None, ["autoinc-low", "rowversion-low"]),
    "Secret.kvf": ("VALID", []),
    "torn.kvf": (None, ["size-mismatch"]),
}
EXPECTED_FIX = {
    "counters.kvf": ["header-rewritten"],
    "Invoices.kvf": ["memo-value-copied", "memo-past-end", "memo-pointer-reset",
                     "memo-free-entry-cleared"],
    "Pending.KVF": ["record-reset"],
    "Sealed.kvf": ["header-rewritten"],
    "torn.kvf": ["truncated"],
}

failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)


def run(args, cwd):
    done = subprocess.run([corvex] + args, cwd=cwd, capture_output=True)
    return done.returncode, done.stdout.decode()


with tempfile.TemporaryDirectory() as tmp:
    subprocess.run([make_samples, os.path.join(tmp, "s")], check=True, capture_output=True)
    common = ["--json", "--password-file", passwords]
    status, out = run(["check"] + common + ["s"], tmp)
    expect(status == 12, f"check: exit {status}")
    document = json.loads(out)
    jsonschema.validate(document, schema)
    expect({k: document[k] for k in ("format", "command", "directory", "exit_status")} ==
           {"format": 2, "command": "check", "directory": "s", "exit_status": status},
           f"check: frame {document}")
    expect(document["summary"] == {"valid": 4, "need_fixing": 5, "not_judged": 1, "fixed": 0,
                                   "would_be_fixed": 0}, f"check: summary {document['summary']}")
    checked = document["tables"]
    # The finding carries every line the log has for it.
    notes = next(t for t in checked if t["path"] == "notes.kvf")
    with open(os.path.join(tmp, "corvex.log"), "rb") as f:
        log = f.read().decode("latin-1")
    expect(notes["findings"][0]["log"] in log and
           notes["findings"][0]["log"].count("\r\n") >= 2, f"not-a-table log: {notes['findings']}")
    got = {t["path"]: (t["verdict"], [f["code"] for f in t["findings"]]) for t in checked}
    expect(got == EXPECTED_CHECK, f"check findings: {got}")
    for table in checked:
        expect("actions" not in table, f"check lists actions for {table['path']}")
        for report in table["findings"]:
            expect(report["kind"] in ("finding", "notice", "error"), f"check: {report}")
    invoices = next(t for t in checked if t["path"] == "Invoices.kvf")
    first = invoices["findings"][0]
    expect(first.get("record") == 7 and first.get("memo_block") == 89 and
           first["log"] == "    ERROR:  Record 7 points to block 89 which is past the end "
                           "of the file.\r\n", f"the place of a finding: {first}")

    status, out = run(["fix", "--dry-run", "--truncate"] + common + ["s"], tmp)
    document = json.loads(out)
    jsonschema.validate(document, schema)
    expect(document["exit_status"] == status == 9 and document["summary"]["fixed"] == 0 and
           document["summary"]["would_be_fixed"] == 5, f"dry run: {status} {document['summary']}")

    status, out = run(["fix", "--no-backup", "--truncate"] + common + ["s"], tmp)
    expect(status == 9, f"fix: exit {status}")
    document = json.loads(out)
    jsonschema.validate(document, schema)
    expect(document["command"] == "fix" and document["exit_status"] == status and
           document["summary"]["fixed"] == 5 and document["summary"]["would_be_fixed"] == 0,
           f"fix: frame {document['summary']}")
    fixed = document["tables"]
    for table in fixed:
        path = table["path"]
        codes = [a["code"] for a in table["actions"]]
        expect(codes == EXPECTED_FIX.get(path, []), f"fix actions of {path}: {codes}")
        # The check's findings stay beside what the fix did.
        expect([f["code"] for f in table["findings"]] == EXPECTED_CHECK[path][1],
               f"findings after the fix of {path}")
        if path in EXPECTED_FIX:
            expect(table["verdict"] == "FIXED" and not table["selected"], f"{path} not fixed")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("json list: schema and codes as documented")
