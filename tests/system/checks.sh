# shellcheck shell=bash
# The pass/fail bookkeeping of the system tests; sourced by each of them.
passed=0
failed=0
check() {  # check <name> <command...>
  local name="$1"
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name" >&2
  fi
}
