#!/usr/bin/env python3
"""Names the tests of a test step that did not run, with their reasons.

    tools/test-skips.py --step NAME [--summary FILE] [--left-out TESTS REASON]
                        REPORT_DIR

REPORT_DIR holds GoogleTest's XML reports of the step, one a CTest test
(GTEST_OUTPUT, set by tandu_add_test_shards in CMakeLists.txt). Every skipped
test is named with the message it gave and where it skipped; --left-out names
tests that the step filtered out itself (TESTS a colon list, as for
--gtest_filter), with the step's reason. CTest counts a shard whose tests
skipped as passed, so this list is the only place a test that never ran shows.

Run as root, a skip fails the step (exit status 1) unless tests/allowed-skips.txt
allows it: on the machine the README names, after the setup's installs, root
has every namespace, firewall tool, engine stand-in, SSH server and browser a
test asks for, so a skip there is a fault of the test or of the setup. Run as
another user, skips are listed only: that user may lack what root has.

The list goes to stdout, and is appended to FILE as well with --summary, for
the caller's own summary at the end of a long run.
"""

import argparse
import fnmatch
import glob
import os
import re
import sys
import xml.etree.ElementTree as ET

ROOT_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ALLOWED = os.path.join(ROOT_DIR, "tests", "allowed-skips.txt")
# A reason is shown on one line, and a long one is cut.
REASON_LIMIT = 300


def read_allowed(path):
    """(step, test pattern, reason pattern) of each line of the allow-list."""
    rules = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(None, 2)
            if len(parts) != 3:
                sys.exit(f"test-skips: {path}:{number}: want STEP TEST REASON")
            try:
                rules.append((parts[0], parts[1], re.compile(parts[2])))
            except re.error as e:
                sys.exit(f"test-skips: {path}:{number}: {e}")
    return rules


def allowed(rules, step, test, reason):
    return any(
        s in ("*", step) and fnmatch.fnmatchcase(test, t) and r.search(reason)
        for s, t, r in rules
    )


def one_line(text):
    text = " / ".join(part.strip() for part in text.strip().splitlines() if part.strip())
    return text if len(text) <= REASON_LIMIT else text[: REASON_LIMIT - 1] + "…"


def read_reports(directory):
    """(tests run, [(test, reason, where)]) of every report in directory."""
    ran, skipped = 0, []
    for path in sorted(glob.glob(os.path.join(directory, "*.xml"))):
        try:
            tree = ET.parse(path)
        except ET.ParseError as e:
            # A shard killed while writing: CTest has failed it already.
            print(f"test-skips: {path}: {e}", file=sys.stderr)
            continue
        for case in tree.iter("testcase"):
            if case.get("status", "run") != "run":
                continue
            ran += 1
            if case.get("result") != "skipped":
                continue
            test = f"{case.get('classname')}.{case.get('name')}"
            node = case.find("skipped")
            message = node.get("message", "") if node is not None else ""
            # GoogleTest puts "file:line" of the skip first.
            where, _, reason = message.partition("\n")
            if not reason:
                where, reason = "", where
            skipped.append((test, one_line(reason) or "(no reason given)", where))
    return ran, skipped


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--step", required=True, help="the step's name: asan, tsan or mips")
    p.add_argument("--title", help="how the list names the step (default: the step)")
    p.add_argument("--summary", help="a file the list is appended to as well")
    p.add_argument(
        "--left-out",
        nargs=2,
        action="append",
        default=[],
        metavar=("TESTS", "REASON"),
        help="tests the step filtered out (a colon list), and why",
    )
    p.add_argument("--allowed", default=ALLOWED, help=argparse.SUPPRESS)
    p.add_argument("reports")
    args = p.parse_args()

    rules = read_allowed(args.allowed)
    ran, skipped = read_reports(args.reports)
    in_reports = len(skipped)
    for tests, reason in args.left_out:
        skipped += [(t, one_line(reason), "") for t in tests.split(":") if t]
    title = args.title or args.step
    strict = os.geteuid() == 0

    head = f"{title}: {ran} tests run, {in_reports} of them skipped"
    if len(skipped) > in_reports:
        head += f", {len(skipped) - in_reports} left out"
    lines = [head]
    refused = []
    if ran == 0:
        # No shard wrote a report: nothing can be said of what ran.
        lines.append(f"  no GoogleTest report in {args.reports}")
        refused.append(args.reports)
    for test, reason, where in sorted(skipped):
        ok = allowed(rules, args.step, test, reason)
        mark = "" if ok or not strict else "  (not allowed as root)"
        lines.append(f"  {test}: {reason}" + (f" [{where}]" if where else "") + mark)
        if not ok:
            refused.append(test)
    if ran == 0 and strict:
        lines.append(f"{title}: this fails the run: nothing tells what ran")
    elif refused and strict:
        lines.append(
            f"{title}: this fails the run: as root on this machine every test runs but for the skips "
            f"tests/allowed-skips.txt allows"
        )
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    if args.summary:
        with open(args.summary, "a", encoding="utf-8") as f:
            f.write(text)
    return 1 if refused and strict else 0


if __name__ == "__main__":
    sys.exit(main())
