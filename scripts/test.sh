#!/usr/bin/env bash
# Installs what is missing (Debian packages, and the npm package soap for the
# node SOAP client's test), builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, starts a private PostgreSQL cluster with the
# repository schema and a private slapd with the test directory
# (scripts/test_env.sh), runs every test with CTest, soaks one server for two
# minutes (scripts/soak.sh), fuzzes the parsers for a short while
# (scripts/fuzz.sh), runs the database layer, server, store, core,
# authentication and end-to-end tests again from a ThreadSanitizer build made
# meanwhile, runs the documentation's examples and every benchmark in a quick
# form (scripts/benchmarks.sh), walks the console under Xvfb
# (scripts/console_walk.py), and stops both services. Everything it starts
# gets a temporary folder of the run's own (TMPDIR). Last it prints one line
# per phase (its time, count and verdict) and fails when the run left anything
# in that folder, or a name of the project's own new in /tmp.

# Each phase's name, start (s into the run) and count; the output of the
# commands run through phase_run goes to the phase's log in $runlog too.
phase_names=() phase_starts=() phase_counts=()
phase() {
  phase_names+=("$1"); phase_starts+=("$SECONDS"); phase_counts+=("")
  echo "== $1 ($(( SECONDS / 60 )) min $(( SECONDS % 60 )) s into the run)"
}
phase_log() { echo "$runlog/phase-${#phase_names[@]}.log"; }
phase_run() { "$@" 2>&1 | tee "$(phase_log)"; }
phase_count() { phase_counts[${#phase_names[@]}-1]="$1"; }
# The current phase's count from its log: what a sed -E script prints (its
# last line) with a noun; ctest's passed of all; the lines matching a regular
# expression.
count_from() {
  local value
  value="$(sed -nE "$1" "$(phase_log)" | tail -n 1)"
  if [ -n "$value" ]; then phase_count "$value $2"; fi
}
count_ctest() {
  local value
  value="$(sed -nE 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/p' "$(phase_log)" | tail -n 1)"
  if [ -n "$value" ]; then phase_count "$(( ${value#* } - ${value% *} ))/${value#* } tests"; fi
}
count_lines() { phase_count "$(grep -Ec "$1" "$(phase_log)" || true) $2"; }

# One line per phase reached; the last one's verdict is the run's ($1, its
# exit status).
summary() {
  local status="$1" i end verdict n=${#phase_names[@]}
  [ "$n" -gt 0 ] || return 0
  echo "== summary"
  printf '%-38s %13s  %-22s %s\n' phase time count verdict
  for (( i = 0; i < n; i++ )); do
    end=$SECONDS; [ $(( i + 1 )) -lt "$n" ] && end=${phase_starts[$((i + 1))]}
    verdict=passed; [ $(( i + 1 )) -eq "$n" ] && [ "$status" -ne 0 ] && verdict=FAILED
    printf '%-38s %4d min %2d s  %-22s %s\n' "${phase_names[$i]}" $(( (end - phase_starts[i]) / 60 )) \
      $(( (end - phase_starts[i]) % 60 )) "${phase_counts[$i]:--}" "$verdict"
  done
  echo "== $(( SECONDS / 60 )) min $(( SECONDS % 60 )) s in all: $([ "$status" -eq 0 ] && echo passed || echo FAILED)"
}

# The names in /tmp, one a line, sorted for comm; and those of $2 (such a
# listing) not in $1 that are the project's own, less those matching
# $QUOR_TEST_TMP_IGNORE (an extended regular expression). Everything the run
# starts keeps its files in the run's folder (TMPDIR), so only what ignores
# TMPDIR lands in /tmp: the project's names there (quor-*) come from a path
# written out in a script or test, and the PostgreSQL driver writes its logs
# there whatever TMPDIR says (psqlodbc_<program>_<user><pid>.log, mylog_*),
# which the run's copy of the driver registration turns off. What other
# programs write to /tmp meanwhile is theirs, not the run's.
tmp_listing() { ls -A /tmp | LC_ALL=C sort; }
tmp_own='^quor-|^(psqlodbc|mylog)_(quor-[a-z-]+|[A-Za-z0-9_]+_(tests|bench)|soak|memory_probe|odbc_text_floor|SiteSetup|SettingsProbe)_.*\.log$'
tmp_new() {
  LC_ALL=C comm -13 <(printf '%s\n' "$1") <(printf '%s\n' "$2") | grep -E "$tmp_own" |
    { if [ -n "${QUOR_TEST_TMP_IGNORE:-}" ]; then grep -Ev "$QUOR_TEST_TMP_IGNORE"; else cat; fi; } | grep -v '^$' || true
}
# The run's temporary folder, for everything it starts: a new one, which the
# services' own users (postgres, openldap) can pass through to theirs.
run_tmp_make() {
  run_tmp="$(mktemp -d "${TMPDIR:-/tmp}/quor-test-run.XXXXXX")"
  chmod 755 "$run_tmp"
  export TMPDIR="$run_tmp"
}
# At the end: the folder goes when empty; what is left in it stays for a look.
run_tmp_end() {
  [ -n "${run_tmp:-}" ] && [ -d "$run_tmp" ] || return 0
  if ! rmdir "$run_tmp" 2>/dev/null; then echo "what the run left is kept in $run_tmp" >&2; fi
}
# The last step: the names left in the run's folder (once the services are
# stopped) and those of the project's own new in /tmp since $1 (a listing),
# each named; false when there is any.
tmp_check() {
  local inside outside
  inside="$(ls -A "$run_tmp" | LC_ALL=C sort)"
  outside="$(tmp_new "$1" "$(tmp_listing)")"
  phase_count "$(( $(printf '%s' "$inside" | grep -c . || true) + $(printf '%s' "$outside" | grep -c . || true) )) left"
  if [ -n "$inside" ]; then
    echo "the run left these in its temporary folder:" >&2
    sed "s|^|  $run_tmp/|" <<<"$inside" >&2
  fi
  if [ -n "$outside" ]; then
    echo "the run left these in /tmp:" >&2
    sed 's|^|  /tmp/|' <<<"$outside" >&2
  fi
  [ -z "$inside" ] && [ -z "$outside" ]
}

# Sourced (by a check of the functions above), it stops here.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
run_tmp_make
tmp_before="$(tmp_listing)"
# The run's logs, in the build tree: nothing of the run stays in /tmp.
runlog="$root/build/test-run"
rm -rf "$runlog" && mkdir -p "$runlog"
# Qt's runtime folder (else /tmp/runtime-$USER) for what runs before the
# services' own is set: the console tests' listing when they are built.
export XDG_RUNTIME_DIR="$runlog/xdg"
mkdir -m 700 "$XDG_RUNTIME_DIR"
trap 'status=$?; run_tmp_end; summary "$status"' EXIT
phase "setting up: packages, the sanitizer build, the services"
"$root/scripts/install-deps.sh" --tests
# The npm package soap, for the node client's test (server/CMakeLists.txt
# looks for it in build/node).
node_soap=1.13.0
if ! grep -qs "\"version\": \"$node_soap\"" "$root/build/node/node_modules/soap/package.json"; then
  mkdir -p "$root/build/node"
  npm install --prefix "$root/build/node" --no-save --no-package-lock --no-audit --no-fund --loglevel=error \
    "soap@$node_soap"
fi
# No include may reach a layer its folder does not build on.
python3 "$root/scripts/check_layers.py"

build="${QUOR_TEST_BUILD:-$root/build/test}"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DQUOR_SANITIZE=address,undefined -DQUOR_WERROR=ON
# State written as guarded by a lock is used only under it (clang's analysis).
python3 "$root/scripts/check_thread_safety.py" "$build"

# PostgreSQL and slapd on loopback, and the two sanitizer suites.
. "$root/scripts/test_env.sh"

# The ThreadSanitizer build (the servers the tests start are built with it
# too, and a race makes them exit non-zero) and the release build of
# run.sh, the benchmarks and the console walk, made beside the first suite's
# tests and the soak, at a lower priority so that they take what the tests
# leave of the machine.
tsan="${QUOR_TSAN_BUILD:-$root/build/tsan}"
release="${QUOR_BUILD:-$root/build/release}"
builds_log="$runlog/builds.log"
# In a process group of its own, so that a failed run stops it too.
setsid bash -c 'set -euo pipefail; root="$1" tsan="$2" release="$3"; shift 3
  nice -n 10 cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUOR_SANITIZE=thread -DQUOR_WERROR=ON >/dev/null
  nice -n 10 cmake --build "$tsan" -j "$(nproc)" --target "$@"
  nice -n 10 "$root/scripts/build.sh" "$release" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF' \
  _ "$root" "$tsan" "$release" "${tsan_targets[@]}" >"$builds_log" 2>&1 &
builds=$!
trap 'status=$?; kill -- -"$builds" 2>/dev/null || true; test_env_cleanup; run_tmp_end; summary "$status"' EXIT

phase "the sanitizer build's tests"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
phase_run asan_suite "$build"
count_ctest

# The soak: one server of this build under a mixed load for two minutes
# (SQLite); a death, a sanitizer report, a hang, an unexpected failure or a
# lost write fails it. A lighter load than the default, for the slower
# server, so that its pulses still grow and empty the connection pool.
phase "the soak"
phase_run "$root/scripts/soak.sh" --build "$build" --minutes 2 --clients 16 --pulse-clients 32 --think-ms 200
count_from 's/^\[ *[0-9]+ s\] calls ([0-9]+) .*/\1/p' calls

# The parsers under libFuzzer (clang, build/fuzz): their regression inputs,
# then 30 seconds of fuzzing per target.
phase "fuzzing"
phase_run "$root/scripts/fuzz.sh" 20
count_lines '^[a-z_]+ +[0-9?]+ +[0-9?]+ +[0-9]+$' targets

phase "the ThreadSanitizer build's tests"
if ! wait "$builds"; then
  cat "$builds_log"; echo "the ThreadSanitizer or the release build failed" >&2; exit 1
fi
unset ASAN_OPTIONS LSAN_OPTIONS
phase_run tsan_suite "$tsan"
count_ctest

# The documentation's examples as a new user runs them (the blocks marked in
# README.md and docs/*.md, see docs/tests.md): run.sh on a temporary instance
# and a free port (the release build above), the quor-call and Query
# examples, the console with its default service name, and a clean stop.
phase "the documentation's examples"
QUOR_BUILD="$release" phase_run python3 "$root/scripts/readme_check.py"
count_lines '^readme check: ok: ' examples

# Every benchmark of the release build in a quick form: each must run and
# print its figures (which are not judged here).
phase "the benchmarks, quick"
phase_run "$root/scripts/benchmarks.sh" --quick --build "$release"
count_lines '^== [a-z_]+: [0-9]+ s$' benchmarks

# An administrator's first day in the real console window (scripts/console_walk.py):
# the release build above on a temporary instance, quor-console under Xvfb
# driven by xdotool to sign in, add an SQLite data source, save a unify rule
# with a destination and open Users; then the files it wrote and Queries through
# the server. A screenshot of each step goes to build/console-walk/.
phase "the console walk"
QUOR_BUILD="$release" phase_run python3 "$root/scripts/console_walk.py" --out "$root/build/console-walk"
count_from 's/^console walk: passed .*; ([0-9]+) screenshots.*/\1/p' screenshots

# Nothing the run made may stay. The services go first: their folders are in
# the run's (and nothing else is meant to outlive the run).
phase "nothing left behind"
test_env_cleanup
tmp_check "$tmp_before"
