#!/usr/bin/env bash
# The suite's Debian package, as a user gets it:
# 1. built by CPack from the build tree into a private folder (nothing of the build tree changes),
#    the same bytes each time;
#    a tree configured without a prefix gets /usr and an optimised build type, and one configured
#    for another prefix makes no package, saying why, before its deb target builds anything;
# 2. its list holds the menu entries, icons, manual pages, unit, sysusers.d, tmpfiles.d and polkit
#    files, nothing outside /usr and the bundle folders, the entries pass desktop-file-validate,
#    and lintian reports no warning (each override of ours says why);
# 3. installed by dpkg into a private root (its maintainer scripts running against that root, with
#    a stand-in systemctl that records every call and acts on that root only), it has made the
#    control group, the folders and the receipt and enabled the daemon's unit; every menu entry
#    starts a program that is there, with an icon that is there, and each program answers --help;
# 4. upgraded, the unit stays enabled; disabled by the administrator, it stays disabled;
# 5. removed by the installed uninstaller through the package manager (the suite's secrets go
#    with it), and purged with them there: nothing of it is left but the package
#    database, the group and what a purge keeps (the configuration folder, while it holds the
#    backup catalogue).
#   check-package.sh CPACK BUILD_DIR SOURCE_DIR INSTALL_PREFIX
set -euo pipefail
cpack=$1 build=$2 source=$3 prefix=$4
if [ "${prefix%/}" != /usr ]; then
  echo "this tree's install prefix is $prefix, not /usr: it makes no package (configure with -DCMAKE_INSTALL_PREFIX=/usr)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0
problem() { echo "FAIL: $*" >&2; fail=1; }

# 1. The package; and, meanwhile, the prefix of trees configured without the presets (configured
#    only, with nothing built: CPack refuses before it installs anything).
configure() { # folder, cmake arguments...
  cmake -S "$source" -B "$1" -G Ninja -DOMBREL_BUILD_TESTS=OFF "${@:2}" >"$1.log" 2>&1
}
configure "$work/plain" & plain_pid=$!
configure "$work/local" -DCMAKE_INSTALL_PREFIX=/usr/local & local_pid=$!
"$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; exit 1; }
debs=("$work"/out/ombrel-controlcenter_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no package built" >&2; ls -R "$work/out" >&2; exit 1; }
deb=${debs[0]}
# A second pack of the same tree is the same bytes.
"$cpack" --config "$build/CPackConfig.cmake" -B "$work/again" >"$work/cpack-again.log" 2>&1 \
  || { cat "$work/cpack-again.log" >&2; exit 1; }
cmp -s "$deb" "$work/again/$(basename "$deb")" || problem "two packs of one tree differ"
rm -rf "$work/again"

if ! wait $plain_pid; then
  problem "cmake could not configure a tree without a prefix"; cat "$work/plain.log" >&2
else
  grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$work/plain/CMakeCache.txt" \
    || problem "a tree configured without a prefix does not install into /usr: $(grep '^CMAKE_INSTALL_PREFIX' "$work/plain/CMakeCache.txt")"
  # Nor a build type: it builds optimised and fortified, so its package is never an -O0 one.
  grep -qx 'CMAKE_BUILD_TYPE:STRING=RelWithDebInfo' "$work/plain/CMakeCache.txt" \
    || problem "a tree configured without a build type does not build optimised: $(grep '^CMAKE_BUILD_TYPE' "$work/plain/CMakeCache.txt")"
fi
if ! wait $local_pid; then
  problem "cmake could not configure a tree for /usr/local"; cat "$work/local.log" >&2
else
  if "$cpack" --config "$work/local/CPackConfig.cmake" -B "$work/local-out" >"$work/local-cpack.log" 2>&1; then
    problem "a tree configured for /usr/local made a package"
  elif ! grep -q "needs the install prefix /usr" "$work/local-cpack.log"; then
    problem "the refused package does not say why:"; cat "$work/local-cpack.log" >&2
  fi
  ls "$work"/local-out/*.deb >/dev/null 2>&1 && problem "a tree configured for /usr/local left a package"
  # Its deb target refuses before it builds anything.
  if cmake --build "$work/local" --target deb >"$work/local-deb.log" 2>&1; then
    problem "the deb target of a tree configured for /usr/local succeeded"
  elif ! grep -q "needs the install prefix /usr" "$work/local-deb.log"; then
    problem "the refused deb target does not say why:"; cat "$work/local-deb.log" >&2
  elif grep -qE "Building (C|CXX) object|Linking" "$work/local-deb.log"; then
    problem "the refused deb target built the programs first:"; head -20 "$work/local-deb.log" >&2
  fi
fi
rm -rf "$work/plain" "$work/local" "$work/local-out"

# 2. What it holds.
dpkg-deb -c "$deb" | awk '{ p = $6; for (i = 7; i <= NF; i++) p = p " " $i; sub(/ -> .*/, "", p); print p }' \
  | sed 's|^\./|/|; s|/$||' >"$work/list"
entries=(com.torvak.OmbrelControlCenter com.torvak.Firstrun com.torvak.Reclaim com.torvak.Uninstaller)
classes=(OmbrelControlCenter Firstrun Reclaim Uninstaller)
icons=(ombrel-control-center ombrel-setup ombrel-reclaim ombrel-uninstaller)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
expected=(/usr/lib/systemd/system/backupd.service /usr/lib/sysusers.d/ombrel-backupd.conf
  /usr/lib/tmpfiles.d/ombrel-backupd.conf
  /usr/share/polkit-1/actions/com.torvak.ombrel.uninstall.policy
  /usr/share/polkit-1/actions/com.torvak.ombrel.share-mount.policy
  /usr/share/doc/ombrel-controlcenter/copyright /usr/sbin/backupd /usr/libexec/ombrel-share-mount
  "/usr/lib/$multiarch/ombrel/libZrLocalBackup.so"
  /usr/share/man/man1/zrbackup.1.gz /usr/share/man/man1/ContextMenuHost.1.gz
  /usr/share/man/man8/backupd.8.gz /usr/share/man/man8/ombrel-share-mount.8.gz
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
# Nothing of the build or of a receipt of a non-package install; nothing outside Debian's layout
# and the bundle folders; no library in the linker's public folders.
grep -E "^/Library/Receipts|/build/|\.o$" "$work/list" && problem "build files or a receipt in the package"
grep -vE '^(/usr(/|$)|/Applications(/|$)|/Library(/|$)|/?$|\.$)' "$work/list" && problem "files outside /usr and the bundle folders"
grep -E '^/usr/local' "$work/list" && problem "files in /usr/local"
# The backup library is private: no header for others to build against.
grep -E '^/usr/include' "$work/list" && problem "headers in the package"
grep -E "^/usr/lib/($multiarch/)?[^/]+\.so" "$work/list" && problem "a library in the public library folder"
control=$(dpkg-deb -f "$deb" Depends)
for d in libqt6widgets6 libplist3 libcups2 libarchive13 libssl3 udisks2 polkitd pkexec cifs-utils; do
  [[ "$control" == *"$d"* ]] || problem "does not depend on $d: $control"
done
[[ "$control" == *policykit-1* ]] && problem "depends on the obsolete policykit-1: $control"
[[ "$(dpkg-deb -f "$deb" Recommends)" == *xdg-utils* ]] || problem "does not recommend xdg-utils"
dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do [ -x "$work/control/$s" ] || problem "no $s script"; done
dpkg-deb -x "$deb" "$work/files"
grep -qx 'Documentation=man:backupd(8).*' "$work/files/usr/lib/systemd/system/backupd.service" \
  || problem "the unit names no documentation"
# Every override of ours says why, in a comment just above it.
awk '/^#/ { why = 1; next } /^[[:space:]]*$/ { why = 0; next } !why { print; bad = 1 } END { exit bad }' \
  "$work/files/usr/share/lintian/overrides/ombrel-controlcenter" >"$work/unexplained" \
  || { problem "lintian overrides without a reason:"; cat "$work/unexplained" >&2; }

if command -v lintian >/dev/null; then
  # Run as root in CI; lintian only says it would rather not be.
  if ! lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1; then
    problem "lintian reports warnings or errors"; cat "$work/lintian.log" >&2
  fi
else
  echo "lintian is not installed: its check is left out" >&2
fi

# 3. Installed into a private root, as the package manager would, its scripts run against it.
# The package's files belong to root and its group: that takes the machine's root, not root of a
# user namespace that maps no one else (it can give a file to no other user).
: >"$work/owner-probe"
if [ "$(id -u)" -ne 0 ] || ! chown 65534:65534 "$work/owner-probe" 2>/dev/null; then
  echo "not the machine's root (no file can be given to another user): the install into a private root is left out" >&2
  [ $fail -eq 0 ] && exit 77 || exit 1
fi
rm -f "$work/owner-probe"
root=$work/root
mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# What a system with systemd has before the package comes: its folders, and systemctl. Both
# systemctl stand-ins record each call; the one on the scripts' PATH runs the real systemctl when
# the call names this root (an offline change of its links), and nothing else.
mkdir -p "$root/etc/systemd/system" "$root/var/lib/systemd" "$root/usr/bin" "$root/bin" "$work/bin" \
  "$root/run/systemd/system"
real_systemctl=$(command -v systemctl)
cat >"$work/bin/systemctl" <<EOF
#!/bin/sh
echo "\$*" >>"$work/systemctl.log"
for a in "\$@"; do [ "\$a" = "--root=$root" ] && exec "$real_systemctl" "\$@"; done
exit 0
EOF
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$work/root-systemctl.log" >"$root/usr/bin/systemctl"
chmod 0755 "$work/bin/systemctl" "$root/usr/bin/systemctl"
# The uninstaller's helper runs its tools from inside the root: the shell and rm, and the package
# manager bound to the root.
ln -s /bin/sh "$root/bin/sh"
ln -s /bin/rm "$root/bin/rm"
printf '#!/bin/sh\nPATH=%s:/usr/sbin:/usr/bin:/sbin:/bin exec /usr/bin/dpkg --root="%s" --force-script-chrootless --force-depends --log=/dev/null "$@"\n' \
  "$work/bin" "$root" >"$root/usr/bin/dpkg"
chmod 0755 "$root/usr/bin/dpkg"
export PATH="$work/bin:$PATH"
# The tree but the package database and the user and group files (the group stays, by design).
tree() {
  (cd "$root" && find . -path ./var/lib/dpkg -prune -o \( -path './etc/group*' -o -path './etc/gshadow*' \
     -o -path './etc/passwd*' -o -path './etc/shadow*' -o -path ./etc/.pwd.lock \) -prune -o -print | sort)
}
tree >"$work/before"
dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"; }
install_deb() { # package, what it is
  dpkg_root -i "$1" >"$work/install.log" 2>&1 || { problem "dpkg -i failed ($2)"; cat "$work/install.log" >&2; }
}
wants=$root/etc/systemd/system/multi-user.target.wants/backupd.service
unit_enabled() { [ -L "$wants" ] && [ "$(basename "$(readlink "$wants")")" = backupd.service ]; }
install_deb "$deb" "install"
unit_enabled || problem "the install did not enable backupd.service"

for n in "${!entries[@]}"; do
  e=${entries[$n]}
  f=$root/usr/share/applications/$e.desktop
  desktop-file-validate "$f" >"$work/validate.log" 2>&1 || { problem "$e.desktop does not validate"; cat "$work/validate.log" >&2; }
  exec_line=$(sed -n 's/^Exec=//p' "$f" | head -n 1)
  program=${exec_line%% *}
  [[ "$program" == /* ]] || problem "$e.desktop: Exec is not an absolute path: $exec_line"
  [ -x "$root$program" ] || problem "$e.desktop: $program is not installed"
  icon=$(sed -n 's/^Icon=//p' "$f" | head -n 1)
  [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || problem "$e.desktop: no icon $icon"
  # Its windows carry the class the entry names (the program's name), and its drawing as icon.
  [ "$(sed -n 's/^StartupWMClass=//p' "$f")" = "${classes[$n]}" ] || problem "$e.desktop: StartupWMClass is not ${classes[$n]}"
  [ -f "$(dirname "$root$program")/../Resources/$icon.svg" ] || problem "$e.desktop: the bundle carries no $icon.svg"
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
# zrbackup finds the installed library by itself.
out=$(OMBREL_BACKUP_LIBRARY= timeout 60 "$root/usr/bin/zrbackup" --help 2>&1 </dev/null || true)
grep -qF "/usr/lib/$multiarch/ombrel/libZrLocalBackup.so" <<<"$out" || problem "zrbackup does not load the installed library: $out"

# What the maintainer scripts made: the group, the configuration and volumes folders, the
# boot volume's link, the receipt that names the package, and the polkit actions in place.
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
for a in com.torvak.ombrel.uninstall com.torvak.ombrel.share-mount; do
  grep -q '<action id=' "$root/usr/share/polkit-1/actions/$a.policy" 2>/dev/null || problem "no polkit action $a"
done

# 4. An upgrade to a higher version keeps the unit enabled; once the administrator disabled it,
#    a reinstall keeps it disabled.
dpkg-deb -R "$deb" "$work/next"
sed -i 's/^Version: .*/&+1/' "$work/next/DEBIAN/control"
dpkg-deb -Zgzip -z1 -b "$work/next" "$work/next.deb" >/dev/null
install_deb "$work/next.deb" "upgrade"
[[ "$(dpkg_root -s ombrel-controlcenter)" == *"Version: $(dpkg-deb -f "$deb" Version)+1"* ]] || problem "the upgrade did not take"
unit_enabled || problem "the upgrade did not keep backupd.service enabled"
"$real_systemctl" --root="$root" disable backupd.service >/dev/null 2>&1
unit_enabled && problem "systemctl could not disable the unit in the private root"
install_deb "$work/next.deb" "reinstall"
unit_enabled && problem "the reinstall enabled the unit the administrator had disabled"
# Nothing reached the running system: every call of the scripts named the private root.
[ -f "$work/systemctl.log" ] && grep -v -- "--root=$root" "$work/systemctl.log" && problem "a maintainer script called systemctl outside its root"

# 5. The installed uninstaller's helper removes it through the package manager (the window sends
#    it every step by number), with the share credentials made at the first mounts and a backup
#    catalogue; then a purge: nothing of it is left but the catalogue.
credentials=("$root/Library/Preferences/Torvak/BackupShareCredential" "$root/Library/Preferences/Torvak/ApplianceShareCredential"
  "$config/com.torvak.photoservices.plist" "$config/com.torvak.onlinestorage.plist")
for c in "${credentials[@]}"; do printf 'username=ombr\npassword=ombr\n' >"$c"; chmod 0600 "$c"; done
echo catalogue >"$config/.BackupOptions.mac"
helper=$root/Applications/Uninstaller.app/Contents/MacOS/UninstallHelper
answers=$(seq 1 20 | sed 's/^/STEP /' | OMBREL_ROOT=$root OMBREL_PRIVILEGES=direct "$helper" 2>"$work/helper.log" | tr '\n' ' ')
[[ "$answers" == "READY "*" 0 "* ]] || { problem "the uninstaller did not remove the package: $answers"; cat "$work/helper.log" >&2; }
grep -qx "disable --now backupd.service" "$work/root-systemctl.log" 2>/dev/null || problem "the uninstaller did not stop the daemon"
dpkg_root -s ombrel-controlcenter 2>/dev/null | grep -q '^Status: deinstall ok config-files' \
  || problem "the package is still installed after the uninstaller ran"
[ -e "$root/Applications/OmbrelControlCenter.app" ] && problem "the uninstaller left the programs"
[ -e "$root/Library/Receipts/OmbrelCC_app.pkg" ] && problem "the uninstaller left the receipt"
for c in "${credentials[@]}"; do [ -e "$c" ] && problem "the uninstaller left ${c#"$root"}"; done
# Removed, the unit is masked (its links stay until the purge, for a reinstall to find).
[ "$(readlink "$root/etc/systemd/system/backupd.service")" = /dev/null ] \
  || problem "the removal does not keep the daemon from starting"

# The purge, with the secrets there again (the uninstaller is not the only way out).
for c in "${credentials[@]}"; do printf 'username=ombr\npassword=ombr\n' >"$c"; chmod 0600 "$c"; done
dpkg_root --purge ombrel-controlcenter >"$work/purge.log" 2>&1 || { problem "dpkg --purge failed"; cat "$work/purge.log" >&2; }
for c in "${credentials[@]}"; do [ -e "$c" ] && problem "the purge left ${c#"$root"}"; done
[ -f "$config/.BackupOptions.mac" ] || problem "the purge removed the backup catalogue"
tree >"$work/after"
kept=(./Library ./Library/Preferences ./Library/Preferences/Torvak ./Library/Preferences/Torvak/OmbrelControlCenter
  ./Library/Preferences/Torvak/OmbrelControlCenter/.BackupOptions.mac)
{ cat "$work/before"; printf '%s\n' "${kept[@]}"; } | sort >"$work/expected-after"
diff "$work/expected-after" "$work/after" >&2 || problem "the purge left more than the catalogue behind"

exit $fail
