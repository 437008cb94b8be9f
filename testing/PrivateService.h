// A private PostgreSQL or slapd for a test that stops and starts it, so that
// the run's shared one stays up for the tests beside it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "testing/Loopback.h"
#include "testing/ServerInstance.h"
#include "testing/TempDir.h"

namespace quor::admin::testing {

inline int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

using quor::test::ScopedEnv;

// scripts/pg.sh or scripts/slapd.sh on a free loopback port, in a folder of
// its own that the service's own user can reach; stopped with the object.
// The port stays bound (with SO_REUSEADDR, never listening) for the object's
// life: both services set SO_REUSEADDR and can listen on it, while no other
// process's bind to port 0 or outgoing connection takes it while they are down.
class PrivateService {
 public:
  explicit PrivateService(std::string_view script)
      : script_(std::string(QUOR_SOURCE_DIR) + "/scripts/" + std::string(script)), reserved_(true) {
    fs::permissions(dir_.Path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  ~PrivateService() { Stop(); }
  // On failure the script's output goes to the test's log.
  bool Start() {
    if (reserved_.Port() == 0) return false;
    const fs::path log = dir_.Path() / "start.log";
    const std::string command = script_ + " start " + Folder() + " " + Port() + " >" + log.string() + " 2>&1";
    if (std::system(command.c_str()) == 0) return true;
    std::ifstream in(log);
    std::cerr << script_ << " start failed:\n" << in.rdbuf() << '\n';
    return false;
  }
  void Stop() { Shell(script_ + " stop " + Folder()); }
  std::string Folder() const { return (dir_.Path() / "service").string(); }
  std::string Port() const { return std::to_string(reserved_.Port()); }

 private:
  st::TempDir dir_;
  std::string script_;
  test::HeldPort reserved_;
};

// A private PostgreSQL (scripts/pg.sh) started with the repository's schema.
inline bool StartRepositoryPostgres(PrivateService& pg) {
  return pg.Start() && Shell("PGPASSWORD=quor psql -h 127.0.0.1 -p " + pg.Port() +
                             " -U quor -d quor -v ON_ERROR_STOP=1 -f " + QUOR_SOURCE_DIR + "/sql/postgresql.sql") == 0;
}
// Its ODBC connection text.
inline std::string RepositoryPostgresOdbc(const PrivateService& pg) {
  return "DRIVER={PostgreSQL Unicode};Server=127.0.0.1;Port=" + pg.Port() + ";Database=quor;UID=quor;PWD=quor";
}

}  // namespace quor::admin::testing
