#!/usr/bin/env bash
# The windows of each program a menu entry starts belong to that entry: their class is the
# entry's StartupWMClass, and their icon is the entry's (drawn from the SVG in the program's
# bundle, as no icon theme is installed here; compared with the theme's PNGs the build rendered).
# Runs inside tests/support/x-session, each program with a root and home of its own.
#   check-windows.sh BUNDLE_DIR SOURCE_DIR WINDOW_ICON_CHECK ICON_BUILD_DIR
set -euo pipefail
bundles=$1 source=$2 icon_check=$3 icons=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/package-windows.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail=0
problem() { echo "FAIL: $*" >&2; fail=1; }

export OMBREL_ROOT=$work/root HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
export XDG_DATA_HOME=$work/home/.local/share XDG_DATA_DIRS=$work/share XDG_RUNTIME_DIR=$work/run
export OMBREL_INTERFACES="lo,127.0.0.1,255.0.0.0,127.255.255.255"
export OMBREL_DRIVER_SOCKET=$work/run/no-driver.sock
mkdir -p "$OMBREL_ROOT/Volumes" "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$work/share" "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"

# entry in resources/ = program in its bundle
programs=(
  "controlcenter/OmbrelControlCenter.desktop=OmbrelControlCenter.app/Contents/MacOS/OmbrelControlCenter"
  "setup/Firstrun.desktop=Firstrun.app/Contents/MacOS/Firstrun"
  "restore/Reclaim.desktop=Reclaim.app/Contents/MacOS/Reclaim"
  "uninstall/Uninstaller.desktop=Uninstaller.app/Contents/MacOS/Uninstaller")
for item in "${programs[@]}"; do
  entry=$source/resources/${item%%=*}
  program=$bundles/${item#*=}
  name=$(basename "$program")
  class=$(sed -n 's/^StartupWMClass=//p' "$entry")
  [ -n "$class" ] || { problem "$entry names no StartupWMClass"; continue; }
  "$program" >"$work/$name.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  # Its first window shown (the main window, or an alert where it cannot start here).
  window=
  for _ in $(seq 1 600); do
    window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$window" ]; then
    problem "$name showed no window"; cat "$work/$name.log" >&2
    continue
  fi
  wm_class=$(xprop -id "$window" WM_CLASS)
  [[ "$wm_class" == *", \"$class\"" ]] || problem "$name: $wm_class, the menu entry says $class"
  # Qt gives a window without an icon of its own a generic one.
  icon=$(sed -n 's/^Icon=//p' "$entry")
  if ! diff=$(xprop -id "$window" -f _NET_WM_ICON 32c ' $0+\n' _NET_WM_ICON \
                | "$icon_check" "$icons" "$icon"); then
    problem "$name: its window icon is not $icon (mean difference $diff of 255)"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
exit $fail
