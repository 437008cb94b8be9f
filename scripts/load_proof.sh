#!/usr/bin/env bash
# load_proof.sh [--rounds K] [--cpu N] [--suite asan|tsan|both]
# Runs the test command's two sanitizer suites (scripts/test_env.sh) K times
# each (default 3) with N busy processes beside them (default one a core,
# stress-ng --cpu), over the builds test.sh made (build/test, build/tsan), and
# prints each round's counts and time. It stops at the first round that fails.
# A test that passes here cannot be broken by a busy machine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds=3 cpu="$(nproc)" suite=both
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --cpu) cpu="$2"; shift 2 ;;
    --suite) suite="$2"; shift 2 ;;
    *) echo "usage: load_proof.sh [--rounds K] [--cpu N] [--suite asan|tsan|both]" >&2; exit 2 ;;
  esac
done
command -v stress-ng >/dev/null || "$root/scripts/install-deps.sh" --tests
build="${QUOR_TEST_BUILD:-$root/build/test}"
tsan="${QUOR_TSAN_BUILD:-$root/build/tsan}"
. "$root/scripts/test_env.sh"

stress-ng --cpu "$cpu" --timeout 0 --quiet &
hog=$!
trap 'kill "$hog" 2>/dev/null || true; wait "$hog" 2>/dev/null || true; test_env_cleanup' EXIT

run_rounds() {  # name, suite function, build folder
  for round in $(seq 1 "$rounds"); do
    log="$(mktemp "${TMPDIR:-/tmp}"/quor-load-proof.XXXXXX)"
    started=$SECONDS
    if "$2" "$3" >"$log" 2>&1; then status=passed; else status=FAILED; fi
    echo "$1 round $round: $status, $(grep -E 'tests passed|tests failed' "$log" | tail -n 1), $(( SECONDS - started )) s beside $cpu busy processes"
    if [ "$status" = FAILED ]; then
      grep -E '^\s+[0-9]+ - ' "$log" | grep -v '(Skipped)' || true
      echo "(the whole output: $log)"
      exit 1
    fi
    rm -f "$log"
  done
}
case "$suite" in
  asan) run_rounds ASan/UBSan asan_suite "$build" ;;
  tsan) run_rounds ThreadSanitizer tsan_suite "$tsan" ;;
  both) run_rounds ASan/UBSan asan_suite "$build"; run_rounds ThreadSanitizer tsan_suite "$tsan" ;;
  *) echo "--suite: asan, tsan or both" >&2; exit 2 ;;
esac
