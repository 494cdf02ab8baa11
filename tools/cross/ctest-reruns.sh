#!/usr/bin/env bash
# Runs a ctest command that retries failed tests (--repeat until-pass:N) and
# names, at the end of its output, every test that passed only on a retry,
# with the GoogleTest cases that failed in its failed try. A race or a
# timing fault fails once, not twice: without the names such a test would
# read as passed, its failure only in the scrolled log.
#
#   tools/cross/ctest-reruns.sh SUMMARY_FILE COMMAND [ARG...]
#
# COMMAND is the whole ctest command (a wrapper in front of it is fine). Its
# output goes on to stdout as it comes; SUMMARY_FILE receives the one-line
# summary too (empty when no test needed a retry), for a caller that prints
# it again beside its own totals. Exits with the command's status.
set -euo pipefail

[ $# -ge 2 ] || {
  echo "usage: $0 SUMMARY_FILE COMMAND [ARG...]" >&2
  exit 2
}
summary_file=$1
shift

out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
"$@" 2>&1 | tee "$out" || status=$?

# ctest writes one result line per try, "1/9 Test #1: NAME ....***Failed"
# for the first and "    Test #1: NAME ....   Passed" for a retry; with
# --output-on-failure the failed try's output follows its result line, and
# GoogleTest names each failed case in it as "[  FAILED  ] Suite.Case" (and
# counts them as "[  FAILED  ] 1 test, listed below:", which names none).
reruns=$(awk '
  /Test +#[0-9]+: / {
    line = $0
    sub(/.*Test +#[0-9]+: /, "", line)
    name = line
    sub(/ .*/, "", name)
    passed = (line ~ /\.+ +Passed/)
    if (!(name in seen)) { seen[name] = 1; order[++n] = name }
    if (!passed) failed[name] = 1
    last[name] = passed
    current = passed ? "" : name
    next
  }
  /^ *Start +[0-9]+: / { current = ""; next }
  current != "" && /^\[  FAILED  \] [^ ,.]+\.[^ ,]+/ {
    c = $0
    sub(/^\[  FAILED  \] /, "", c)
    sub(/[ ,].*/, "", c)
    if (!((current, c) in named)) {
      named[current, c] = 1
      cases[current] = cases[current] (cases[current] == "" ? "" : " ") c
    }
  }
  END {
    sep = ""
    for (i = 1; i <= n; i++) {
      t = order[i]
      if (!(t in failed) || !last[t]) continue
      printf "%s%s", sep, t
      if (cases[t] != "") printf " (%s)", cases[t]
      sep = ", "
    }
  }
' "$out")

if [ -n "$reruns" ]; then
  line="passed only on a retry: $reruns"
  echo
  echo "$line"
  echo "$line" >"$summary_file"
else
  : >"$summary_file"
fi
exit $status
