#!/usr/bin/env bash
# Checks the Debian package of the server (cmake/packaging.cmake).
#
#   check.sh tree BUILD_DIR    packs BUILD_DIR's build with cpack (into BUILD_DIR/package-check),
#                              then inspects it: the test command's fast check of the packaging
#   check.sh inspect DEB       seconds, no network: the control fields (the libraries' dependencies
#                              that dpkg-shlibdeps found), the binary, the unit and the settings file
#                              (a conffile, 0640, no secret in it), and `systemd-analyze verify` of the
#                              unit beside the packaged binary
#   check.sh install DEB ROOT  about a minute, needs the Debian mirror: a clean Debian 12 root in ROOT
#                              (mmdebstrap, with systemd), `apt-get install ./quillmoor_*.deb` in it,
#                              the unit verified there, the user and the settings file's owner, then
#                              the installed binary served from the root with the test PostgreSQL and
#                              object store (tests/package/serve_check.py)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)

fail() { echo "package check: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

# The unit's settings that the package promises; systemd-analyze only warns about bad values.
check_unit() {
  local unit=$1 line stop
  for line in ProtectSystem=strict NoNewPrivileges=yes PrivateTmp=yes ProtectHome=yes Restart=on-failure \
              EnvironmentFile=/etc/quillmoor/quillmoor.env User=quillmoor ExecStart=/usr/bin/quillmoor_server; do
    grep -qxF "$line" "$unit" || fail "the unit lacks $line"
  done
  stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\?$/\1/p' "$unit")
  # SHUTDOWN_TIMEOUT's default, 20 s, and the 5 s given to cancelled calls.
  [ -n "$stop" ] && [ "$stop" -gt 25 ] || fail "TimeoutStopSec is not above 25 s: '${stop}'"
  grep -qE '^LimitNOFILE=[0-9]{5,}$' "$unit" || fail "the unit sets no high LimitNOFILE"
  ok "the unit is hardened, restarts on failure and outlasts the drain (TimeoutStopSec=${stop}s)"
}

# systemd-analyze verify with its output: any line (a warning included) fails.
verify_unit() {
  local out
  out=$("$@" 2>&1) || fail "systemd-analyze verify failed: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warned: $out"
  ok "systemd-analyze verify passes"
}

inspect() {
  local deb=$1 listing depends names
  [ -f "$deb" ] || fail "no package $deb"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT  # work is global: the trap runs after inspect returns
  depends=$(dpkg-deb -f "$deb" Depends)
  [ "$(dpkg-deb -f "$deb" Package)" = quillmoor ] || fail "the package is not named quillmoor"
  names=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
  for dep in adduser libc6 libpq5 'libgrpc++1.51' libprotobuf32 libicu72 libzip4 libcurl4 libssl3; do
    grep -qxF "$dep" <<<"$names" || fail "Depends lacks $dep: $depends"
  done
  ok "Depends: $depends"
  listing=$(dpkg-deb -c "$deb")
  grep -qE '^-rwxr-xr-x root/root .* \./usr/bin/quillmoor_server$' <<<"$listing" || fail "no /usr/bin/quillmoor_server"
  grep -qE '^-rw-r--r-- root/root .* \./lib/systemd/system/quillmoor\.service$' <<<"$listing" || fail "no unit"
  grep -qE '^-rw-r----- root/root .* \./etc/quillmoor/quillmoor\.env$' <<<"$listing" ||
    fail "no /etc/quillmoor/quillmoor.env of mode 0640"
  ok "the binary, the unit and the settings file (0640) are in it"
  dpkg-deb -e "$deb" "$work/control"
  [ "$(cat "$work/control/conffiles")" = /etc/quillmoor/quillmoor.env ] || fail "the settings file is not the one conffile"
  for script in postinst prerm postrm; do
    sh -n "$work/control/$script" || fail "$script does not parse"
  done
  dpkg-deb -x "$deb" "$work/root"
  # No setting is given a value: the example holds no password, key or secret.
  if grep -nE '^[[:space:]]*[A-Z_]+=' "$work/root/etc/quillmoor/quillmoor.env"; then
    fail "the settings file sets a value"
  fi
  ok "the settings file is a conffile and sets nothing"
  check_unit "$work/root/lib/systemd/system/quillmoor.service"
  # The system's own units beside the package's, so that the targets it names exist in the root.
  cp -an /lib/systemd/system/. "$work/root/lib/systemd/system/"
  verify_unit systemd-analyze verify --root="$work/root" /lib/systemd/system/quillmoor.service
}

install() {
  local deb=$1 root=$2 sources=()
  [ "$(id -u)" -eq 0 ] || fail "the clean root needs root (mmdebstrap, chroot, mounts)"
  command -v mmdebstrap >/dev/null || fail "mmdebstrap is missing (scripts/install-deps installs it)"
  [ -n "${QUILLMOOR_TEST_PG_HOST:-}" ] || fail "no test PostgreSQL: set QUILLMOOR_TEST_PG_HOST/_PORT/_USER (scripts/package starts one)"
  deb=$(realpath "$deb")
  # The machine's own Debian sources: the mirror and the security updates it builds against.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && sources+=("$f")
  done
  rm -rf "$root"
  mkdir -p "$(dirname "$root")"
  # The hooks run in the new root with /proc, /sys and /dev mounted, before apt's lists go.
  mmdebstrap --quiet --variant=apt --include=systemd,ca-certificates \
    --customize-hook="copy-in $deb /tmp" \
    --customize-hook='chroot "$1" sh -c "cd /tmp && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./quillmoor_*.deb"' \
    bookworm "$root" "${sources[@]}" || fail "mmdebstrap or the install in the clean root failed"
  ok "apt-get install ./$(basename "$deb") in a clean Debian 12 root"
  # The root's own systemd, with a /proc of its own, on the unit as installed.
  verify_unit unshare --mount --fork sh -c 'mount -t proc proc "$1/proc" && exec chroot "$1" systemd-analyze verify quillmoor.service' \
    sh "$root"
  check_unit "$root/lib/systemd/system/quillmoor.service"
  chroot "$root" getent passwd quillmoor >/dev/null || fail "postinst made no user quillmoor"
  [ "$(chroot "$root" stat -c '%U:%G %a' /etc/quillmoor/quillmoor.env)" = "root:quillmoor 640" ] ||
    fail "the settings file is $(chroot "$root" stat -c '%U:%G %a' /etc/quillmoor/quillmoor.env)"
  chroot "$root" dpkg-query -W -f='${Conffiles}\n' quillmoor | grep -q '/etc/quillmoor/quillmoor.env' ||
    fail "dpkg does not hold the settings file as a conffile"
  ok "the user quillmoor, the settings file root:quillmoor 0640, a conffile"
  "$SRC/tests/integration/run_isolated" env PYTHONPATH="$SRC/tests/integration/harness" PYTHONDONTWRITEBYTECODE=1 \
    QUILLMOOR_SOURCE_DIR="$SRC" /usr/bin/python3 "$HERE/serve_check.py" "$root" || fail "the installed binary does not serve"
  ok "the installed binary serves"
}

# The package of a built tree, whatever its build type (the test tree's is a sanitizer build).
tree() {
  local out=$1/package-check
  rm -rf "$out"
  mkdir -p "$out"
  cpack --config "$1/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log" >&2; fail "cpack failed"; }
  inspect "$(ls "$out"/quillmoor_*.deb)"
}

case "${1:-}" in
  tree) [ $# -eq 2 ] || fail "usage: check.sh tree BUILD_DIR"; tree "$2" ;;
  inspect) [ $# -eq 2 ] || fail "usage: check.sh inspect DEB"; inspect "$2" ;;
  install) [ $# -eq 3 ] || fail "usage: check.sh install DEB ROOT"; install "$2" "$3" ;;
  *) echo "usage: check.sh tree BUILD_DIR | inspect DEB | install DEB ROOT" >&2; exit 2 ;;
esac
