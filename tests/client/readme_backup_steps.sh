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
out=$(bash -e -c "trap 'kill \$(jobs -p) 2>/dev/null || true' EXIT
$steps" 2>&1) || { echo "$out"; echo "the steps failed" >&2; exit 1; }
echo "$out"
grep -q "status 1: the backup completed" <<<"$out"
grep -q "restore 9 0 -: every file was restored" <<<"$out"
grep -q "restored the same" <<<"$out"
