#!/usr/bin/env bash
# Runs the shell blocks (```sh) of one section of a Markdown page, as written,
# one after the other in one bash (set -e: the first failing command fails
# the run), from the current directory. Whatever the blocks leave running is
# stopped afterwards: they run in a process group of their own, which is
# killed at the end, and the run fails if the blocks did not stop everything
# themselves.
#
#   run_doc_blocks.sh PAGE "SECTION TITLE"
#
# Runs of this script on one machine take turns (a lock in /tmp): the
# sections name fixed loopback addresses and ports.
set -euo pipefail
page=$1
title=$2

script=$(mktemp /tmp/bkcore-doc-blocks.XXXXXX)
trap 'rm -f "$script"' EXIT
{
  echo "set -e -o pipefail"
  awk -v title="## $title" '
    $0 == title { on = 1; next }
    on && /^## / { on = 0 }
    on && /^```sh$/ { block = 1; next }
    block && /^```$/ { block = 0; print ""; next }
    block { print }' "$page"
} >"$script"
if ! grep -qv '^set -e' "$script"; then
  echo "run_doc_blocks: no shell block in section '$title' of $page" >&2
  exit 1
fi

exec 9>/tmp/bkcore-doc-blocks.lock
flock 9

echo "== running the shell blocks of '$title' ($page)"
setsid bash -x "$script" &
group=$!
status=0
wait "$group" || status=$?
if pgrep -g "$group" >/dev/null; then
  echo "run_doc_blocks: the blocks left processes running:" >&2
  pgrep -a -g "$group" >&2 || true
  kill -TERM -- "-$group" 2>/dev/null || true
  for _ in $(seq 50); do pgrep -g "$group" >/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$group" 2>/dev/null || true
  [ "$status" -ne 0 ] || status=1
fi
if [ "$status" -ne 0 ]; then echo "run_doc_blocks: failed (status $status)" >&2; fi
exit "$status"
