#!/usr/bin/env bash
# Every program answers --help with its usage on standard output and --version with its
# name and the project's version, exit 0, nothing on standard error, nothing started.
# usage: help_version_test.sh SOURCE_DIR BUILD_DIR VERSION
set -uo pipefail
src=$1
build=$2
version=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/doorbell-help-version.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# name|program|a line its --help must hold
programs=(
  "doorbell|$build/doorbell|--world DIR"
  "doorbell-test|$build/doorbell-test|--world DIR"
  "doorbell-world|$build/world/doorbell-world|create W"
  "doorbell-netproc-bridge|$build/doorbell-netproc-bridge|--listen PATH"
  "run.sh|$src/run.sh|--press N"
  "test.sh|$src/test.sh|runs the whole host suite"
)
for p in "${programs[@]}"; do
  IFS='|' read -r name program holds <<<"$p"
  for arg in --help --version; do
    # In a directory of its own: a program that started anyway would leave traces here.
    (cd "$tmp" && timeout 20 "$program" "$arg" >"$tmp/out" 2>"$tmp/err")
    code=$?
    [ "$code" -eq 0 ] || fail "$name $arg: exit $code"
    [ ! -s "$tmp/err" ] || fail "$name $arg wrote to standard error: $(cat "$tmp/err")"
    if [ "$arg" = --help ]; then
      grep -qiF "usage" "$tmp/out" && grep -qF -- "$holds" "$tmp/out" ||
        fail "$name --help: standard output lacks its usage ('$holds'): $(cat "$tmp/out")"
      grep -qF -- "--version" "$tmp/out" || fail "$name --help does not name --version"
    else
      [ "$(cat "$tmp/out")" = "$name $version" ] || fail "$name --version: '$(cat "$tmp/out")', expected '$name $version'"
    fi
  done
  [ -z "$(ls -A "$tmp" | grep -v '^out$\|^err$')" ] || fail "$name left files behind: $(ls -A "$tmp")"
done
exit $((failures > 0))
