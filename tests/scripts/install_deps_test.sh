#!/usr/bin/env bash
# scripts/install-deps run as a user who is not root, without a terminal (as
# under CI), against stand-ins for id, sudo, dpkg-query and apt-get that
# record how they were called: where sudo cannot ask for a password, or is
# missing, the script says so plainly and never calls apt-get.
set -uo pipefail
script="$1"
failures=0
setsid="$(command -v setsid)"  # a new session has no terminal
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One case: the sudo stand-in ("none" for no sudo at all), the line expected on
# standard error (empty: none), and whether apt-get is reached.
run_case() {
  local name="$1" sudo_behaviour="$2" expected="$3" apt_expected="$4"
  local bin="$work/$name/bin" log="$work/$name/calls"
  mkdir -p "$bin"
  for tool in mktemp rm grep cat; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
  printf '#!/bin/sh\necho 1000\n' >"$bin/id"
  printf '#!/bin/sh\nexit 1\n' >"$bin/dpkg-query"  # every package missing
  printf '#!/bin/sh\necho "apt-get $*" >>"%s"\n' "$log" >"$bin/apt-get"
  case "$sudo_behaviour" in
    password) printf '#!/bin/sh\necho "sudo $*" >>"%s"\nexit 1\n' "$log" >"$bin/sudo" ;;
    passwordless) printf '#!/bin/sh\necho "sudo $*" >>"%s"\n[ "$1" = -n ] && shift\n"$@"\n' "$log" >"$bin/sudo" ;;
  esac
  chmod +x "$bin"/*
  local err rc
  err="$(PATH="$bin" "$setsid" -w "$BASH" "$script" server </dev/null 2>&1 >/dev/null)"
  rc=$?
  local reached=no
  grep -q '^apt-get' "$log" 2>/dev/null && reached=yes
  if [ -n "$expected" ] && { [ "$rc" -eq 0 ] || [[ "$err" != *"$expected"* ]]; }; then
    echo "FAIL $name: exit $rc, stderr: $err"; failures=$((failures + 1))
  elif [ -z "$expected" ] && [ "$rc" -ne 0 ]; then
    echo "FAIL $name: exit $rc, stderr: $err"; failures=$((failures + 1))
  elif [ "$reached" != "$apt_expected" ]; then
    echo "FAIL $name: apt-get reached: $reached, expected $apt_expected"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

run_case sudo-asks-without-terminal password \
  "install-deps: sudo needs a password and there is no terminal to ask for it" no
run_case no-sudo none "install-deps: not root and sudo is not installed: run as root" no
run_case passwordless-sudo passwordless "" yes
exit "$failures"
