#!/usr/bin/env bash
# The suite's Debian package, as a user gets it:
# 1. built by CPack from the build tree into a private folder (nothing of the build tree changes);
# 2. its list holds the menu entries, icons, unit, sysusers.d, tmpfiles.d and polkit files, the
#    entries pass desktop-file-validate and lintian reports no error;
# 3. installed by dpkg into a private root (its maintainer scripts running against that root), it
#    has made the control group, the folders and the receipt; every menu entry starts a program
#    that is there, with an icon that is there, and each program answers --help;
# 4. removed by the installed uninstaller through the package manager, and purged, it leaves
#    nothing behind but the package database and the group.
#   check-package.sh CPACK BUILD_DIR
set -euo pipefail
cpack=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0
problem() { echo "FAIL: $*" >&2; fail=1; }

# 1. The package.
"$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; exit 1; }
debs=("$work"/out/ombrel-controlcenter_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no package built" >&2; ls -R "$work/out" >&2; exit 1; }
deb=${debs[0]}

# 2. What it holds.
dpkg-deb -c "$deb" | awk '{ p = $6; for (i = 7; i <= NF; i++) p = p " " $i; sub(/ -> .*/, "", p); print p }' \
  | sed 's|^\./|/|; s|/$||' >"$work/list"
entries=(com.torvak.OmbrelControlCenter com.torvak.Firstrun com.torvak.Reclaim com.torvak.Uninstaller)
icons=(ombrel-control-center ombrel-setup ombrel-reclaim ombrel-uninstaller)
expected=(/usr/lib/systemd/system/backupd.service /usr/lib/sysusers.d/ombrel-backupd.conf
  /usr/lib/tmpfiles.d/ombrel-backupd.conf
  /usr/share/polkit-1/actions/com.torvak.ombrel.uninstall.policy
  /usr/share/polkit-1/actions/com.torvak.ombrel.share-mount.policy
  /usr/share/doc/ombrel-controlcenter/copyright /usr/sbin/backupd /usr/libexec/ombrel-share-mount
  /Applications/OmbrelControlCenter.app/Contents/MacOS/OmbrelControlCenter
  /Applications/Firstrun.app/Contents/MacOS/Firstrun /Applications/Reclaim.app/Contents/MacOS/Reclaim
  /Applications/Uninstaller.app/Contents/MacOS/Uninstaller
  /Applications/Uninstaller.app/Contents/MacOS/UninstallHelper)
for e in "${entries[@]}"; do expected+=("/usr/share/applications/$e.desktop"); done
for i in "${icons[@]}"; do
  expected+=("/usr/share/icons/hicolor/scalable/apps/$i.svg")
  for s in 16 24 32 48 64 128 256; do expected+=("/usr/share/icons/hicolor/${s}x$s/apps/$i.png"); done
done
for p in "${expected[@]}"; do grep -qxF "$p" "$work/list" || problem "not in the package: $p"; done
# Nothing of the build or of a receipt of a non-package install.
grep -E "^/Library/Receipts|/build/|\.o$" "$work/list" && problem "build files or a receipt in the package"
control=$(dpkg-deb -f "$deb" Depends)
for d in libqt6widgets6 libplist3 libcups2 libarchive13 libssl3 udisks2 pkexec cifs-utils; do
  [[ "$control" == *"$d"* ]] || problem "does not depend on $d: $control"
done
dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do [ -x "$work/control/$s" ] || problem "no $s script"; done

if command -v lintian >/dev/null; then
  # Run as root in CI; lintian only says it would rather not be.
  if ! lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
    problem "lintian reports errors"; cat "$work/lintian.log" >&2
  fi
else
  echo "lintian is not installed: its check is left out" >&2
fi

# 3. Installed into a private root, as the package manager would, its scripts run against it.
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the install into a private root is left out" >&2
  [ $fail -eq 0 ] && exit 77 || exit 1
fi
root=$work/root
mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# The package manager as the uninstaller's helper finds it in this root: dpkg bound to the root.
mkdir -p "$root/usr/bin"
printf '#!/bin/sh\nPATH=/usr/sbin:/usr/bin:/sbin:/bin exec /usr/bin/dpkg --root="%s" --force-script-chrootless --force-depends --log=/dev/null "$@"\n' \
  "$root" >"$root/usr/bin/dpkg"
chmod 0755 "$root/usr/bin/dpkg"
tree() { (cd "$root" && find . -path ./var/lib/dpkg -prune -o -path ./etc -prune -o -print | sort); }
tree >"$work/before"
dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"; }
dpkg_root -i "$deb" >"$work/install.log" 2>&1 || { problem "dpkg -i failed"; cat "$work/install.log" >&2; }

for e in "${entries[@]}"; do
  f=$root/usr/share/applications/$e.desktop
  desktop-file-validate "$f" >"$work/validate.log" 2>&1 || { problem "$e.desktop does not validate"; cat "$work/validate.log" >&2; }
  exec_line=$(sed -n 's/^Exec=//p' "$f" | head -n 1)
  program=${exec_line%% *}
  [[ "$program" == /* ]] || problem "$e.desktop: Exec is not an absolute path: $exec_line"
  [ -x "$root$program" ] || problem "$e.desktop: $program is not installed"
  icon=$(sed -n 's/^Icon=//p' "$f" | head -n 1)
  [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || problem "$e.desktop: no icon $icon"
done

# Every program a person or the system starts answers --help from the installed tree.
export QT_QPA_PLATFORM=offscreen
for program in /Applications/OmbrelControlCenter.app/Contents/MacOS/OmbrelControlCenter \
               /Applications/Firstrun.app/Contents/MacOS/Firstrun /Applications/Reclaim.app/Contents/MacOS/Reclaim \
               /Applications/Uninstaller.app/Contents/MacOS/Uninstaller /Applications/Timeline.app/Contents/MacOS/Timeline \
               /usr/sbin/backupd /usr/bin/zrbackup /usr/bin/ContextMenuHost; do
  if ! out=$(timeout 60 "$root$program" --help 2>&1 </dev/null); then
    problem "$program --help failed: $out"
  elif ! grep -qi "usage" <<<"$out"; then
    problem "$program --help printed no usage: $out"
  fi
done

# What the maintainer scripts made: the group, the configuration and volumes folders, the
# boot volume's link and the receipt that names the package.
grep -q '^ombrel:' "$root/etc/group" || problem "no ombrel group"
config=$root/Library/Preferences/Torvak/OmbrelControlCenter
[ -d "$config" ] && [ "$(stat -c %a "$config")" = 2775 ] || problem "no configuration folder of mode 2775"
[ "$(stat -c %g "$config")" = "$(awk -F: '$1 == "ombrel" { print $3 }' "$root/etc/group")" ] \
  || problem "the configuration folder is not the ombrel group's"
[ -d "$root/Volumes" ] || problem "no volumes folder"
[ "$(readlink "$root/Volumes/Root")" = / ] || problem "no boot volume link in the volumes folder"
receipt=$root/Library/Receipts/OmbrelCC_app.pkg/Contents/Resources
[ "$(cat "$receipt/Package" 2>/dev/null)" = ombrel-controlcenter ] || problem "the receipt does not name the package"
[ -f "$receipt/InstalledFiles" ] || problem "the receipt lists nothing"

# 4. The installed uninstaller's helper removes it through the package manager (the window sends
#    it every step by number), then a purge: nothing of it is left.
helper=$root/Applications/Uninstaller.app/Contents/MacOS/UninstallHelper
answers=$(seq 1 20 | sed 's/^/STEP /' | OMBREL_ROOT=$root OMBREL_PRIVILEGES=direct "$helper" 2>"$work/helper.log" | tr '\n' ' ')
[[ "$answers" == "READY "*" 0 "* ]] || { problem "the uninstaller did not remove the package: $answers"; cat "$work/helper.log" >&2; }
dpkg_root -s ombrel-controlcenter 2>/dev/null | grep -q '^Status: deinstall ok config-files' \
  || problem "the package is still installed after the uninstaller ran"
[ -e "$root/Applications/OmbrelControlCenter.app" ] && problem "the uninstaller left the programs"
[ -e "$root/Library/Receipts/OmbrelCC_app.pkg" ] && problem "the uninstaller left the receipt"
dpkg_root --purge ombrel-controlcenter >"$work/purge.log" 2>&1 || { problem "dpkg --purge failed"; cat "$work/purge.log" >&2; }
tree >"$work/after"
diff "$work/before" "$work/after" >&2 || problem "the purge left files behind"

exit $fail
