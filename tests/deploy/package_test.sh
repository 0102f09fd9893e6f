#!/usr/bin/env bash
# The install tree and the Debian package of a build folder: what they hold, the unit file,
# the man pages, lintian, the maintainer scripts' effects (run against stand-in commands) and,
# as root on a machine without a running systemd, a real dpkg -i, -r and -P.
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
for f in bin/framechat-server bin/framechat bin/framechatctl share/man/man1/framechat-server.1.gz \
  share/man/man1/framechat.1.gz share/man/man1/framechatctl.1.gz \
  lib/systemd/system/framechat.service share/framechat/xt.txt share/doc/framechat/copyright \
  share/doc/framechat/changelog.gz; do
  [[ -f "$work/tree/usr/local/$f" ]] || fail "install tree lacks /usr/local/$f"
done
[[ -f "$work/tree/etc/logrotate.d/framechat" ]] || fail "install tree lacks /etc/logrotate.d/framechat"
unit_local="$work/tree/usr/local/lib/systemd/system/framechat.service"
has_line "$(cat "$unit_local")" \
  "ExecStart=/usr/local/bin/framechat-server --folder /var/lib/framechat --control /run/framechat/framechat.sock --log /var/log/framechat/framechat.log \$FRAMECHAT_TLS" ||
  fail "the installed unit does not start the installed server"
"$work/tree/usr/local/bin/framechat-server" --version | grep -qxF "framechat-server $version" ||
  fail "the installed server's --version"
"$work/tree/usr/local/bin/framechat" --version | grep -qxF "framechat $version" ||
  fail "the installed client's --version"
"$work/tree/usr/local/bin/framechatctl" --version | grep -qxF "framechatctl $version" ||
  fail "the installed framechatctl's --version"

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
  "-rwxr-xr-x ./usr/bin/framechatctl" \
  "-rw-r--r-- ./usr/lib/systemd/system/framechat.service" \
  "-rw-r--r-- ./usr/share/man/man1/framechat-server.1.gz" \
  "-rw-r--r-- ./usr/share/man/man1/framechat.1.gz" \
  "-rw-r--r-- ./usr/share/man/man1/framechatctl.1.gz" \
  "-rw-r--r-- ./usr/share/doc/framechat/copyright" \
  "-rw-r--r-- ./usr/share/doc/framechat/changelog.gz" \
  "-rw-r--r-- ./etc/logrotate.d/framechat" \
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
grep -q '^Depends:.*init-system-helpers' <<<"$control" || fail "no dependency on init-system-helpers"
grep -q '^Depends:.*ssl-cert' <<<"$control" || fail "no dependency on ssl-cert, whose certificate the unit serves"
if grep -qx 'FRAMECHAT_WITH_QT:BOOL=ON' "$build/CMakeCache.txt"; then
  grep -q '^Depends:.*libqt6widgets6' <<<"$control" || fail "a server built with Qt, yet no Qt in Depends"
fi

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
unit="$work/root/usr/lib/systemd/system/framechat.service"
snakeoil_tls="--tls-port 17767 --tls-cert /etc/ssl/certs/ssl-cert-snakeoil.pem --tls-key /etc/ssl/private/ssl-cert-snakeoil.key --tls-if-present"
for want in "ExecStart=/usr/bin/framechat-server --folder /var/lib/framechat --control /run/framechat/framechat.sock --log /var/log/framechat/framechat.log \$FRAMECHAT_TLS" \
  "Environment=\"FRAMECHAT_TLS=$snakeoil_tls\"" \
  'ExecReload=/bin/kill -HUP $MAINPID' "RuntimeDirectory=framechat" "RuntimeDirectoryMode=0700" \
  "LogsDirectory=framechat" \
  "User=framechat" "Restart=on-failure" "ProtectSystem=strict" "NoNewPrivileges=yes" \
  "PrivateTmp=yes" "ReadWritePaths=/var/lib/framechat" "WantedBy=multi-user.target"; do
  has_line "$(cat "$unit")" "$want" || fail "the unit lacks $want"
done
echo "=== the unit's TLS options, with and without the snakeoil files"
# The server as the unit starts it, on free ports in a scratch folder: with a certificate at
# the snakeoil's paths it serves TLS, with none it serves plain only and says why.
server_with() {  # server_with CERT KEY: the server's log after its start, then it is stopped
  local folder="$work/serve" log
  rm -rf "$folder" && mkdir -p "$folder" && : >"$folder/zh.txt"
  env -u DISPLAY -u WAYLAND_DISPLAY "$work/root/usr/bin/framechat-server" --port 0 \
    --listen 127.0.0.1 --folder "$folder" \
    --log "$folder/events.log" --tls-port 0 --tls-cert "$1" --tls-key "$2" --tls-if-present \
    2>"$folder/stderr" &
  local pid=$!
  for _ in $(seq 200); do
    grep -q 'control socket' "$folder/events.log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || echo "exit status $?" >>"$folder/events.log"
  cat "$folder/events.log" "$folder/stderr"
}
grep -qF -- '--tls-if-present' <<<"$("$work/root/usr/bin/framechat-server" --help)" ||
  fail "the server's --help does not tell --tls-if-present"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/tls.key" \
  -out "$work/tls.pem" -days 2 -subj /CN=localhost >/dev/null 2>&1 || fail "openssl req"
out=$(server_with "$work/tls.pem" "$work/tls.key")
grep -q 'listening for TLS on 127.0.0.1:' <<<"$out" || fail "with a certificate, no TLS: $out"
out=$(server_with "$work/absent.pem" "$work/absent.key")
grep -q "no TLS listener: --tls-cert $work/absent.pem does not exist" <<<"$out" ||
  fail "without the certificate, no line that says why there is no TLS: $out"
grep -q 'listening on 127.0.0.1:' <<<"$out" || fail "without the certificate, no plain port: $out"
grep -q 'exit status' <<<"$out" && fail "without the certificate, the server did not stop cleanly: $out"

[[ $(head -c 3 "$work/root/usr/share/framechat/xt.txt" | od -An -tx1 | tr -d ' ') == efbbbf ]] ||
  fail "the sample notice has no byte order mark"

echo "=== man pages"
for page in "$work"/root/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || fail "$(basename "$page"): $warnings"
  LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | grep -q 'EXIT STATUS' ||
    fail "$(basename "$page") does not render"
done

has_line "$(cat "$work/control/conffiles")" "/etc/logrotate.d/framechat" ||
  fail "the logrotate file is no conffile"
grep -q 'systemctl reload framechat.service' "$work/root/etc/logrotate.d/framechat" ||
  fail "logrotate does not reload the server after a rotation"

echo "=== lintian"
if command -v lintian >/dev/null; then
  # Errors and warnings fail; the informational tags of a build without Debian's hardening
  # flags (scripts/package sets them) do not.
  # (Its note that running as root is not recommended is no finding about the package.)
  if ! out=$(lintian --fail-on error,warning "$deb" 2>&1 | grep -v 'root privileges'; exit "${PIPESTATUS[0]}"); then
    fail "lintian: $out"
  else
    echo "${out:-lintian: no error, no warning}"
  fi
else
  echo "lintian is not installed: the package is not checked"
fi
for script in postinst prerm postrm; do
  # Services are started and stopped through deb-systemd-invoke, which honours policy-rc.d.
  if grep -E '(^|[^-])systemctl ' "$work/control/$script" | grep -vq 'daemon-reload'; then
    fail "$script calls systemctl for more than a daemon-reload"
  fi
done

echo "=== maintainer scripts, against stand-in commands"
# Every command the scripts run comes from this folder, so nothing on this machine changes:
# each stand-in only notes how it was called. getent answers with $GETENT_STATUS.
stubs="$work/stubs"
mkdir "$stubs"
for cmd in adduser deluser delgroup install rm systemctl chown chmod mkdir deb-systemd-helper \
  deb-systemd-invoke; do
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
  # What the service manager is told, apart from the files the scripts touch.
  service_calls=$(grep '^deb-systemd-' <<<"$calls" || true)
  calls=$(grep -v '^deb-systemd-' <<<"$calls" || true)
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
has_line "$service_calls" "deb-systemd-helper enable framechat.service" ||
  fail "postinst configure does not enable the service: $service_calls"
grep -q '^adduser --quiet framechat ssl-cert' <<<"$calls" &&
  fail "postinst adds the user to a group ssl-cert that is not there: $calls"
run_script 0 postinst configure 0.0.9
grep -q '^adduser --system' <<<"$calls" && fail "postinst adds an existing user again: $calls"
has_line "$calls" "adduser --quiet framechat ssl-cert" ||
  fail "postinst does not put the user in group ssl-cert, which may read the snakeoil key: $calls"

for args in "remove" "upgrade $version" "failed-upgrade $version" "abort-install" \
  "disappear"; do
  # shellcheck disable=SC2086
  run_script 0 postrm $args
  [[ -z "$calls" ]] || fail "postrm $args deletes something: $calls"
done
run_script 0 postrm remove
has_line "$service_calls" "deb-systemd-helper mask framechat.service" ||
  fail "postrm remove does not mask the removed service: $service_calls"
for args in "remove" "upgrade $version"; do
  # shellcheck disable=SC2086
  run_script 0 prerm $args
  [[ -z "$calls" ]] || fail "prerm $args: $calls"
done
run_script 0 postrm purge
has_line "$service_calls" "deb-systemd-helper purge framechat.service" ||
  fail "postrm purge does not forget the service's state: $service_calls"
for want in "rm -rf /var/lib/framechat /var/log/framechat" "deluser --system --quiet framechat" \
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

echo "=== dpkg -i, -r, -P"
# Only where it can harm nothing: as root, with no service manager running to start the
# server, and with no framechat package, user or folder on the machine already.
if [[ $(id -u) -ne 0 ]] || [[ -d /run/systemd/system ]] || dpkg -s framechat >/dev/null 2>&1 ||
  getent passwd framechat >/dev/null || [[ -e /var/lib/framechat ]]; then
  echo "not root, a running systemd, or framechat already here: not installed for real"
else
  exec 9>/tmp/framechat-package-test.lock
  flock 9
  status_of() { dpkg-query -W -f='${Status}' framechat 2>/dev/null || true; }
  if ! out=$(dpkg -i "$deb" 2>&1); then
    fail "dpkg -i: $out"
  else
    [[ $(status_of) == "install ok installed" ]] || fail "dpkg -i: status $(status_of)"
    getent passwd framechat >/dev/null || fail "dpkg -i creates no user framechat"
    [[ $(stat -c '%a %U' /var/lib/framechat 2>/dev/null) == "700 framechat" ]] ||
      fail "dpkg -i: /var/lib/framechat is $(stat -c '%a %U' /var/lib/framechat 2>&1)"
    [[ $(stat -c '%a %U' /var/lib/framechat/zh.txt 2>/dev/null) == "600 framechat" ]] ||
      fail "dpkg -i: no owner-only zh.txt"
    [[ -L /etc/systemd/system/multi-user.target.wants/framechat.service ]] ||
      fail "dpkg -i does not enable the service"
    [[ -x /usr/bin/framechatctl ]] || fail "dpkg -i: no /usr/bin/framechatctl"
    if getent group ssl-cert >/dev/null; then
      id -nG framechat | tr ' ' '\n' | grep -qx ssl-cert ||
        fail "dpkg -i: the user framechat is not in group ssl-cert ($(id -nG framechat))"
      if [[ -r /etc/ssl/private/ssl-cert-snakeoil.key ]] &&
        ! runuser -u framechat -- test -r /etc/ssl/private/ssl-cert-snakeoil.key; then
        fail "dpkg -i: the user framechat cannot read the snakeoil key"
      fi
    fi
    if command -v systemd-analyze >/dev/null; then
      if ! out=$(systemd-analyze verify /usr/lib/systemd/system/framechat.service 2>&1) ||
        [[ -n "$out" ]]; then
        fail "systemd-analyze verify of the installed unit: $out"
      fi
    fi
    # A removal takes the programs and keeps the conffile, the accounts and the user.
    dpkg -r framechat >/dev/null 2>&1 || fail "dpkg -r"
    [[ $(status_of) == "deinstall ok config-files" ]] || fail "dpkg -r: status $(status_of)"
    [[ ! -e /usr/bin/framechat-server && ! -e /usr/bin/framechatctl ]] ||
      fail "dpkg -r leaves the programs"
    [[ -f /etc/logrotate.d/framechat ]] || fail "dpkg -r takes the conffile"
    [[ -f /var/lib/framechat/zh.txt ]] || fail "dpkg -r takes the accounts"
    getent passwd framechat >/dev/null || fail "dpkg -r takes the user"
    # A purge takes everything the package made.
    dpkg -P framechat >/dev/null 2>&1 || fail "dpkg -P"
    [[ -z $(status_of) || $(status_of) == "unknown ok not-installed" ]] ||
      fail "dpkg -P: status $(status_of)"
    for gone in /var/lib/framechat /var/log/framechat /etc/logrotate.d/framechat \
      /etc/systemd/system/multi-user.target.wants/framechat.service; do
      [[ ! -e $gone && ! -L $gone ]] || fail "dpkg -P leaves $gone"
    done
    getent passwd framechat >/dev/null && fail "dpkg -P leaves the user framechat"
    echo "dpkg -i, -r and -P: as Debian's policy asks"
  fi
  # Whatever failed above, nothing of the package stays on this machine.
  dpkg -P framechat >/dev/null 2>&1 || true
fi

if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "package and install tree: all good"
