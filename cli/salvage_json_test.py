#!/usr/bin/env python3
"""salvage --json against its documented schema: the sample tables, one whose
header is zeroed and one of zeros that fits many record lengths.

usage: salvage_json_test.py CORVEX CORVEX_SAMPLES SCHEMA PASSWORDS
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
failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)


with tempfile.TemporaryDirectory() as tmp:
    subprocess.run([make_samples, os.path.join(tmp, "s")], check=True, capture_output=True)
    os.mkdir(os.path.join(tmp, "d"))
    with open(os.path.join(tmp, "s", "Customers.kvf"), "rb") as f:
        customers = bytearray(f.read())
    customers[0:400] = bytes(400)
    with open(os.path.join(tmp, "d", "Broken.kvf"), "wb") as f:
        f.write(customers)
    zeros = bytearray(customers[:1000]) + bytes(20 * 32)
    with open(os.path.join(tmp, "d", "Zeros.kvf"), "wb") as f:
        f.write(zeros)
    done = subprocess.run([corvex, "salvage", "--json", "--password-file", passwords,
                           "--out", "o", "s", "d"], cwd=tmp, capture_output=True)
    expect(done.returncode == 12, f"exit {done.returncode}: {done.stderr.decode()}")
    document = json.loads(done.stdout.decode())
    try:
        jsonschema.validate(document, schema)
    except jsonschema.ValidationError as error:
        failures.append(f"schema: {error.message} at {list(error.absolute_path)}")
    tables = {t["name"]: t for t in document["tables"]}
    expect(document["command"] == "salvage" and document["exit_status"] == done.returncode,
           "frame")
    expect(tables["Customers.kvf"]["identity"], "Customers.kvf: not a copy")
    expect(tables["Customers.kvf"]["fields"]["RecordLength"]["source"] == "kept",
           "Customers.kvf: RecordLength not kept")
    broken = tables["Broken.kvf"]
    expect(broken["salvaged"] and broken["records_written"] == 20, f"Broken.kvf: {broken}")
    length = broken["fields"]["RecordLength"]
    expect(length["source"] == "inferred" and length["value"] == 32 and
           length["evidence"]["method"] == "record stream" and
           length["evidence"]["records_tested"] == 20, f"Broken.kvf RecordLength: {length}")
    counter = broken["fields"]["NextAutoinc"]
    expect(counter["source"] == "inferred" and counter["value"] == 21, f"NextAutoinc: {counter}")
    zeros = tables["Zeros.kvf"]
    expect(not zeros["salvaged"] and zeros["reason"].startswith("record length ambiguous"),
           f"Zeros.kvf: {zeros['reason']}")
    candidates = [c["value"] for c in zeros["fields"]["RecordLength"]["evidence"]["candidates"]]
    expect(32 in candidates, f"Zeros.kvf candidates: {candidates}")
    expect(tables["torn.kvf"]["trailing_bytes"] == 7, "torn.kvf: trailing part")
    # The facts under their codes, as the log block gives them.
    codes = {name: [f["code"] for f in t["findings"]] for name, t in tables.items()}
    expect(codes["Customers.kvf"] == [], f"Customers.kvf findings: {codes['Customers.kvf']}")
    expect("salvage-value-inferred" in codes["Broken.kvf"], f"Broken.kvf: {codes['Broken.kvf']}")
    expect(codes["Zeros.kvf"][-1:] == ["salvage-refused"] and
           zeros["findings"][-1]["log"].startswith("    NOT SALVAGED Zeros.kvf: record length"),
           f"Zeros.kvf findings: {zeros['findings']}")
    expect("salvage-trailing-part" in codes["torn.kvf"], f"torn.kvf: {codes['torn.kvf']}")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
