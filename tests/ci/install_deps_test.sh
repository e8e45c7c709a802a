#!/usr/bin/env bash
# .ci/install-deps against stand-ins for dpkg-query, apt-get, sudo and id:
# which packages it installs, how, and when it refuses. Nothing is installed.
#   install_deps_test.sh PATH/TO/install-deps
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# bin/: the stand-ins, plus the few real tools the script uses.
mkdir "$work/bin"
for tool in grep env; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/bash
# The last argument is the package; it is installed unless MISSING names it.
for p in $MISSING; do [ "$p" = "${!#}" ] && { echo "dpkg-query: no packages found" >&2; exit 1; }; done
printf 'install ok installed'
STUB
cat >"$work/bin/id" <<'STUB'
#!/bin/bash
echo "$FAKE_UID"
STUB
cat >"$work/apt-get" <<'STUB'
#!/bin/bash
echo "apt-get $* (DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-})" >>"$LOG"
STUB
cat >"$work/sudo" <<'STUB'
#!/bin/bash
echo "sudo:" >>"$LOG"
env -u DEBIAN_FRONTEND "$@"  # as sudo's env_reset does
STUB
chmod +x "$work"/bin/* "$work/apt-get" "$work/sudo"

# run NAME UID "MISSING" TOOLS... : runs the script with the stand-ins and the
# listed extra tools (apt-get, sudo) on the path.
run() {
  local name=$1 uid=$2 missing=$3
  shift 3
  rm -rf "$work/path" && cp -a "$work/bin" "$work/path"
  for tool in "$@"; do cp "$work/$tool" "$work/path/"; done
  : >"$work/log"
  PATH="$work/path" MISSING="$missing" FAKE_UID="$uid" LOG="$work/log" DEBIAN_FRONTEND= \
    "$BASH" "$script" >"$work/out" 2>&1
  rc=$?
  log=$(cat "$work/log")
  out=$(cat "$work/out")
  current=$name
}
expect() {  # expect DESCRIPTION CONDITION...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL [$current] $what"
    echo "  exit $rc; log:"; sed 's/^/    /' "$work/log"; echo "  output:"; sed 's/^/    /' "$work/out"
    failures=$((failures + 1))
  fi
}
same() { [ "$1" = "$2" ]; }
has() { [[ $1 == *"$2"* ]]; }

run "nothing missing" 1000 "" apt-get sudo
expect "succeeds" same "$rc" 0
expect "installs nothing and asks for nothing" same "$log" ""
expect "says nothing" same "$out" ""

run "nothing missing, no apt-get, no sudo" 1000 ""
expect "succeeds" same "$rc" 0

run "root" 0 "libgtest-dev libmysofa-dev" apt-get sudo
expect "succeeds" same "$rc" 0
expect "updates, then installs the missing packages only, without prompts and without sudo" same "$log" \
  "apt-get update -qq (DEBIAN_FRONTEND=)
apt-get install -y -qq libgtest-dev libmysofa-dev (DEBIAN_FRONTEND=noninteractive)"
expect "names what it installs" has "$out" "installing libgtest-dev libmysofa-dev"

run "user with sudo" 1000 "cmake" apt-get sudo
expect "succeeds" same "$rc" 0
expect "installs through sudo, still without prompts" same "$log" \
  "sudo:
apt-get update -qq (DEBIAN_FRONTEND=)
sudo:
apt-get install -y -qq cmake (DEBIAN_FRONTEND=noninteractive)"

run "user without sudo" 1000 "cmake ninja-build" apt-get
expect "fails" same "$rc" 1
expect "installs nothing" same "$log" ""
expect "says what is missing and how to install it" has "$out" "missing cmake ninja-build; run this as root"

run "no apt-get" 0 "libsndfile1-dev" sudo
expect "fails" same "$rc" 1
expect "installs nothing" same "$log" ""
expect "lists the packages to install by hand" has "$out" "by hand: libsndfile1-dev"

exit $((failures != 0))
