#!/usr/bin/env python3
"""End-to-end runs of corvex as a person and as cron see it: through a
pseudo-terminal (reasons, summary, password prompt, progress bar width), in
a pipe (-q, -v), with password warnings, and interrupted by SIGINT during a
check and a fix of a large table.

Usage: cli_terminal_test.py CORVEX CORVEX_SAMPLES CORVEX_BIG_TABLE PASSWORDS
"""
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import unicodedata

CORVEX, SAMPLES, BIG_TABLE, PASSWORDS = sys.argv[1:5]
# The scan works in 1 MiB batches of records, so a tenth of the table spans
# several. A bar appears once a run has worked for a second; the runs of the
# bar tests are quicker, so they have it drawn at once (bar=True).
BIG_RECORDS = 1200000
F_SETPIPE_SZ = 1031
failures = []


def check(condition, what, detail=""):
    if not condition:
        failures.append(what)
        print("FAIL:", what)
        if detail:
            print(detail)


def run_pty(args, cwd, columns=80, answers=(), interrupt_when=None, bar=False,
            signal_number=signal.SIGINT, one_processor=False, stdout_path=None):
    """Runs corvex with stdin, stdout and stderr on one pseudo-terminal of
    `columns` columns. `answers` are (awaited text, bytes to type) pairs;
    `signal_number` is sent once `interrupt_when(shown)` holds. A run silent
    for a minute is killed: a prompt nobody answers would wait for ever.
    With `one_processor`, corvex runs confined to one processor; with
    `stdout_path`, its stdout goes to that file instead.
    Returns (exit status, everything the terminal showed)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        if one_processor:
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        if bar:
            os.environ["CORVEX_BAR_DELAY_MS"] = "0"
        if stdout_path:
            os.dup2(os.open(stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 1)
        os.execv(CORVEX, [CORVEX] + args)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    shown = b""
    pending = list(answers)
    while True:
        if not select.select([fd], [], [], 60)[0]:
            os.kill(pid, signal.SIGKILL)
            check(False, "corvex %s: silent for a minute" % " ".join(args), shown.decode())
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
        if pending and pending[0][0] in shown.split(b"\n")[-1] + chunk:
            os.write(fd, pending.pop(0)[1])
        if interrupt_when and interrupt_when(shown):
            os.kill(pid, signal_number)
            interrupt_when = None
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), shown.decode("utf-8", "replace")


def run_pipe(args, cwd):
    done = subprocess.run([CORVEX] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


def fresh_samples(work, name="t"):
    path = os.path.join(work, name)
    shutil.rmtree(path, ignore_errors=True)
    subprocess.run([SAMPLES, path], check=True, stdout=subprocess.DEVNULL)
    return path


# The interrupt tests' table: its long name makes each progress line long,
# so the one-page pipe fills within the scan and the run waits for the test.
LONG_FILE = "big" + "_" * 200 + ".kvf"
LONG_ENTRY = LONG_FILE.upper()


def big_table(work, name, *kind, file="big.kvf", records=BIG_RECORDS):
    directory = os.path.join(work, name)
    os.makedirs(directory)
    subprocess.run([BIG_TABLE, os.path.join(directory, file), str(records)] + list(kind),
                   check=True)
    return directory


def terminal_reasons_and_summary(work):
    fresh_samples(work)
    status, shown = run_pty(["check", "--password-file", PASSWORDS, "t"], work)
    lines = shown.replace("\r\n", "\n").split("\n")
    check(status == 12, "terminal check exit status %d" % status)
    for entry, reason in [
            ("* COUNTERS.KVF", "autoincrement and rowversion counters below the largest values"),
            ("* INVOICES.KVF", "memo: 2 records share blocks, 1 pointer past the end, "
             "1 bad free-list entry"),
            ("* PENDING.KVF", "transaction bits left in records"),
            ("* TORN.KVF", "file size 1327 bytes, the header says 1320"),
            ("  INVALID KVF NOTES.KVF", "not a table")]:
        check(entry in lines and lines[lines.index(entry) + 1] == "      " + reason,
              "reason of " + entry, shown)
    check("  VALID     CUSTOMERS.KVF" in lines and
          not lines[lines.index("  VALID     CUSTOMERS.KVF") + 1].startswith("      "),
          "a valid entry has no reason", shown)
    check("4 valid, 5 need fixing, 1 not judged; log: corvex.log" in lines, "summary", shown)


def password_prompt(work):
    os.makedirs(os.path.join(work, "enc"))
    shutil.copy(os.path.join(work, "t", "Secret.kvf"), os.path.join(work, "enc"))
    prompt = ("Table 'SECRET.KVF' must be decrypted before Corvex can analyze it.\r\n"
              "Enter the table password (Ctrl-D skips this table; it is not echoed): ")
    for typed, verdict, reason, warned in [
            (b"Kestrel-42\n", "  VALID     SECRET.KVF", None, False),
            (b"falcon-9\n", "  ENCRYPTED SECRET.KVF", "wrong password", True),
            (b"\n", "  ENCRYPTED SECRET.KVF", "wrong password", True),
            (b"\x04", "  ENCRYPTED SECRET.KVF", "no password given", False)]:
        status, shown = run_pty(["check", "enc"], work, answers=[(b"it is not echoed): ", typed)])
        what = "prompt answered %r" % typed
        check(prompt in shown, what + ": prompt wording", shown)
        secret = typed.strip(b"\n\x04").decode()
        check(not secret or secret not in shown, what + ": echoed", shown)
        lines = shown.replace("\r\n", "\n").split("\n")
        check(verdict in lines, what + ": verdict", shown)
        if reason:
            check(lines[lines.index(verdict) + 1] == "      " + reason, what + ": reason", shown)
        check(("corvex: SECRET.KVF: wrong password" in shown) == warned, what + ": warning", shown)
        check(status == (0 if reason is None else 8), what + ": exit status %d" % status)


def progress_width(work):
    directory = big_table(work, "wide")
    for columns in (40, 120):
        # On one processor the scan keeps to one thread, whose pace the bar
        # shows; two threads on a busy machine may show the second half's
        # steps at once.
        status, shown = run_pty(["check", "wide"], work, columns=columns, bar=True,
                                one_processor=True)
        bars = [part.replace("\x1b[K", "") for part in re.split(r"[\r\n]", shown)]
        bars = [part for part in bars if "table 1 of 1" in part]
        check(bars, "no bar at %d columns" % columns, shown[:400])
        check(not re.search(r"\rtable 1 of 1 [^\r\n]*%(?!\x1b\[K)", shown),
              "a bar not followed by clearing the rest of its line", shown[:400])
        check(all(len(part) <= columns - 1 for part in bars),
              "bar wider than %d columns" % columns, "\n".join(bars[:3]))
        check(any(part.endswith("100%") and "BIG.KVF" in part for part in bars),
              "bar does not reach its end at %d columns" % columns)
        # The table has no memo file: the scan is all the work, and the bar
        # moves through the upper half with it instead of jumping there.
        check(any(re.search(r"\] +(5[1-9]|[6-9][0-9])%$", part) for part in bars),
              "bar jumps from half to full at %d columns" % columns, "\n".join(bars[-5:]))
        check(status == 4, "big table check status %d" % status)
    # The fix's bar, after the check's list, rises through the upper half
    # too: the records are all its work.
    big_table(work, "fixbar", "pending")
    status, shown = run_pty(["fix", "-y", "--no-backup", "--log-limit", "1000", "fixbar"], work,
                            bar=True, one_processor=True)
    fix_bars = [part.replace("\x1b[K", "")
                for part in re.split(r"[\r\n]", shown.split("1 need fixing")[-1])]
    fix_bars = [part for part in fix_bars if "table 1 of 1" in part]
    check(status == 1 and any(re.search(r"\] +(5[1-9]|[6-9][0-9])%$", part) for part in fix_bars)
          and fix_bars and fix_bars[-1].endswith("100%"),
          "the fix's bar jumps from half to full (exit status %d)" % status, "\n".join(fix_bars))
    status, shown = run_pty(["check", "--no-progress", "wide"], work, columns=40, bar=True)
    check("table 1 of 1" not in shown, "--no-progress drew a bar")
    # Names of two-byte, three-byte wide and combined characters are cut
    # whole and measured in columns.
    for unit in ("\u00e9", "\u8868", "e\u0301"):
        directory = os.path.join(work, "wide-names")
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        os.link(os.path.join(work, "wide", "big.kvf"),
                os.path.join(directory, unit * 60 + ".kvf"))
        status, shown = run_pty(["check", "wide-names"], work, columns=40, bar=True,
                                one_processor=True)
        what = "bar of a name of %r" % unit
        check("\ufffd" not in shown, what + ": not UTF-8", repr(shown[:300]))
        bars = [part.replace("\x1b[K", "") for part in re.split(r"[\r\n]", shown)]
        bars = [part for part in bars if part.startswith("table 1 of 1 ")]
        check(bars and all(columns_of(part) <= 39 for part in bars), what + ": too wide",
              "\n".join(bars[:3]))


def columns_of(text):
    return sum(0 if unicodedata.combining(c) else
               2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def pending_alone(work, name):
    """A directory `name` holding only the sample table with transaction bits
    left; returns it and the table's bytes."""
    source = os.path.join(fresh_samples(work), "Pending.KVF")
    directory = os.path.join(work, name)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    shutil.copy(source, directory)
    return directory, open(source, "rb").read()


def backup_name_typed(work):
    directory, original = pending_alone(work, "typed")
    with open(os.path.join(directory, "taken.bak"), "wb") as f:
        f.write(b"keep")
    status, shown = run_pty(["fix", "typed"], work,
                            answers=[(b"[y/N] ", b"y\n"), (b"[y/n] ", b"y\n"), (b"cancels): ", b"typed/taken.bak\n"),
                                     (b"cancels): ", b"typed/mine.bak\n")])
    check(status == 1, "typed backup name: exit status %d" % status, shown)
    check("corvex: typed/taken.bak: exists; it is never replaced, choose another name" in shown,
          "an existing backup name was not refused", shown)
    check(open(os.path.join(directory, "taken.bak"), "rb").read() == b"keep",
          "an existing file was replaced by the backup")
    mine = os.path.join(directory, "mine.bak")
    check(os.path.exists(mine) and open(mine, "rb").read() == original,
          "the backup is not at the typed name", str(sorted(os.listdir(directory))))
    check(sorted(os.listdir(directory)) == ["Pending.KVF", "mine.bak", "taken.bak"],
          "files besides the typed backup", str(sorted(os.listdir(directory))))


def backup_prompt_cancelled(work):
    """Ctrl-D at the backup name cancels the backup; the question that follows
    is asked anew, and Ctrl-D there too cancels the fixes rather than fixing
    without a backup."""
    for last, fixed in [(b"y\n", False), (b"\x04", False), (b"n\n", True)]:
        directory, original = pending_alone(work, "cancelled")
        status, shown = run_pty(["fix", "cancelled"], work,
                                answers=[(b"[y/N] ", b"y\n"), (b"[y/n] ", b"y\n"), (b"cancels): ", b"\x04"),
                                         (b"for this file? [y/n] ", last)])
        what = "backup name cancelled, then %r" % last
        check("\nBackup canceled. Do you wish to cancel fixes for this file? [y/n] "
              in shown, what + ": question", shown)
        now = open(os.path.join(directory, "Pending.KVF"), "rb").read()
        check((now != original) == fixed, what + ": table changed %s" % (now != original), shown)
        check(status == (1 if fixed else 4), what + ": exit status %d" % status, shown)
        check(os.listdir(directory) == ["Pending.KVF"], what + ": a backup was made")


def sample_alone(work, name, sample):
    """A directory `name` holding only the sample table `sample`; returns it
    and the table's bytes."""
    source = os.path.join(fresh_samples(work), sample)
    directory = os.path.join(work, name)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    shutil.copy(source, directory)
    return directory, open(source, "rb").read()


def questions_left(work):
    """Ctrl-D at the backup offer cancels the table's fixes; SIGINT, SIGTERM or
    SIGHUP at any question ends the run at once as an interrupt."""
    for sample, args, question, left, reason, expected in [
            ("Pending.KVF", [], b"copy? [y/n] ", b"\x04", "cancelled", 4),
            ("Pending.KVF", [], b"copy? [y/n] ", signal.SIGINT,
             "not fixed: interrupted", 4 | 32),
            ("Pending.KVF", [], b"cancels): ", signal.SIGTERM, "not fixed: interrupted", 4 | 32),
            ("Pending.KVF", [], b"copy? [y/n] ", signal.SIGHUP,
             "not fixed: interrupted", 4 | 32),
            ("torn.kvf", ["--no-backup"], b"those bytes? [y/n] ", signal.SIGHUP,
             "not fixed: interrupted", 4 | 32),
            ("torn.kvf", ["--no-backup"], b"those bytes? [y/n] ", signal.SIGTERM,
             "not fixed: interrupted", 4 | 32),
            ("torn.kvf", ["--no-backup"], b"those bytes? [y/n] ", b"\x04",
             "extra bytes kept (7 bytes)", 4)]:
        what = "%s left by %r at %r" % (sample, left, question)
        directory, original = sample_alone(work, "left", sample)
        log = os.path.join(work, "left.log")
        args = ["fix", "--log", log] + args + ["left"]
        if isinstance(left, bytes):
            answers = [(question, left)]
            if question.startswith(b"cancels"):
                answers.insert(0, (b"copy? [y/n] ", b"y\n"))
            status, shown = run_pty(args, work, answers=[(b"[y/N] ", b"y\n")] + answers)
        else:
            answers = [(b"copy? [y/n] ", b"y\n")] if question == b"cancels): " else []
            answers.insert(0, (b"[y/N] ", b"y\n"))
            status, shown = run_pty(args, work, answers=answers,
                                    interrupt_when=lambda s: s.endswith(question),
                                    signal_number=left)
        # The list after the question (a preview of the check's comes before).
        after = shown.split(question.decode())[-1]
        lines = after.replace("\r\n", "\n").split("\n")
        entry = "* " + sample.upper()
        check(status == expected, what + ": exit status %d" % status, shown)
        check(lines.count(entry) == 1, what + ": the list printed once", shown)
        check(entry in lines and "      " + reason in lines[lines.index(entry) + 1:],
              what + ": reason", shown)
        check(open(os.path.join(directory, sample), "rb").read() == original,
              what + ": the table changed", shown)
        interrupted = open(log, "rb").read().endswith(b"\r\n*** Interrupted ***\r\n")
        check(interrupted == (expected & 32 != 0), what + ": log", shown)
        check("have been fixed" not in shown, what + ": closing notice", shown)
def fix_shows_then_asks_once(work):
    """An interactive fix lists what the check found, with reasons and
    summary, then asks once before its first backup question; only y or yes
    goes on."""
    for answer, goes_on in [(b"n\n", False), (b"\n", False), (b"\x04", False),
                            (b"yes please\n", False), (b"YES\n", True), (b"y\n", True)]:
        directory, original = pending_alone(work, "asked")
        status, shown = run_pty(["fix", "asked"], work,
                                answers=[(b"[y/N] ", answer), (b"[y/n] ", b"n\n")])
        what = "fix confirmation answered %r" % answer
        before = shown.split("Fix 1 table? [y/N] ")
        check(len(before) == 2, what + ": not asked once", shown)
        check("* PENDING.KVF\r\n      transaction bits left in records\r\n" in before[0] and
              "0 valid, 1 need fixing, 0 not judged; log: corvex.log" in before[0],
              what + ": the check's list and summary did not come first", shown)
        check(("copy? [y/n]" in shown) == goes_on, what + ": backup question",
              shown)
        check(("corvex: nothing was changed\r\n" in shown) != goes_on, what + ": no word", shown)
        now = open(os.path.join(directory, "Pending.KVF"), "rb").read()
        check((now != original) == goes_on, what + ": table changed %s" % (now != original), shown)
        # Declined, the exit status is the check's.
        check(status == (1 if goes_on else 4), what + ": exit status %d" % status, shown)
    # A signal at the question ends the run as an interrupt, changing nothing.
    directory, original = pending_alone(work, "asked")
    status, shown = run_pty(["fix", "asked"], work,
                            interrupt_when=lambda shown: b"[y/N] " in shown)
    check(status == 4 | 32, "SIGINT at the confirmation: exit status %d" % status, shown)
    check(open(os.path.join(directory, "Pending.KVF"), "rb").read() == original,
          "SIGINT at the confirmation changed the table", shown)
    # Options answer the questions they name, never this one.
    backups = os.path.join(work, "asked-bak")
    os.makedirs(backups, exist_ok=True)
    for options in (["--no-backup"], ["--backup-dir", backups], ["--no-backup", "--truncate"],
                    ["--no-backup", "--no-truncate"]):
        directory, original = pending_alone(work, "asked")
        status, shown = run_pty(["fix"] + options + ["asked"], work,
                                answers=[(b"[y/N] ", b"n\n")])
        what = "fix %s" % " ".join(options)
        check("Fix 1 table? [y/N] " in shown, what + ": not asked", shown)
        check("corvex: nothing was changed\r\n" in shown and status == 4,
              what + ": declined, exit status %d" % status, shown)
        check(open(os.path.join(directory, "Pending.KVF"), "rb").read() == original and
              os.listdir(directory) == ["Pending.KVF"] and os.listdir(backups) == [],
              what + ": declined, yet changed", shown)
    # With stdout redirected the list lands there once; what the check found
    # is shown on the terminal.
    directory, original = pending_alone(work, "asked")
    listing = os.path.join(work, "asked-list.txt")
    status, shown = run_pty(["fix", "asked"], work, stdout_path=listing,
                            answers=[(b"[y/N] ", b"y\n"), (b"copy? [y/n] ", b"n\n")])
    check(status == 1 and open(listing).read() == "  FIXED       PENDING.KVF\n" and
          "* PENDING.KVF\r\n      transaction bits left in records\r\n" in shown,
          "fix with stdout redirected (exit status %d)" % status, open(listing).read())
    # A dry run changes nothing, so it never asks.
    directory, original = pending_alone(work, "asked")
    status, shown = run_pty(["fix", "--dry-run", "asked"], work)
    check("[y/N]" not in shown and "[y/n]" not in shown and status == 1,
          "--dry-run asked (exit status %d)" % status, shown)


def yes_answers_every_question(work):
    """-y answers every yes/no question Yes, at a terminal or not: the fix goes
    on, each backup is saved under the offered name (never replacing a file)
    unless an option says otherwise, extra bytes are cut unless
    --no-truncate. A password is still asked."""
    backups = os.path.join(work, "yes-bak")
    for sample, options, terminal, backup, size_cut in [
            ("Pending.KVF", [], True, "PENDING.KVF.bak", None),
            ("Pending.KVF", [], False, "PENDING.KVF.bak", None),
            ("Pending.KVF", [], True, "PENDING.KVF.bak.1", None),  # .bak kept
            ("torn.kvf", [], True, "TORN.KVF.bak", True),
            ("torn.kvf", ["--no-truncate"], False, "TORN.KVF.bak", False),
            ("torn.kvf", ["--no-backup"], True, None, True),
            ("torn.kvf", ["--backup-dir", backups], False, "yes-bak/TORN.KVF.bak", True)]:
        what = "-y %s on %s (%s)" % (" ".join(options), sample,
                                     "terminal" if terminal else "pipe")
        directory, original = sample_alone(work, "yes", sample)
        shutil.rmtree(backups, ignore_errors=True)
        os.makedirs(backups)
        if backup and backup.endswith(".1"):
            with open(os.path.join(directory, backup[:-2]), "wb") as f:
                f.write(b"keep")
        args = ["fix", "-y"] + options + ["yes"]
        if terminal:
            status, shown = run_pty(args, work)
        else:
            status, out, shown = run_pipe(args, work)
        check("[y/N]" not in shown and "[y/n] " not in shown and "cancels):" not in shown,
              what + ": asked", shown)
        now = open(os.path.join(directory, sample), "rb").read()
        check(status == (4 if size_cut is False else 1), what + ": exit status %d" % status, shown)
        # Kept extra bytes were the torn table's only fault.
        check((now != original) == (size_cut is not False), what + ": changed", shown)
        if size_cut is not None:
            check((len(now) < len(original)) == size_cut, what + ": extra bytes", shown)
        saved = [os.path.relpath(os.path.join(root, name), work)
                 for where in (directory, backups) for root, _, names in os.walk(where)
                 for name in names]
        expected = {os.path.join("yes", sample)}
        if backup:
            saved_as = backup if backup.startswith("yes-bak") else os.path.join("yes", backup)
            expected.add(saved_as)
            check(open(os.path.join(work, saved_as), "rb").read() == original,
                  what + ": the backup is not the table as it was", shown)
        if backup and backup.endswith(".1"):
            expected.add(os.path.join("yes", backup[:-2]))
            check(open(os.path.join(directory, backup[:-2]), "rb").read() == b"keep",
                  what + ": an existing file was replaced", shown)
        check(set(saved) == expected, what + ": files %s" % sorted(saved), shown)
    # The password of an encrypted table is still asked.
    directory, _ = sample_alone(work, "yes", "Sealed.kvf")
    status, shown = run_pty(["fix", "-y", "--no-backup", "yes"], work,
                            answers=[(b"it is not echoed): ", b"harrier7\n")])
    check("it is not echoed): " in shown and status == 1,
          "-y and a password: exit status %d" % status, shown)


def names_escaped(work):
    """A name's control bytes never reach the terminal raw: not in the list,
    the bar, the password prompt, the questions or the notes; off a terminal
    the list escapes them too, one line a table."""
    samples = fresh_samples(work)
    directory = os.path.join(work, "esc")
    os.makedirs(directory)
    pending, secret = "x\x1b[2Jclear.kvf", "s\x1b]0;t\x07.kvf"
    shutil.copy(os.path.join(samples, "Pending.KVF"), os.path.join(directory, pending))
    shutil.copy(os.path.join(samples, "Secret.kvf"), os.path.join(directory, secret))
    status, shown = run_pty(["fix", "esc"], work, bar=True,
                            answers=[(b"it is not echoed): ", b"falcon-9\n"), (b"[y/N] ", b"y\n"),
                                     (b"copy? [y/n] ", b"y\n"), (b"cancels): ", b"\n")])
    check(status == 1 | 8, "escaped names: exit status %d" % status, shown)
    check("\x1b[2J" not in shown and "\x1b]0;" not in shown and "\x07" not in shown,
          "a name's control bytes reached the terminal", repr(shown))
    for what, text in [
            ("password prompt", "Table 'S\\033]0;T\\a.KVF' must be decrypted"),
            ("wrong password note", "corvex: S\\033]0;T\\a.KVF: wrong password"),
            ("bar", "X\\033[2JCLEAR.KVF ["),
            ("list", "\r\n* X\\033[2JCLEAR.KVF\r\n"),
            ("backup question", "changes to 'X\\033[2JCLEAR.KVF'."),
            ("backup name", "[esc/X\\033[2JCLEAR.KVF.bak] ("),
            ("fixed entry", "\r\n  FIXED       X\\033[2JCLEAR.KVF\r\n")]:
        check(text in shown, "escaped names: " + what, repr(shown))
    check(os.path.exists(os.path.join(directory, "X\x1b[2JCLEAR.KVF.bak")),
          "escaped names: the backup is not at the name offered", str(os.listdir(directory)))
    shutil.copy(os.path.join(samples, "Customers.kvf"), os.path.join(directory, "n\nl.kvf"))
    status, out, err = run_pipe(["check", "esc"], work)
    check(out.split("\n") == ["  VALID     N\\nL.KVF", "  ENCRYPTED S\\033]0;T\\a.KVF",
                              "  VALID     X\\033[2JCLEAR.KVF", ""],
          "escaped names off a terminal", out)


def log_bound(work):
    """Without --log-limit the log stops at 64 MiB, said on stderr; the fix
    goes on to its end and the exit status does not change. A limit given
    keeps its meaning and is not told."""
    bound = 64 << 20
    # A line a record, the long name making each over 250 bytes.
    source = big_table(work, "bound-source", "pending", file=LONG_FILE, records=300000)
    table = os.path.join(source, LONG_FILE)
    for options, size, told in [([], bound, True), (["--log-limit", "0"], None, False),
                                (["--log-limit", "1000"], 1000, False)]:
        directory = os.path.join(work, "bound")
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        shutil.copy(table, directory)
        status, out, err = run_pipe(["fix", "-y", "--no-backup"] + options + ["bound"], work)
        what = "log bound with %s" % (" ".join(options) or "no --log-limit")
        log = os.path.getsize(os.path.join(work, "corvex.log"))
        check(status == 1 and out == "  FIXED       " + LONG_ENTRY + "\n",
              what + ": exit status %d" % status, err)
        check(log == size if size else log > bound, what + ": log of %d bytes" % log)
        line = ("corvex: the log stopped at 67108864 bytes, its default limit; "
                "--log-limit 0 keeps everything\n")
        check((err.count(line) == 1) == told and ("--log-limit" in err) == told,
              what + ": stderr", err)
    os.remove(os.path.join(work, "corvex.log"))


def interrupted_fix_at_a_terminal(work):
    """The list after an interrupted fix starts on a line the bar was cleared
    from, not behind the bar's last drawing."""
    # Nothing holds the run back while the test reads the terminal: a larger
    # table leaves a busy machine time to send the signal during the fix.
    big_table(work, "stopbar", "pending", records=4 * BIG_RECORDS)

    def in_the_fix(shown):
        # The check's bar ends at 100%; the fix's starts again.
        after = shown.split(b"100%", 1)
        return len(after) == 2 and re.search(rb"\] +[1-9][0-9]?%", after[1]) is not None

    status, shown = run_pty(["fix", "-y", "--no-backup", "--log-limit", "1000", "stopbar"], work,
                            interrupt_when=in_the_fix, bar=True)
    check(status == 4 | 32, "interrupted fix at a terminal: exit status %d" % status, shown[-300:])
    check("\r\x1b[K* BIG.KVF\r\n" in shown, "the bar was left before the list", repr(shown[-300:]))


def quiet_and_verbose_in_a_pipe(work):
    samples = fresh_samples(work)
    status, everything, _ = run_pipe(["check", "t"], work)
    status_q, quiet, _ = run_pipe(["check", "-q", "t"], work)
    check(status_q == status, "-q changed the exit status")
    check(quiet.splitlines() == [l for l in everything.splitlines() if "  VALID     " not in l],
          "-q list", quiet)
    valid = os.path.join(work, "valid")
    os.makedirs(valid)
    shutil.copy(os.path.join(samples, "Customers.kvf"), valid)
    status_q, quiet, errors = run_pipe(["check", "-q", "valid"], work)
    check(status_q == 0 and quiet == "" and errors == "", "-q with every table valid", quiet)
    status_v, verbose, _ = run_pipe(["check", "-v", "t"], work)
    check(status_v == status, "-v changed the exit status")
    check("* TORN.KVF\n      file size 1327 bytes, the header says 1320\n" in verbose,
          "-v reason", verbose)
    check("  ENCRYPTED SEALED.KVF\n      no password given\n" in verbose, "-v no password",
          verbose)
    check(verbose.endswith("3 valid, 4 need fixing, 3 not judged; log: corvex.log\n"),
          "-v summary", verbose)
    check(everything.count("\n") == 10 and "      " not in everything,
          "a pipe without -v got reasons", everything)


def password_warnings(work):
    fresh_samples(work)
    listing = os.path.join(work, "pw-listing.txt")
    with open(listing, "w") as f:
        f.write("# passwords of the samples\n  \t\n  secret \t=Kestrel-42\nSEALED.KVF=harrier7\n")
    status, out, err = run_pipe(["check", "--password-file", listing, "--password", "nosuch=x",
                                 "--password", "Sealed=wrong", "t"], work)
    check("corvex: password for NOSUCH: no table of that name in t\n" in err,
          "unknown table warning", err)
    check("  VALID     SECRET.KVF\n" in out, "a name without .kvf did not match", out)
    check("corvex: SEALED.KVF: wrong password; the table is skipped\n" in err,
          "wrong password warning (a --password wins over the file)", err)
    check(status == 12, "password warnings exit status %d" % status)


def progress_pipe(args, cwd):
    """Starts corvex with --progress on a one-page pipe: once the pipe is full
    it waits for us, so a signal sent on a progress line lands near it (a line
    a batch of records: the table's name must make the lines long). corvex
    runs on one processor: a scan in two halves shows the second half's steps
    with the first's, and when the second thread starts first, the bar's
    first step after 0 may already lie past the tenth these tests stop in."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    one = {min(os.sched_getaffinity(0))}
    process = subprocess.Popen([CORVEX] + args + ["--progress=%d" % write_end], cwd=cwd,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, pass_fds=(write_end,),
                               preexec_fn=lambda: os.sched_setaffinity(0, one))
    os.close(write_end)
    return process, read_end


def interrupt_on(process, read_end, pass_name):
    """Reads progress lines until one of `pass_name` in the first tenth of the
    table, sends SIGINT, then drains the rest."""
    buffered = b""
    sent = False
    while True:
        chunk = os.read(read_end, 4096)
        if not chunk:
            break
        buffered += chunk
        *lines, buffered = buffered.split(b"\n")
        for line in lines:
            words = line.split()
            if (not sent and words[0].decode() == pass_name and
                    0 < int(words[3]) < int(words[4]) // 10):
                process.send_signal(signal.SIGINT)
                sent = True
    os.close(read_end)
    out, err = process.communicate()
    return sent, process.returncode, out.decode(), err.decode()


def records_cleared(path):
    data = open(path, "rb").read()
    first = len(data) - BIG_RECORDS * 32
    return sum(1 for n in range(BIG_RECORDS) if data[first + 32 * n] & 0x90 == 0)


def interrupted_check(work):
    directory = big_table(work, "stopcheck", file=LONG_FILE)
    before = open(os.path.join(directory, LONG_FILE), "rb").read()
    process, read_end = progress_pipe(["check", "-v", "stopcheck"], work)
    sent, status, out, err = interrupt_on(process, read_end, "check")
    check(sent, "check: no progress line to interrupt on")
    check(status == 32, "interrupted check exit status %d" % status, err)
    check(out == "  " + LONG_ENTRY + "\n      not checked to the end: interrupted\n"
          "0 valid, 0 need fixing, 0 not judged, 1 not finished; log: corvex.log\n",
          "interrupted check list", out)
    log = open(os.path.join(work, "corvex.log"), "rb").read()
    check(log.endswith(b"\r\n*** Interrupted ***\r\n"), "interrupted check log", log[-200:])
    check(open(os.path.join(directory, LONG_FILE), "rb").read() == before,
          "the check changed the table")


def interrupted_fix(work):
    directory = big_table(work, "stopfix", "pending", file=LONG_FILE)
    process, read_end = progress_pipe(["fix", "--no-backup", "--truncate", "stopfix"], work)
    sent, status, out, err = interrupt_on(process, read_end, "fix")
    check(sent, "fix: no progress line to interrupt on")
    check(status == 4 | 32, "interrupted fix exit status %d" % status, err)
    check(out == "* " + LONG_ENTRY + "\n", "interrupted fix list", out)
    log = open(os.path.join(work, "corvex.log"), "rb").read()
    check(log.endswith(b"\r\n*** Interrupted ***\r\n"), "interrupted fix log", log[-200:])
    check(b"Finished fixes" not in log and b"Successfully fixed" not in log,
          "interrupted fix claims to have finished", log[-300:])
    reset = log.count(b"    Successfully reset transaction bits in " + LONG_ENTRY.encode() +
                      b", record: ")
    cleared = records_cleared(os.path.join(directory, LONG_FILE))
    check(0 < reset < BIG_RECORDS and cleared == reset,
          "log says %d records reset, the file has %d" % (reset, cleared))
    status, out, _ = run_pipe(["check", "-v", "stopfix"], work)
    check(status == 4 and "* " + LONG_ENTRY + "\n      transaction bits left in records\n" in out,
          "check after an interrupted fix", out)
    status, out, _ = run_pipe(["fix", "--no-backup", "--log-limit", "1000", "stopfix"], work)
    check(status == 1 and out == "  FIXED       " + LONG_ENTRY + "\n", "fix after an interrupted fix",
          out)
    check(records_cleared(os.path.join(directory, LONG_FILE)) == BIG_RECORDS,
          "records left after the second fix")


def dry_run_without_storage(work):
    """A dry run whose changes outgrow its memory while TMPDIR is missing
    says so on stderr, in the list and in the log, and exits with bit 8; the
    table is not blamed for it."""
    directory = big_table(work, "nostore", "pending", records=2000000)
    log = os.path.join(work, "nostore.log")
    env = dict(os.environ, TMPDIR=os.path.join(work, "missing"))
    # The cause is logged after every record's line: past the default bound.
    done = subprocess.run([CORVEX, "fix", "-v", "--dry-run", "--no-backup", "--log", log,
                           "--log-limit", "0", directory], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=env)
    why = "dry run could not hold its changes: No such file or directory"
    shown = done.stdout + done.stderr
    check(done.returncode & 8 != 0, "dry run without storage: exit %d" % done.returncode, shown)
    check("corvex: " + why in done.stderr, "dry run without storage: stderr", shown)
    check("      not fixed: " + why + "\n" in done.stdout, "dry run without storage: list", shown)
    check(("    Cause: " + why + ".\r\n").encode() in open(log, "rb").read(),
          "dry run without storage: log", shown)
    shutil.rmtree(directory)


def main():
    work = tempfile.mkdtemp()
    try:
        for test in (terminal_reasons_and_summary, password_prompt, progress_width,
                     backup_name_typed, backup_prompt_cancelled, questions_left,
                     fix_shows_then_asks_once, yes_answers_every_question, names_escaped,
                     log_bound,
                     interrupted_fix_at_a_terminal,
                     quiet_and_verbose_in_a_pipe, password_warnings, interrupted_check,
                     interrupted_fix, dry_run_without_storage):
            test(work)
    finally:
        shutil.rmtree(work)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("cli terminal end-to-end: ok")
    return 0


sys.exit(main())
