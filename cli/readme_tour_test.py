#!/usr/bin/env python3
"""Runs the README's tour and compares what it prints with what the README shows.

Every ```console block of the README is part of one shell session: a `$ ` line is a
command, the lines after it until the next command are its standard output, and a
trailing `# exit status N` gives its exit status (0 otherwise). The session starts in a
scratch checkout that holds the built programs in build-run/ and the samples' password
file, as the README's first command leaves it; the tour's directory is a scratch one too,
written back as the README names it before comparing.

Usage: readme_tour_test.py README CORVEX CORVEX_SAMPLES PASSWORDS
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOUR_DIR = "/tmp/corvex-tour"
STATUS = re.compile(r"\s+# exit status (\d+)$")


def tour_steps(readme):
    steps, in_block = [], False
    for line in open(readme, encoding="utf-8").read().split("\n"):
        if line == "```console":
            in_block = True
        elif in_block and line == "```":
            in_block = False
        elif in_block and line.startswith("$ "):
            command = line[2:]
            status = 0
            match = STATUS.search(command)
            if match:
                status = int(match.group(1))
                command = command[: match.start()]
            steps.append({"command": command, "status": status, "output": []})
        elif in_block:
            if not steps:
                sys.exit(f"{readme}: output before the tour's first command: {line!r}")
            steps[-1]["output"].append(line)
    if not steps:
        sys.exit(f"{readme}: no ```console block")
    return steps


def main():
    readme, corvex, samples_program, passwords = sys.argv[1:5]
    steps = tour_steps(readme)
    with tempfile.TemporaryDirectory() as scratch:
        checkout = os.path.join(scratch, "checkout")
        tour = os.path.join(scratch, "tour")
        os.makedirs(os.path.join(checkout, "build-run"))
        os.makedirs(os.path.join(checkout, "samples"))
        shutil.copy(corvex, os.path.join(checkout, "build-run", "corvex"))
        shutil.copy(samples_program, os.path.join(checkout, "build-run", "corvex_samples"))
        shutil.copy(passwords, os.path.join(checkout, "samples", "passwords.txt"))
        results = os.path.join(scratch, "results")
        os.makedirs(results)
        # One shell, so that cd and variables carry from one command to the next;
        # each command's output and status go to files of their own.
        script = ["set +e"]
        for i, step in enumerate(steps):
            command = step["command"].replace(TOUR_DIR, tour)
            script.append(f"{{ {command}\n}} > {results}/{i}.out 2> {results}/{i}.err < /dev/null")
            script.append(f"echo $? > {results}/{i}.status")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": scratch, "LC_ALL": "C.UTF-8"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        subprocess.run(["bash", "-c", "\n".join(script)], cwd=checkout, env=env, check=False)
        failures = 0
        for i, step in enumerate(steps):
            try:
                status = int(open(f"{results}/{i}.status").read())
            except (OSError, ValueError):
                print(f"FAIL: `{step['command']}` did not run")
                failures += 1
                continue
            output = open(f"{results}/{i}.out", encoding="utf-8", errors="replace").read()
            output = output.replace(tour, TOUR_DIR)
            got = output.split("\n")
            if got and got[-1] == "":
                got.pop()
            expected = step["output"]
            # A blank line closes a block's last command in the README.
            while expected and expected[-1] == "":
                expected = expected[:-1]
            if status != step["status"] or got != expected:
                failures += 1
                print(f"FAIL: `{step['command']}`: exit status {status} (README: {step['status']})")
                if got != expected:
                    print("  README shows:")
                    print("\n".join("    " + line for line in expected))
                    print("  the run printed:")
                    print("\n".join("    " + line for line in got))
                err = open(f"{results}/{i}.err", encoding="utf-8", errors="replace").read()
                if err.strip():
                    print("  stderr:\n" + "\n".join("    " + line for line in err.splitlines()[-10:]))
        print(f"readme tour: {len(steps)} commands, {failures} differing from the README")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
