#!/usr/bin/env bash
# The Debian package as a user gets it: cpack builds it from the build
# directory into a temporary directory; its contents, its metadata and its
# manual page are checked, and the program is run from a throw-away root
# made with dpkg -x. Nothing is installed on this machine.
set -u
. "$(dirname "$0")/../lib/core.sh"
build="${PF_BUILD_DIR:?}"
work=$(mktemp -d)

cleanup() { rm -rf "$work"; }
trap cleanup EXIT

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
deb="$work/portferry_${version}_${arch}.deb"

# cpack keeps its staging tree under -B, so the build directory stays as it was.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1
[ -n "$version" ] && [ -f "$deb" ]
result "cpack_builds_portferry_${version:-?}_${arch}.deb" $? "$work/cpack.log"
if [ ! -f "$deb" ]; then
  finish
  exit 1
fi

dpkg-deb -c "$deb" >"$work/contents"
ok=0
grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/portferry$' "$work/contents" || ok=1
grep -Eq '^-rw-r--r-- root/root .* \./usr/share/man/man1/portferry\.1\.gz$' "$work/contents" || ok=1
grep -Eq '^-rw-r--r-- root/root .* \./usr/lib/systemd/user/portferry\.service$' "$work/contents" || ok=1
result "package_holds_the_program_its_compressed_man_page_and_its_user_unit" $ok "$work/contents"

dpkg-deb -f "$deb" Package Version Maintainer Depends >"$work/fields"
ok=0
grep -qx "Package: portferry" "$work/fields" || ok=1
grep -qx "Version: $version" "$work/fields" || ok=1
grep -q "^Maintainer: ." "$work/fields" || ok=1
# The dependencies come from the libraries the program links, as
# dpkg-shlibdeps finds them.
grep -q "^Depends:.*libjack" "$work/fields" || ok=1
grep -q "^Depends:.*libasound2" "$work/fields" || ok=1
result "package_depends_on_libjack_and_libasound2" $ok "$work/fields"

root="$work/root"
dpkg-deb -x "$deb" "$root"
"$root/usr/bin/portferry" -q >"$work/out" 2>"$work/err"; status=$?
ok=0
[ $status -eq 1 ] || ok=1
grep -qxF "Usage: $root/usr/bin/portferry [-n jack-name] [-b seq|raw] [-s seq-name] [-j jack-server] [-x regex]... [-i regex]... [-H] [-w]" "$work/out" || ok=1
result "packaged_program_prints_usage_and_exits_1_for_a_bad_option" $ok "$work/out" "$work/err"

# The page renders without a single warning, names the packaged version,
# and its synopsis shows the same options as the program's usage.
page="$root/usr/share/man/man1/portferry.1.gz"
zcat "$page" | groff -man -Tutf8 -wall -z 2>"$work/groff.err"
[ ! -s "$work/groff.err" ]
result "man_page_renders_without_warnings" $? "$work/groff.err"

zcat "$page" | MANWIDTH=200 man -l - >"$work/page" 2>"$work/man.err"
ok=0
zcat "$page" | grep -q "^\.TH PORTFERRY 1 [^ ]* \"portferry $version\"" || ok=1
synopsis=$(sed -n '/^SYNOPSIS/{n;p;q}' "$work/page" | sed 's/^ *//')
[ "$synopsis" = "portferry [-n jack-name] [-b seq|raw] [-s seq-name] [-j jack-server] [-x regex]... [-i regex]... [-H] [-w]" ] || ok=1
# Every default of the usage is stated on the page.
for d in "Default: tidegate." "Default: seq." "Default: jack_midi."; do
  tr -s ' \n' ' ' <"$work/page" | grep -qF "$d" || ok=1
done
result "man_page_matches_the_program_version_and_usage" $ok "$work/page" "$work/man.err"

# The user unit runs the program that the package installs, waiting for
# and following the JACK server, and is restarted when it fails.
unit="$root/usr/lib/systemd/user/portferry.service"
ok=0
grep -qx 'ExecStart=portferry -w $PORTFERRY_OPTIONS' "$unit" || ok=1
grep -qx 'Restart=on-failure' "$unit" || ok=1
grep -qx 'WantedBy=default.target' "$unit" || ok=1
result "user_unit_runs_portferry_w_and_restarts_it_on_failure" $ok "$unit"

finish
