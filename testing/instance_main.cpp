// quor-instance: prepares the instance folder that run.sh and
// install-service.sh serve (scripts/instance.sh), with the builder the tests
// and benchmarks use (testing/Instance.h).
//
//   quor-instance --dir DIR [--schema FILE] [--repository ODBC] [--bin DIR] [--lib DIR]
//                 [--console-service URL] [--locator URL] [--log-level LEVEL] [--password-file FILE]
//
// Prints the administrator's password when it made the account store now.
// A run that fails, or is stopped by SIGTERM, SIGINT or SIGHUP, removes what
// it made and leaves what was there before.
// Exit status: 0 done, 1 failed, 2 a wrong command line; stopped, it ends by
// the signal that stopped it.

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/text/base64.h"
#include "testing/Instance.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: quor-instance --dir DIR [options]\n"
    "Prepares a service instance in DIR, making only what is missing: the registry file, the home folder\n"
    "(config/, unifier/, transform/ with the CSV and XHTML transformers), keys/, logs/, resource/, the\n"
    "repository, the data source \"sample\", the local account store (domain QUOR) with the user\n"
    "administrator, and the component libraries registered again each time.\n"
    "  --schema FILE          the repository's tables: sql/sqlite.sql for a new SQLite repository\n"
    "                         DIR/repository.db; sql/postgresql.sql for a --repository on PostgreSQL, run on\n"
    "                         it every time in one transaction (its statements leave the tables that exist\n"
    "                         as they are; a statement that fails leaves the database as it was)\n"
    "  --repository ODBC      the repository is this database instead, its tables made from --schema\n"
    "  --bin DIR              where quor-regsvr is (default: this program's folder)\n"
    "  --lib DIR              the component libraries to register (default: ../lib from this program)\n"
    "  --console-service URL  the console's default service \"local\"\n"
    "  --locator URL          the locator OpenSession answers (default http://%s/QuorService/QuorServiceCore.sod)\n"
    "  --log-level LEVEL      LogLevel of a new registry file (default Normal)\n"
    "  --password-file FILE   the administrator's password, made when missing (default DIR/administrator.password)\n"
    "Prints the administrator's password when it made the account store now. A run that fails, or is stopped\n"
    "by SIGTERM, SIGINT or SIGHUP, removes what it made (DIR itself when it was not there before) and leaves\n"
    "what was there.\n";

int Usage(std::string_view why) {
  std::fprintf(stderr, "quor-instance: %.*s\n%s", static_cast<int>(why.size()), why.data(), kUsage);
  return 2;
}

// A fresh random password: 12 bytes, URL-safe Base64 without padding.
std::string NewPassword() {
  uint8_t bytes[12];
  size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n > 0) have += static_cast<size_t>(n);
  }
  std::string text = quor::text::Base64Encode(bytes);
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// The password kept in `file`, made when the file is missing or empty. The
// file is readable by its owner alone and appears complete or not at all.
bool PasswordFrom(const fs::path& file, std::string& password) {
  std::error_code ignored;
  if (!fs::exists(file) || fs::file_size(file, ignored) == 0) {
    const fs::path pending = file.string() + ".tmp";
    const mode_t before = ::umask(077);
    std::ofstream(pending, std::ios::binary | std::ios::trunc) << NewPassword() << "\n";
    ::umask(before);
    fs::rename(pending, file, ignored);
    if (ignored) return false;
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ignored);
  std::ifstream in(file);
  return static_cast<bool>(std::getline(in, password));
}

// What a failed run made goes again: the instance folder when it was not
// there before (with its parents made for it), else each entry below it that
// was not, and a password file made now. Nothing that was there before the
// run is removed.
class MadeNow {
 public:
  MadeNow(const fs::path& dir, const fs::path& passwordFile) : dir_(dir), passwordFile_(passwordFile) {
    std::error_code error;
    dirExisted_ = fs::exists(dir_, error);
    passwordExisted_ = fs::exists(passwordFile_, error);
    if (dirExisted_) before_ = Entries();
    // The folders made on the way to it go too.
    made_ = dir_;
    while (!dirExisted_ && made_.has_relative_path() && !fs::exists(made_.parent_path(), error))
      made_ = made_.parent_path();
  }
  ~MadeNow() {
    if (kept_) return;
    std::error_code ignored;
    if (!passwordExisted_) fs::remove(passwordFile_, ignored);
    if (!dirExisted_) {
      fs::remove_all(made_, ignored);
      return;
    }
    for (const fs::path& made : Entries(&before_)) fs::remove_all(made, ignored);
  }
  MadeNow(const MadeNow&) = delete;
  MadeNow& operator=(const MadeNow&) = delete;

  // The run succeeded: everything stays.
  void Keep() { kept_ = true; }

 private:
  // The entries below the folder; with `known`, only the topmost of those
  // not in it (a new folder is not walked).
  std::set<fs::path> Entries(const std::set<fs::path>* known = nullptr) const {
    std::set<fs::path> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir_, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (known && known->contains(it->path())) continue;
      found.insert(it->path());
      if (known) it.disable_recursion_pending();
    }
    return found;
  }

  fs::path dir_, passwordFile_, made_;
  bool dirExisted_ = false, passwordExisted_ = false, kept_ = false;
  std::set<fs::path> before_;
};

// The signals that stop a run: they are held while it works and taken by
// the process that watches the work.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

// Runs `work` in a child process of its own process group and waits for it.
// A stop signal meanwhile ends the child and everything it started (the
// registrations it waits for) before the caller removes what they made, so
// that nothing writes into the folder after that: the signal's number, else
// 0 with the child's exit status in `status`.
template <class Work>
int RunStoppable(Work&& work, int& status) {
  const sigset_t stops = StopSignals();
  sigset_t watched = stops;
  sigaddset(&watched, SIGCHLD);
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &watched, &before);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    const int code = work();
    std::fflush(nullptr);
    ::_exit(code);
  }
  if (child < 0) {
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    status = work();
    return 0;
  }
  ::setpgid(child, child);  // both sides set it: no signal finds it unset
  int stoppedBy = 0;
  for (;;) {
    int waited = 0;
    if (::waitpid(child, &waited, WNOHANG) == child) {
      status = WIFEXITED(waited) ? WEXITSTATUS(waited) : 1;
      break;
    }
    const int signal = ::sigwaitinfo(&watched, nullptr);
    if (signal > 0 && sigismember(&stops, signal)) {
      stoppedBy = signal;
      ::kill(-child, SIGKILL);
      while (::waitpid(child, &waited, 0) < 0 && errno == EINTR) {
      }
      break;
    }
  }
  // A stop signal that came as the work ended stops the run all the same.
  sigset_t pending;
  if (!stoppedBy && ::sigpending(&pending) == 0)
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
      if (sigismember(&pending, signal)) stoppedBy = signal;
  return stoppedBy;
}

// Ends the process by `signal`, as it would have ended without handling it.
[[noreturn]] void EndBy(int signal) {
  std::fflush(nullptr);
  ::signal(signal, SIG_DFL);
  const sigset_t stops = StopSignals();
  ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string, std::less<>> given;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    static constexpr std::string_view kOptions[] = {"--dir",     "--schema",          "--repository",
                                                    "--bin",     "--lib",             "--console-service",
                                                    "--locator", "--log-level",       "--password-file"};
    bool known = false;
    for (std::string_view option : kOptions) known = known || arg == option;
    if (!known) return Usage("unknown argument " + std::string(arg));
    if (i + 1 >= argc) return Usage(std::string(arg) + " needs a value");
    given[std::string(arg)] = argv[++i];
  }
  const auto value = [&](std::string_view name, std::string fallback) {
    const auto it = given.find(name);
    return it == given.end() ? fallback : it->second;
  };
  if (value("--dir", "").empty()) return Usage("give the instance folder with --dir");
  if (!value("--repository", "").empty() && value("--schema", "").empty())
    return Usage("--repository needs --schema, the file its tables are made from (sql/postgresql.sql for PostgreSQL)");

  std::error_code error;
  const fs::path dir = fs::absolute(value("--dir", ""), error);
  const fs::path self = fs::read_symlink("/proc/self/exe", error).parent_path();
  const fs::path bin = value("--bin", self.string());
  const fs::path lib = value("--lib", (self.parent_path() / "lib").string());

  quor::instance::Options options;
  options.dir = dir;
  options.logLevel = value("--log-level", "Normal");
  options.adminUsers = "administrator";
  options.resourceUrl = "/QuorService/resource";
  options.resourceDir = (dir / "resource").string();
  options.repositoryOdbc = value("--repository", "");
  options.schema = value("--schema", "");
  options.serviceFolders = options.sample = options.transformers = true;
  options.consoleService = value("--console-service", "");
  options.locator = value("--locator", options.locator);
  options.regsvr = bin / "quor-regsvr";
  for (const char* library : {"QuorServiceCore", "QuorAuth", "QuorAccessor", "FlatConvert", "GridPage", "QuorAdminMMC"})
    if (const fs::path file = lib / ("lib" + std::string(library) + ".so"); fs::exists(file))
      options.components.push_back(file);

  quor::instance::LocalAccounts accounts;
  accounts.computer = quor::instance::ComputerName(accounts.domain, "QUORHOST");
  const fs::path passwordFile = value("--password-file", (dir / "administrator.password").string());
  int stoppedBy = 0;
  {
    MadeNow made(dir, passwordFile);
    int status = 1;
    stoppedBy = RunStoppable(
        [&] {
          std::error_code makeError;
          if (fs::create_directories(dir, makeError); makeError) {
            std::fprintf(stderr, "quor-instance: cannot make %s: %s\n", dir.c_str(), makeError.message().c_str());
            return 1;
          }
          if (!fs::exists(dir / "registry.reg.accounts")) {
            std::string password;
            if (!PasswordFrom(passwordFile, password) || password.empty()) {
              std::fprintf(stderr, "quor-instance: cannot keep the administrator's password in %s\n",
                           passwordFile.c_str());
              return 1;
            }
            accounts.users.push_back({"administrator", password});
          }
          options.directory = accounts;

          const quor::Result<quor::instance::Built> built = quor::instance::Build(options);
          if (!built.ok()) {
            std::fprintf(stderr, "quor-instance: %s\n", built.status().Text().c_str());
            return 1;
          }
          if (built->accountsMade) std::printf("%s\n", accounts.users.front().password.c_str());
          return 0;
        },
        status);
    if (!stoppedBy && status == 0) {
      made.Keep();
      return 0;
    }
    if (stoppedBy) std::fprintf(stderr, "quor-instance: stopped by signal %d; what it made is removed\n", stoppedBy);
  }
  if (stoppedBy) EndBy(stoppedBy);
  return 1;
}
