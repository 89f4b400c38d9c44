#!/usr/bin/env bash
# tests/scenario/telemetry_digests.sh [--refresh]
# The telemetry.csv of `make run`, of every scenario of sim/scenarios and of the corners of the example
# sweep must be byte-for-byte those whose digests telemetry_digests.txt holds: a change that only makes
# the emulator faster (or tidies it) changes no result. RIG (default build/bin/rig) runs them on KEL_ELF
# (default build/firmware/kel.elf).
# --refresh writes the digests of every run (the whole sweep too) into telemetry_digests.txt, its
# comment kept: for a change that is meant to alter results, whose commit then says why they moved.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
data=$here/telemetry_digests.txt
rig=${RIG:-$repo/build/bin/rig}
image=${KEL_ELF:-$repo/build/firmware/kel.elf}

if [ "${1:-}" = --refresh ]; then
  new=$(mktemp)
  trap 'rm -f "$new"' EXIT
  { grep '^#' "$data"; "$repo/scripts/csv-digests" "$rig" "$image"; } >"$new"
  mv "$new" "$data"
  echo "telemetry_digests.txt: $(grep -vc '^#' "$data") digests written"
  exit 0
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The runs' own progress goes to the log, shown only when a run fails.
if ! actual=$("$repo/scripts/csv-digests" --corners "$rig" "$image" 2>"$log"); then
  tail -20 "$log"
  echo "scripts/csv-digests failed: no digests compared" >&2
  exit 1
fi
bad=0
while read -r sum run; do
  want=$(grep -v '^#' "$data" | awk -v run="$run" '{ s = $1; $1 = ""; sub(/^ +/, ""); if ($0 == run) print s }')
  if [ -z "$want" ]; then
    echo "no digest for: $run"
    bad=1
  elif [ "$want" != "$sum" ]; then
    echo "telemetry changed: $run"
    bad=1
  fi
done <<<"$actual"
if [ "$bad" = 1 ]; then
  cat <<MSG

These runs' telemetry.csv differ from tests/scenario/telemetry_digests.txt (or have no digest there).
A change meant only to make things faster, or to tidy them, must leave every byte as it was: look for
what moved (scripts/csv-digests with the old and the new rig, then diff the runs' telemetry.csv).
A change meant to alter results (the firmware, a model, a scenario) refreshes the digests with
  tests/scenario/telemetry_digests.sh --refresh
and says in its commit why the results moved.
MSG
  exit 1
fi
echo "$(wc -l <<<"$actual") telemetry files byte-identical to their digests"
