// The process's one ODBC environment, the failures this layer reports from
// the drivers' diagnostics, and what it reads of connection strings.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/odbc/odbc_impl.h"
#include "platform/text/text.h"

namespace quor::odbc {

using namespace detail;

Environment& Environment::Get() {
  static Environment& environment = *new Environment;
  return environment;
}

std::optional<std::string> Environment::KnownDriverFile(const std::string& key) const {
  MutexLock lock(driverFilesLock_);
  const auto found = driverFiles_.find(key);
  if (found == driverFiles_.end()) return std::nullopt;
  return found->second;
}

void Environment::RememberDriverFile(const std::string& key, const std::string& file) {
  MutexLock lock(driverFilesLock_);
  driverFiles_.emplace(key, file);
}

void Environment::Free(SQLHDBC dbc, bool connected) {
  {
    MutexLock lock(pendingLock_);
    pending_.push_back({dbc, connected});
  }
  TryFreeing();
}

Environment::Environment() {
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv_))) {
    henv_ = nullptr;
    return;
  }
  SQLSetEnvAttr(henv_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
}

void Environment::TryFreeing() {
  if (lifecycle_.try_lock()) Unlock();
}

void Environment::Unlock() {
  while (true) {
    for (std::vector<Pending> batch = TakePending(); !batch.empty(); batch = TakePending()) {
      for (const Pending& p : batch) {
        if (p.connected) SQLDisconnect(p.dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, p.dbc);
      }
    }
    lifecycle_.unlock();
    {
      MutexLock lock(pendingLock_);
      if (pending_.empty()) return;
    }
    if (!lifecycle_.try_lock()) return;  // the new holder frees them
  }
}

std::vector<Environment::Pending> Environment::TakePending() {
  MutexLock lock(pendingLock_);
  return std::exchange(pending_, {});
}

namespace {

// One diagnostic record a failed call left.
struct Diagnostic {
  std::string sqlState;
  std::string message;
  int32_t native = 0;
};

bool Contains(std::string_view haystack, std::string_view lowerNeedle) {
  return text::ToLowerAscii(haystack).find(lowerNeedle) != std::string::npos;
}

bool AnyState(const std::vector<Diagnostic>& records, std::string_view prefix) {
  for (const auto& r : records)
    if (r.sqlState.starts_with(prefix)) return true;
  return false;
}

// The code of a failure by its records: the first case that applies. The
// link being gone outranks the rest, since nothing more runs on it.
HRESULT CodeOf(const std::vector<Diagnostic>& records, bool connecting) {
  if (connecting) {
    for (const auto& r : records)
      if (r.sqlState.starts_with("28") || Contains(r.message, "authentication failed") || Contains(r.message, "password"))
        return DB_SEC_E_AUTH_FAILED;
  }
  if (AnyState(records, "08")) return DB_E_CANNOTCONNECT;
  if (connecting) return E_FAIL;
  for (const auto& r : records)
    if (r.sqlState == "42S02" || r.sqlState == "42P01" || Contains(r.message, "no such table")) return DB_E_NOTABLE;
  if (!records.empty() && records.front().sqlState == "22001") return DB_E_DATAOVERFLOW;
  for (const auto& r : records) {
    if (r.sqlState.starts_with("23")) return DB_E_INTEGRITYVIOLATION;
    // SQLite reports constraint failures as a general error with its own code.
    if (r.message.find("constraint failed") != std::string::npos) return DB_E_INTEGRITYVIOLATION;
  }
  return E_FAIL;
}

// The driver's messages, joined; "<function> failed" when it gave none. The
// diagnostic is the first record's, or the one that says the link is gone.
Status FailureOf(const std::vector<Diagnostic>& records, const char* function, bool connecting) {
  std::string out;
  const Diagnostic* first = records.empty() ? nullptr : &records.front();
  for (const auto& r : records) {
    if (!out.empty()) out += "; ";
    out += r.message.empty() ? text::Format("[%s]", r.sqlState) : r.message;
    if (r.sqlState.starts_with("08") && !first->sqlState.starts_with("08")) first = &r;
  }
  if (out.empty()) out = std::string(function) + " failed";
  Status failure(CodeOf(records, connecting), std::move(out));
  if (first) failure.SetDiagnostic(first->sqlState, first->native);
  return failure;
}

}  // namespace

namespace detail {

Status Failure(const char* function, const char* sqlState, std::string message) {
  return FailureOf({Diagnostic{sqlState, std::move(message), 0}}, function, false);
}

Status Collect(SQLSMALLINT type, SQLHANDLE handle, const char* function, bool connecting) {
  std::vector<Diagnostic> records;
  if (handle) {
    for (SQLSMALLINT i = 1; i < 20; ++i) {
      SQLWCHAR state[6] = {};
      SQLINTEGER native = 0;
      SQLWCHAR message[1024];
      SQLSMALLINT length = 0;
      const SQLRETURN r = SQLGetDiagRecW(type, handle, i, state, &native, message, 1024, &length);
      if (!SQL_SUCCEEDED(r)) break;
      length = std::min<SQLSMALLINT>(std::max<SQLSMALLINT>(length, 0), 1023);
      records.push_back(Diagnostic{FromW(state, 5), FromW(message, static_cast<size_t>(length)), native});
    }
  }
  return FailureOf(records, function, connecting);
}

Status CollectOn(Connection& connection, SQLHANDLE stmt, const char* function) {
  Status failure = Collect(SQL_HANDLE_STMT, stmt, function);
  connection.NoteFailure(failure);
  return failure;
}

}  // namespace detail

std::string QuoteConnectionValue(std::string_view value) {
  if (value.find_first_of(";{}= \t") == std::string_view::npos && !value.empty()) return std::string(value);
  std::string out = "{";
  for (char c : value) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::optional<std::string> ConnectionValue(std::string_view connectionString, std::string_view key) {
  std::optional<std::string> found;
  size_t at = 0;
  while (at < connectionString.size()) {
    const size_t eq = connectionString.find('=', at);
    if (eq == std::string_view::npos) break;
    const std::string_view name = text::TrimAscii(connectionString.substr(at, eq - at));
    size_t i = eq + 1;
    std::string value;
    if (i < connectionString.size() && connectionString[i] == '{') {
      // {value}, a '}' inside doubled.
      for (++i; i < connectionString.size(); ++i) {
        if (connectionString[i] == '}') {
          if (i + 1 < connectionString.size() && connectionString[i + 1] == '}') {
            value.push_back('}');
            ++i;
            continue;
          }
          ++i;
          break;
        }
        value.push_back(connectionString[i]);
      }
      i = std::min(connectionString.find(';', i), connectionString.size());
    } else {
      const size_t end = std::min(connectionString.find(';', i), connectionString.size());
      value = std::string(text::TrimAscii(connectionString.substr(i, end - i)));
      i = end;
    }
    // The last one counts, as with the driver manager.
    if (text::EqualsNoCase(name, key)) found = std::move(value);
    at = i + 1;
  }
  return found;
}

namespace {

std::string WalkForDriverFile(std::string driver, const std::string& dsn) {
  const SQLHENV env = Environment::Get().handle();
  if (!env) return {};
  // The driver manager's lists are walked with state kept in the
  // environment: one walk at a time.
  static Mutex walking;
  MutexLock lock(walking);
  if (driver.empty() && !dsn.empty()) {
    SQLCHAR name[SQL_MAX_DSN_LENGTH + 1], description[512];
    SQLSMALLINT nameLength = 0, descriptionLength = 0;
    for (SQLUSMALLINT direction = SQL_FETCH_FIRST;
         SQL_SUCCEEDED(SQLDataSources(env, direction, name, sizeof name, &nameLength, description,
                                      sizeof description, &descriptionLength));
         direction = SQL_FETCH_NEXT) {
      if (text::EqualsNoCase(reinterpret_cast<const char*>(name), dsn))
        driver = reinterpret_cast<const char*>(description);
    }
    if (driver.find('/') != std::string::npos) return driver;
  }
  if (driver.empty()) return {};
  std::string file;
  SQLCHAR description[512], attributes[4096];
  SQLSMALLINT descriptionLength = 0, attributesLength = 0;
  for (SQLUSMALLINT direction = SQL_FETCH_FIRST;
       SQL_SUCCEEDED(SQLDrivers(env, direction, description, sizeof description, &descriptionLength, attributes,
                                sizeof attributes, &attributesLength));
       direction = SQL_FETCH_NEXT) {
    if (!text::EqualsNoCase(reinterpret_cast<const char*>(description), driver)) continue;
    // "key=value" pairs, each ended by a NUL (a list cut short by the
    // buffer ends where it was cut).
    const std::string_view pairs(reinterpret_cast<const char*>(attributes),
                                 std::clamp<size_t>(attributesLength, 0, sizeof attributes - 1));
    for (size_t at = 0; at < pairs.size();) {
      const size_t end = std::min(pairs.find('\0', at), pairs.size());
      const std::string_view item = pairs.substr(at, end - at);
      if (item.empty()) break;
      if (item.size() > 7 && text::EqualsNoCase(item.substr(0, 7), "Driver=")) file = item.substr(7);
      at = end + 1;
    }
  }
  return file;
}

}  // namespace

std::string WithoutSecrets(std::string text) {
  for (std::string_view key : {"pwd=", "password="}) {
    size_t from = 0;
    while (true) {
      const std::string lower = text::ToLowerAscii(text);
      const size_t at = lower.find(key, from);
      if (at == std::string::npos) break;
      const size_t start = at + key.size();
      const size_t end = text.find_first_of(";}\" \n", start);
      text.replace(start, (end == std::string::npos ? text.size() : end) - start, "***");
      from = start + 3;
    }
  }
  return text;
}

std::string DriverFile(std::string_view connectionString) {
  std::string driver = ConnectionValue(connectionString, "DRIVER").value_or("");
  const std::string dsn = ConnectionValue(connectionString, "DSN").value_or("");
  if (driver.find('/') != std::string::npos) return driver;
  // Each walk of the driver manager's lists leaves entries in its profile
  // cache, which gives back one expired entry per look-up and is searched
  // whole on every connect: walked per connect, it makes each connect
  // slower than the last. A driver found is found once per process.
  const std::string key = driver + '\n' + dsn;
  Environment& environment = Environment::Get();
  if (std::optional<std::string> known = environment.KnownDriverFile(key)) return *known;
  std::string file = WalkForDriverFile(std::move(driver), dsn);
  if (!file.empty()) environment.RememberDriverFile(key, file);
  return file;
}

}  // namespace quor::odbc
