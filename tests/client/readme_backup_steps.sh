#!/bin/bash
# Runs the README's backup steps as they are written (each in a fresh root of its own) against
# this build: they must back up and restore their small tree.
#   readme_backup_steps.sh README BUILD_DIR
set -euo pipefail
readme=$1
build=$2
steps=$(awk '/<!-- backup-steps -->/{f=1;next}/<!-- \/backup-steps -->/{f=0}f' "$readme" \
    | sed 's/^    //')
if [ -z "$steps" ]; then
    echo "no backup steps in $readme" >&2
    exit 1
fi
# The README builds the dev preset; this run may be another one.
steps=${steps//\$PWD\/build\/dev/$build}
# Other tests start daemons at the same time on ports the kernel hands out (32768 and up): this
# run takes one below that range.
port=$((20000 + RANDOM % 10000))
steps=${steps//OMBREL_BACKUP_PORT=52700/OMBREL_BACKUP_PORT=$port}
cd "$(dirname "$readme")"
# The test namespace has no network interface of its own to take a MAC address from.
export OMBREL_INTERFACES="eth0,10.0.0.2,255.255.255.0,10.0.0.255,00:1b:63:84:45:e6"
export ZRBACKUP_TIMEOUT_MS=60000
# The programs' sanitizer reports (sanitized builds) go to a folder of this run, so a report from
# the daemon stopped at the end is not lost with its output.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
for v in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
  export "$v=${!v:-} log_path=$reports/report log_exe_name=1"
done
# Programs the steps leave running are stopped, and waited for: they write their reports as they end.
rc=0
out=$(bash -e -c "trap 'kill \$(jobs -p) 2>/dev/null || true; wait' EXIT
$steps" 2>&1) || rc=$?
echo "$out"
found=0
for r in "$reports"/report.*; do
  [ -e "$r" ] || continue
  name=${r##*/report.}
  echo "sanitizer report from ${name%.*} (pid ${name##*.}):"
  cat "$r"
  found=1
done
[ "$rc" -eq 0 ] || { echo "the steps failed" >&2; exit 1; }
[ "$found" -eq 0 ] || { echo "the steps' programs reported errors" >&2; exit 1; }
grep -q "status 1: the backup completed" <<<"$out"
grep -q "restore 9 0 -: every file was restored" <<<"$out"
grep -q "restored the same" <<<"$out"
