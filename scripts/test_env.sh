# Sourced by test.sh and load_proof.sh (with root and build set): starts a
# private PostgreSQL cluster with the repository schema and a private slapd
# with the test directory, each in a folder of its own on a free loopback
# port, stopped on every exit; exports what the tests read to find them; and
# defines the two sanitizer suites' ctest runs.

pgdir="$(mktemp -d "${TMPDIR:-/tmp}"/quor-pg.XXXXXX)"
pgport="${QUOR_TEST_PG_PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')}"
ldapdir="$(mktemp -d "${TMPDIR:-/tmp}"/quor-ldap.XXXXXX)"
ldapport="${QUOR_TEST_LDAP_PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')}"
odbcdir="$(mktemp -d "${TMPDIR:-/tmp}"/quor-odbcini.XXXXXX)"
# Qt's runtime folder, which it would otherwise make as /tmp/runtime-$USER.
xdgdir="$(mktemp -d "${TMPDIR:-/tmp}"/quor-xdg.XXXXXX)"
export XDG_RUNTIME_DIR="$xdgdir"
test_env_cleanup() {
  "$root/scripts/pg.sh" stop "$pgdir" || true; rm -rf "$pgdir"
  "$root/scripts/slapd.sh" stop "$ldapdir" || true; rm -rf "$ldapdir"
  rm -rf "$odbcdir" "$xdgdir"
}
trap test_env_cleanup EXIT
# Debian registers the PostgreSQL driver with its communication log on
# (CommLog=1): every process that connects would leave a
# /tmp/psqlodbc_<program>_<user><pid>.log. The tests and the servers they
# start read the drivers from a copy with the driver's logs off.
odbc_sys() { odbcinst -j | sed -n "s/^$1\.*: //p"; }
sed -E 's/^[[:space:]]*(CommLog|Debug)[[:space:]]*=.*/\1=0/' "$(odbc_sys DRIVERS)" >"$odbcdir/odbcinst.ini"
if [ -f "$(odbc_sys 'SYSTEM DATA SOURCES')" ]; then cp "$(odbc_sys 'SYSTEM DATA SOURCES')" "$odbcdir/odbc.ini"; fi
export ODBCSYSINI="$odbcdir"
"$root/scripts/pg.sh" start "$pgdir" "$pgport"
PGPASSWORD=quor psql -h 127.0.0.1 -p "$pgport" -U quor -d quor -q -v ON_ERROR_STOP=1 -f "$root/sql/postgresql.sql"
export QUOR_TEST_PG="DRIVER={PostgreSQL Unicode};Server=127.0.0.1;Port=$pgport;Database=quor;UID=quor;PWD=quor"

# The test directory (scripts/ldap/testdata.ldif): its base, the identity the
# service searches as, and the authority that signed the server's certificate.
"$root/scripts/slapd.sh" start "$ldapdir" "$ldapport"
export QUOR_TEST_LDAP_URL="ldap://127.0.0.1:$ldapport"
export QUOR_TEST_LDAP_BASE="dc=quor,dc=test"
export QUOR_TEST_LDAP_BIND_DN="cn=quor-svc,ou=Services,dc=quor,dc=test"
export QUOR_TEST_LDAP_BIND_PASSWORD="quor-svc-pw"
export QUOR_TEST_LDAP_CA="$ldapdir/ca.pem"

# Every test of the AddressSanitizer and UndefinedBehaviorSanitizer build ($1).
asan_suite() {
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}" \
  LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    ctest --test-dir "$1" --output-on-failure -j "$(nproc)" --timeout 300
}

# The ThreadSanitizer build's tests ($1; the targets tsan_targets names). The
# standard SOAP clients' tests ran in the suite above; their calls are one at
# a time, as are those of the large-content and tampered-request roads, which
# run long under this sanitizer and exercise no thread the others do not.
# Tests that move tens of megabytes through one call run in the suite above
# only: under ThreadSanitizer, beside the others, they outlast their timeouts.
# So does the streamed answer's memory test: this sanitizer's shadow counts in
# the server's resident peak several times over what the server holds.
tsan_targets=(odbc_tests oledb_tests soap_tests server_tests admin_tests store_tests auth_tests core_tests
  road_tests collab_tests content_tests query_tests
  quor-server quor-regsvr quor-accounts quor-call quor_test_plugin quor_soap_test_plugin SiteSetup
  QuorServiceCore QuorAuth QuorAccessor FlatConvert GridPage)
# Its servers run many times slower, and hold a repository connection as
# much longer, past the 2 s a call waits for one: they get more of them.
tsan_suite() {
  QUOR_TEST_REPOSITORY_CONNECTIONS=64 \
  TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}" \
    ctest --test-dir "$1" --output-on-failure -j "$(nproc)" --timeout 300 \
    -E '_NOT_BUILT$|^qt\.|^SoapClient\.|LargeContentRoad\.|BudgetRoad\.(AnAnswerOverItsLimit|ARequestTheProcess)|RoadTest\.QueryOfTenTimesTheRows|^SessionRoad\.ACapturedRequest'
}
