#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   ./test.sh             normal build in build/
#   ./test.sh --sanitize  ASan+UBSan build in build-sanitize/
#   ./test.sh --no-skips  also fail when a test was skipped (CI: the setup script installs every
#                         program a test needs, so a skip there means a test did not run)
#   extra arguments after -- go to ctest (for example: ./test.sh -- -R server)
# Fails when a test fails or when no test ran at all (a label or pattern that matches nothing,
# or every selected test skipped). Prints the wall time of the build and of the tests.
set -euo pipefail
cd "$(dirname "$0")"

build_dir=build
cmake_flags=()
ctest_args=()
no_skips=0
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) build_dir=build-sanitize; cmake_flags+=(-DKAVELO_SANITIZE=ON) ;;
    --no-skips) no_skips=1 ;;
    --) shift; ctest_args+=("$@"); break ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

if [ "$build_dir" = build-sanitize ]; then
  # A UBSan report fails its test like an ASan one; leaks of outside libraries are named in the file.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/leak-suppressions.txt:print_suppressions=0}
fi

scripts/install-deps.sh
started=$(date +%s)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_flags[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
echo "--- build ($build_dir): $(($(date +%s) - started)) s"

cd "$build_dir"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
started=$(date +%s)
status=0
ctest --output-on-failure --no-tests=error -j "$(nproc)" --timeout 600 "${ctest_args[@]}" 2>&1 | tee "$log" ||
  status=$?
echo "--- tests ($build_dir): $(($(date +%s) - started)) s"

# ctest lists what did not run as "  <n> - <name> (Skipped)" and sums up "... out of <total>".
skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log")
skipped_count=$(printf '%s' "$skipped" | grep -c . || true)
total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -n 1)
if [ "$status" -eq 0 ] && [ "${total:-0}" -le "$skipped_count" ]; then
  echo "no test ran (${total:-0} selected, $skipped_count skipped)" >&2
  exit 1
fi
if [ "$no_skips" = 1 ] && [ "$skipped_count" -gt 0 ]; then
  echo "skipped, but every test must run here:" >&2
  printf '  %s\n' $skipped >&2
  exit 1
fi
exit "$status"
