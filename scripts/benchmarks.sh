#!/usr/bin/env bash
# benchmarks.sh [--quick] [--build DIR]
# Runs every benchmark of a release build (default build/release, as run.sh
# makes it) one after the other and prints what each printed. With --quick,
# small sizes and short runs, a few seconds each: the test command's check
# that each still runs and prints its figures, which it does not judge.
# A benchmark that exits non-zero, or prints none of the figures it is
# known by, fails the run. The PostgreSQL forms run when QUOR_TEST_PG names
# a database (the test command's own).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
quick=0 build="${QUOR_BUILD:-$root/build/release}"
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; shift ;;
    --build) build="$2"; shift 2 ;;
    *) echo "usage: benchmarks.sh [--quick] [--build DIR]" >&2; exit 2 ;;
  esac
done
bin="$build/bin"
scratch="$(mktemp -d "${TMPDIR:-/tmp}"/quor-bench.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
# What the benchmarks and the servers they start make in the temporary
# folder goes with it, also from one that fails.
export TMPDIR="$scratch"
pg="${QUOR_TEST_PG:-}"
failed=()

# run NAME FIGURE -- COMMAND...: FIGURE is an extended regular expression that
# a line of the figures matches.
run() {
  local name="$1" figure="$2"; shift 3
  echo "== $name: $*"
  local out="$scratch/$name.out" started=$SECONDS status=0
  "$@" >"$out" 2>&1 || status=$?
  cat "$out"
  if [ "$status" -ne 0 ]; then
    failed+=("$name (exit $status)")
  elif ! grep -Eq "$figure" "$out"; then
    failed+=("$name (no figure)")
  fi
  echo "== $name: $(( SECONDS - started )) s"
}

sqlite_db="$scratch/ado_bench.db"
: >"$sqlite_db"  # an empty file is an empty database; opening makes none
if [ "$quick" = 1 ]; then
  run ado_bench 'layer/bare [0-9]' -- "$bin/ado_bench" "DRIVER={SQLite3};Database=$sqlite_db" 0.3
  if [ -n "$pg" ]; then run ado_bench_pg 'layer/bare [0-9]' -- "$bin/ado_bench" "$pg" 0.3; fi
  run token_bench '[0-9.]+x$' -- "$bin/token_bench" 300 30
  run transform_bench '^(CSV|XHTML|plain).* [0-9]+\.[0-9] ' -- "$bin/transform_bench" 2000 1
  run soap_bench "plain route's: [0-9]" -- "$bin/soap_bench" --seconds 0.3
  run call_bench "plain route's: [0-9]" -- "$bin/call_bench" --seconds 0.3
  run fetch_bench 'goal <=' -- "$bin/fetch_bench" 1000 4000
  run unify_bench '^ +[0-9]+ +[0-9]+ +[0-9.]+' -- "$bin/unify_bench" 4000
  run load_bench 'goal' -- "$bin/load_bench" --seconds 0.5 --connections 1,8 --query-rows 2000
  if [ -n "$pg" ]; then
    run load_bench_pg 'goal' -- "$bin/load_bench" --seconds 0.5 --connections 1,8 --query-rows 0 --query-odbc "$pg"
  fi
  run data_bench 'goal <=' -- "$bin/data_bench" --max-rows 1000 --max-content 100000 --repeat 1
  # One hostile shape of each kind (a load, unknown senders, a Query's document, a slow body, one
  # address's many, unifier files); the others, each a few seconds of a server's life, are left to
  # the full run, as are those that run for a set time or wait out a long call (starve, sigterm).
  run memory_probe 'goal' -- "$bin/memory_probe" --quick --clients 4 --content-mb 2 --rows 5000 --query-clients 2 \
    --hold-seconds 2 --settle-seconds 1 --shapes load,flood,bomb,literal,drip,floodmany,unifier
  run unified_bench 'goal' -- "$bin/unified_bench" --quick --rows 200,1000
  if [ -n "$pg" ]; then run sharing_bench 'goal' -- "$bin/sharing_bench" --seconds 0.3 --pg "$pg"; fi
else
  run ado_bench 'layer/bare [0-9]' -- "$bin/ado_bench" "DRIVER={SQLite3};Database=$sqlite_db"
  if [ -n "$pg" ]; then run ado_bench_pg 'layer/bare [0-9]' -- "$bin/ado_bench" "$pg"; fi
  run token_bench '[0-9.]+x$' -- "$bin/token_bench"
  run transform_bench '^(CSV|XHTML|plain).* [0-9]+\.[0-9] ' -- "$bin/transform_bench"
  run soap_bench "plain route's: [0-9]" -- "$bin/soap_bench"
  run call_bench "plain route's: [0-9]" -- "$bin/call_bench"
  run fetch_bench 'goal <=' -- "$bin/fetch_bench"
  run unify_bench '^ +[0-9]+ +[0-9]+ +[0-9.]+' -- "$bin/unify_bench"
  run load_bench 'goal' -- "$bin/load_bench"
  if [ -n "$pg" ]; then
    run load_bench_pg 'goal' -- "$bin/load_bench" --connections 1,8,64 --query-rows 0 --query-odbc "$pg"
    run load_bench_pg_unpooled 'goal' -- "$bin/load_bench" --connections 1,8,64 --query-rows 0 --query-odbc "$pg" \
      --oledb-services 0
  fi
  run data_bench 'goal <=' -- "$bin/data_bench" ${pg:+--pg "$pg"}
  run memory_probe 'goal' -- "$bin/memory_probe"
  run unified_bench 'goal' -- "$bin/unified_bench" ${pg:+--pg}
  if [ -n "$pg" ]; then run sharing_bench 'goal' -- "$bin/sharing_bench" --pg "$pg"; fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  printf 'benchmark failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "every benchmark ran and printed its figures"
