#!/usr/bin/env python3
"""The golden damage cases: for each folder under testing/golden, the check, the
fix and the check again on a copy of its files, their lists, logs and exit
statuses compared byte for byte with the ones kept in the folder (the start
date aside). The folder's table and memo files must be what
corvex_golden_damage makes today, so every kept file has the code that made it.

  golden_test.py CORVEX MAKER CASES               compare
  golden_test.py --regenerate CORVEX MAKER CASES  write the files and the
                                                  expected results anew, for
                                                  a reviewer to read as a diff
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

EXPECTED = ["check.list", "check.log", "fix.list", "fix.log", "recheck.list", "status.txt"]
START = re.compile(rb"^Started on [^\r\n]*", re.M)


def run(corvex, args, case, cwd, log):
    """One run of corvex on the case's folder; its list, log and status."""
    command = [corvex] + args + ["--log", log]
    options = os.path.join(cwd, case, "options.txt")
    if os.path.exists(options):
        command += read(options).decode().split()
    if os.path.exists(os.path.join(cwd, case, "passwords.txt")):
        command += ["--password-file", os.path.join(case, "passwords.txt")]
    done = subprocess.run(command + [case], cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
    log_bytes = b""
    if os.path.exists(os.path.join(cwd, log)):
        with open(os.path.join(cwd, log), "rb") as f:
            log_bytes = START.sub(b"Started on DATE", f.read())
    return done.stdout, log_bytes, done.returncode


def results(corvex, case, cwd):
    check_list, check_log, check_status = run(corvex, ["check"], case, cwd, "check.log")
    fix_list, fix_log, fix_status = run(corvex, ["fix", "-y", "--no-backup", "--truncate"], case,
                                        cwd, "fix.log")
    recheck_list, _, recheck_status = run(corvex, ["check"], case, cwd, "recheck.log")
    status = "check %d\nfix %d\ncheck again %d\n" % (check_status, fix_status, recheck_status)
    return dict(zip(EXPECTED, [check_list, check_log, fix_list, fix_log, recheck_list,
                               status.encode()]))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    args = sys.argv[1:]
    regenerate = args[:1] == ["--regenerate"]
    if regenerate:
        args = args[1:]
    if len(args) != 3:
        sys.exit(__doc__)
    corvex, maker, cases = (os.path.abspath(a) for a in args)
    scratch = tempfile.mkdtemp(prefix="corvex-golden-")
    try:
        made = os.path.join(scratch, "made")
        subprocess.run([maker, made], check=True)
        names = sorted(os.listdir(made))
        failures = []
        kept = sorted(n for n in os.listdir(cases) if os.path.isdir(os.path.join(cases, n))) \
            if os.path.isdir(cases) else []
        if regenerate:
            for stale in set(kept) - set(names):
                shutil.rmtree(os.path.join(cases, stale))
        elif kept != names:
            failures.append("the cases kept (%s) are not the cases made (%s)"
                            % (" ".join(kept), " ".join(names)))
        for name in names:
            folder = os.path.join(cases, name)
            inputs = sorted(os.listdir(os.path.join(made, name)))
            if regenerate:
                shutil.rmtree(folder, ignore_errors=True)
                shutil.copytree(os.path.join(made, name), folder)
            else:
                stale = [f for f in inputs if not os.path.exists(os.path.join(folder, f))
                         or read(os.path.join(folder, f)) != read(os.path.join(made, name, f))]
                if stale:
                    failures.append("%s: %s not as the writer makes them now (--regenerate)"
                                    % (name, ", ".join(stale)))
                    continue
            cwd = os.path.join(scratch, "run")
            shutil.rmtree(cwd, ignore_errors=True)
            os.makedirs(cwd)
            shutil.copytree(folder, os.path.join(cwd, name),
                            ignore=shutil.ignore_patterns(*EXPECTED))
            got = results(corvex, name, cwd)
            for expected, data in got.items():
                path = os.path.join(folder, expected)
                if regenerate:
                    with open(path, "wb") as f:
                        f.write(data)
                elif not os.path.exists(path) or read(path) != data:
                    failures.append("%s/%s differs (diff it against a --regenerate run)"
                                    % (name, expected))
        for failure in failures:
            print("golden: FAIL: " + failure)
        if failures:
            return 1
        print("golden: %s %d cases" % ("wrote" if regenerate else "ok:", len(names)))
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
