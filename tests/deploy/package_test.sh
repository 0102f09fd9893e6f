#!/usr/bin/env bash
# The install tree and the Debian package of a build folder: what they hold, the unit file,
# the man pages and the maintainer scripts' effects (run against stand-in commands).
#   package_test.sh BUILD_FOLDER VERSION
set -euo pipefail

build=$(cd "$1" && pwd)
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
has_line() {  # has_line TEXT LINE: TEXT holds LINE as a whole line
  grep -qxF -- "$2" <<<"$1"
}

echo "=== cmake --install, prefix /usr/local"
DESTDIR="$work/tree" cmake --install "$build" --prefix /usr/local >/dev/null
for f in bin/framechat-server bin/framechat share/man/man1/framechat-server.1.gz \
  share/man/man1/framechat.1.gz lib/systemd/system/framechat.service share/framechat/xt.txt; do
  [[ -f "$work/tree/usr/local/$f" ]] || fail "install tree lacks /usr/local/$f"
done
unit_local="$work/tree/usr/local/lib/systemd/system/framechat.service"
has_line "$(cat "$unit_local")" \
  "ExecStart=/usr/local/bin/framechat-server --folder /var/lib/framechat --log" ||
  fail "the installed unit does not start the installed server"
"$work/tree/usr/local/bin/framechat-server" --version | grep -qxF "framechat-server $version" ||
  fail "the installed server's --version"
"$work/tree/usr/local/bin/framechat" --version | grep -qxF "framechat $version" ||
  fail "the installed client's --version"

echo "=== cpack"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; exit 1; }
deb="$work/package/framechat_${version}_$(dpkg --print-architecture).deb"
[[ -f "$deb" ]] || { ls "$work/package" >&2; fail "no package named $(basename "$deb")"; exit 1; }

echo "=== dpkg-deb -c $(basename "$deb")"
listing=$(dpkg-deb -c "$deb")
echo "$listing"
paths=$(awk '{print $1, $NF}' <<<"$listing")
for entry in "-rwxr-xr-x ./usr/bin/framechat-server" "-rwxr-xr-x ./usr/bin/framechat" \
  "-rw-r--r-- ./usr/lib/systemd/system/framechat.service" \
  "-rw-r--r-- ./usr/share/man/man1/framechat-server.1.gz" \
  "-rw-r--r-- ./usr/share/man/man1/framechat.1.gz" \
  "-rw-r--r-- ./usr/share/framechat/xt.txt"; do
  has_line "$paths" "$entry" || fail "the package lacks $entry"
done
grep -q ' root/root ' <<<"$listing" && ! grep -qv ' root/root ' <<<"$listing" ||
  fail "files not owned by root"

control=$(dpkg-deb -f "$deb" Package Version Depends)
echo "$control"
has_line "$control" "Package: framechat" || fail "package name"
has_line "$control" "Version: $version" || fail "package version"
grep -q '^Depends:.*adduser' <<<"$control" || fail "no dependency on adduser"
grep -q '^Depends:.*libsodium' <<<"$control" || fail "no dependency on libsodium"

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
unit="$work/root/usr/lib/systemd/system/framechat.service"
for want in "ExecStart=/usr/bin/framechat-server --folder /var/lib/framechat --log" \
  "User=framechat" "Restart=on-failure" "ProtectSystem=strict" "NoNewPrivileges=yes" \
  "PrivateTmp=yes" "ReadWritePaths=/var/lib/framechat" "WantedBy=multi-user.target"; do
  has_line "$(cat "$unit")" "$want" || fail "the unit lacks $want"
done
[[ $(head -c 3 "$work/root/usr/share/framechat/xt.txt" | od -An -tx1 | tr -d ' ') == efbbbf ]] ||
  fail "the sample notice has no byte order mark"

echo "=== man pages"
for page in "$work"/root/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || fail "$(basename "$page"): $warnings"
  LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | grep -q 'EXIT STATUS' ||
    fail "$(basename "$page") does not render"
done

echo "=== maintainer scripts, against stand-in commands"
# Every command the scripts run comes from this folder, so nothing on this machine changes:
# each stand-in only notes how it was called. getent answers with $GETENT_STATUS.
stubs="$work/stubs"
mkdir "$stubs"
for cmd in adduser deluser delgroup install rm systemctl chown chmod mkdir; do
  printf '#!/bin/sh\necho "${0##*/} $*" >>"%s"\n' "$work/calls" >"$stubs/$cmd"
done
printf '#!/bin/sh\nexit "${GETENT_STATUS:-2}"\n' >"$stubs/getent"
chmod +x "$stubs"/*
run_script() {  # run_script GETENT_STATUS SCRIPT ARGS...: sets calls to the calls it made
  local status=$1 script=$2
  shift 2
  : >"$work/calls"
  env -i PATH="$stubs" GETENT_STATUS="$status" /bin/sh "$work/control/$script" "$@" ||
    fail "$script $* exited with $?"
  calls=$(grep -v '^systemctl ' "$work/calls" || true)
}
for script in postinst prerm postrm; do
  [[ -x "$work/control/$script" ]] || fail "$script is not executable"
done

run_script 2 postinst configure ""
has_line "$calls" "adduser --system --group --quiet --home /var/lib/framechat --no-create-home --gecos framechat server framechat" ||
  fail "postinst configure does not create the system user: $calls"
if [[ ! -e /var/lib/framechat ]]; then
  has_line "$calls" "install -d -m 0700 -o framechat -g framechat /var/lib/framechat" ||
    fail "postinst configure does not create the folder 0700: $calls"
  has_line "$calls" "install -m 0600 -o framechat -g framechat /dev/null /var/lib/framechat/zh.txt" ||
    fail "postinst configure does not create the accounts file: $calls"
fi
run_script 0 postinst configure 0.0.9
grep -q '^adduser' <<<"$calls" && fail "postinst adds an existing user again: $calls"

for args in "remove" "upgrade $version" "failed-upgrade $version" "abort-install" \
  "disappear"; do
  # shellcheck disable=SC2086
  run_script 0 postrm $args
  [[ -z "$calls" ]] || fail "postrm $args deletes something: $calls"
done
for args in "remove" "upgrade $version"; do
  # shellcheck disable=SC2086
  run_script 0 prerm $args
  [[ -z "$calls" ]] || fail "prerm $args: $calls"
done
run_script 0 postrm purge
for want in "rm -rf /var/lib/framechat" "deluser --system --quiet framechat" \
  "delgroup --system --quiet --only-if-empty framechat"; do
  has_line "$calls" "$want" || fail "postrm purge does not run: $want"
done

if command -v systemd-analyze >/dev/null; then
  echo "=== systemd-analyze verify"
  # The unit as installed, but naming the server where it was unpacked, which verify checks is
  # there; its man page is found in the unpacked tree too.
  mkdir "$work/unit"
  sed "s#^ExecStart=/usr/bin/#ExecStart=$work/root/usr/bin/#" "$unit" >"$work/unit/framechat.service"
  if ! out=$(MANPATH="$work/root/usr/share/man" systemd-analyze verify \
    "$work/unit/framechat.service" 2>&1) || [[ -n "$out" ]]; then
    fail "systemd-analyze verify: $out"
  fi
  systemd-analyze security --offline=yes "$work/unit/framechat.service" 2>/dev/null | tail -1 || true
else
  echo "=== systemd-analyze is not installed: the unit is not verified"
fi

if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "package and install tree: all good"
