#!/usr/bin/env bash
# Soaks the fuzz targets: builds them (tools/build-native.sh fuzz) and runs each in turn for a time or
# a number of executions, on the corpus the test runs keep ($KELVRA_BUILD/native/fuzz-corpus/NAME,
# seeded from tests/fuzz/seeds/NAME).  Ends with a table: target, executions, seconds, findings.
# Inputs that crash are kept in $KELVRA_BUILD/fuzz-findings/NAME/.
#
#   tools/fuzz.sh [SECONDS] [TARGET...]        default 3600 seconds for each target
#   tools/fuzz.sh --runs N [TARGET...]         N executions of each target instead
#
# TARGET is a name without "fuzz_" (files_archive_reader, images_png, ...); none means all.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
. "$here/common.sh"

budget=(-max_total_time=3600)
if [ "${1:-}" = "--runs" ]; then
  [ $# -ge 2 ] || { echo "usage: tools/fuzz.sh --runs N [TARGET...]" >&2; exit 2; }
  budget=(-runs="$2"); shift 2
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  [ "$1" -gt 0 ] || { echo "fuzz: SECONDS must be above 0" >&2; exit 2; }
  budget=(-max_total_time="$1"); shift
fi

bash "$here/build-native.sh" fuzz >/dev/null
fuzz="$top/$KELVRA_BUILD/fuzz"
if [ $# -eq 0 ]; then
  set -- $(cd "$fuzz" && ls fuzz_* 2>/dev/null | sed 's/^fuzz_//')
fi

rows=()
failed=0
for name in "$@"; do
  program="$fuzz/fuzz_$name"
  [ -x "$program" ] || { echo "fuzz: no target $name" >&2; exit 2; }
  corpus="$top/$KELVRA_BUILD/native/fuzz-corpus/$name"
  findings="$top/$KELVRA_BUILD/fuzz-findings/$name"
  mkdir -p "$corpus" "$findings"
  seeds=()
  [ -d "$top/tests/fuzz/seeds/$name" ] && seeds=("$top/tests/fuzz/seeds/$name")
  log="$findings/last-run.log"
  # Findings of this run only: inputs kept from earlier runs are older than this mark.
  mark="$findings/.started"
  touch "$mark"
  echo "fuzz: $name (${budget[*]})"
  start=$(date +%s)
  rc=0
  (cd "$corpus" && "$program" "${budget[@]}" -rss_limit_mb=2048 -print_final_stats=1 \
     -artifact_prefix="$findings/" "$corpus" "${seeds[@]}") >"$log" 2>&1 || rc=$?
  seconds=$(( $(date +%s) - start ))
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -n 1)
  found=$(find "$findings" -maxdepth 1 -type f -newer "$mark" \
             \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  [ "$rc" = 0 ] || failed=1
  rows+=("$(printf '%-28s %12s %8s %8s' "$name" "${runs:-?}" "$seconds" "$found")")
done

printf '%-28s %12s %8s %8s\n' target executions seconds findings
printf '%s\n' "${rows[@]}"
[ "$failed" = 0 ] || { echo "fuzz: a target stopped on a finding; its input and log are in $top/$KELVRA_BUILD/fuzz-findings/"; exit 1; }
