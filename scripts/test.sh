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
# (scripts/console_walk.py), and stops both services.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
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
builds_log="$(mktemp /tmp/quor-builds.XXXXXX)"
# In a process group of its own, so that a failed run stops it too.
setsid bash -c 'set -euo pipefail; root="$1" tsan="$2" release="$3"; shift 3
  nice -n 10 cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUOR_SANITIZE=thread -DQUOR_WERROR=ON >/dev/null
  nice -n 10 cmake --build "$tsan" -j "$(nproc)" --target "$@"
  nice -n 10 "$root/scripts/build.sh" "$release" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF' \
  _ "$root" "$tsan" "$release" "${tsan_targets[@]}" >"$builds_log" 2>&1 &
builds=$!
trap 'kill -- -"$builds" 2>/dev/null || true; test_env_cleanup' EXIT
phase() { echo "== $1 ($(( SECONDS / 60 )) min $(( SECONDS % 60 )) s into the run)"; }

phase "the sanitizer build's tests"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
asan_suite "$build"

# The soak: one server of this build under a mixed load for two minutes
# (SQLite); a death, a sanitizer report, a hang, an unexpected failure or a
# lost write fails it. A lighter load than the default, for the slower
# server, so that its pulses still grow and empty the connection pool.
phase "the soak"
"$root/scripts/soak.sh" --build "$build" --minutes 2 --clients 16 --pulse-clients 32 --think-ms 200

# The parsers under libFuzzer (clang, build/fuzz): their regression inputs,
# then 30 seconds of fuzzing per target.
phase "fuzzing"
"$root/scripts/fuzz.sh" 30

phase "the ThreadSanitizer build's tests"
if ! wait "$builds"; then
  cat "$builds_log"; echo "the ThreadSanitizer or the release build failed" >&2; exit 1
fi
rm -f "$builds_log"
unset ASAN_OPTIONS LSAN_OPTIONS
tsan_suite "$tsan"

# The documentation's examples as a new user runs them (the blocks marked in
# README.md and docs/*.md, see docs/tests.md): run.sh on a temporary instance
# and a free port (the release build above), the quor-call and Query
# examples, the console with its default service name, and a clean stop.
phase "the documentation's examples"
QUOR_BUILD="$release" python3 "$root/scripts/readme_check.py"

# Every benchmark of the release build in a quick form: each must run and
# print its figures (which are not judged here).
phase "the benchmarks, quick"
"$root/scripts/benchmarks.sh" --quick --build "$release"

# An administrator's first day in the real console window (scripts/console_walk.py):
# the release build above on a temporary instance, quor-console under Xvfb
# driven by xdotool to sign in, add an SQLite data source, save a unify rule
# with a destination and open Users; then the files it wrote and Queries through
# the server. A screenshot of each step goes to build/console-walk/.
phase "the console walk"
QUOR_BUILD="$release" python3 "$root/scripts/console_walk.py" --out "$root/build/console-walk"
phase "done"
