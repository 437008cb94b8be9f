#include "server/repository_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/ado/ado.h"
#include "platform/fs/fs.h"
#include "platform/odbc/odbc.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "platform/xml/dom.h"

namespace quor::soap {
namespace {

// The text of `setting`'s child element `name`, or empty.
std::string Entry(const xml::NodePtr& setting, std::string_view name) {
  for (auto entry = setting->firstChild(); entry; entry = entry->nextSibling())
    if (entry->nodeType() == xml::NodeType::Element && entry->nodeName() == name) return entry->text();
  return {};
}

// The ODBC connection string of the repository, as the service core reads
// its definition: the config folder's files in order, the first with
// quorservice VODB. Empty when there is none.
std::string RepositoryConnection() {
  reg::Key key;
  if (!key.Open(reg::Hive::LocalMachine, "Software\\Velt\\QuorService").ok()) return {};
  const Result<std::string> home = key.GetString("HomeDir");
  if (!home.ok() || home->empty()) return {};
  const std::string folder = fs::JoinPath(*home, "config");
  const Result<std::vector<std::string>> names = fs::ListFiles(folder, "*.xml");
  if (!names.ok()) return {};
  for (const std::string& name : *names) {
    const xml::DocumentPtr document = xml::Document::Create();
    if (!document->load(fs::JoinPath(folder, name))) continue;
    const xml::NodePtr setting = document->documentElement();
    if (!setting || setting->nodeName() != "OLEDBSetting" || Entry(setting, "quorservice") != "VODB") continue;
    const Result<std::string> odbc = ado::MapConnectionString(
        text::Format("Provider=%s;Data Source=%s;Extended Properties=%s",
                     ado::QuoteConnectionValue(Entry(setting, "Provider")),
                     ado::QuoteConnectionValue(Entry(setting, "DataSource")),
                     ado::QuoteConnectionValue(Entry(setting, "ExtendedProperties"))));
    return odbc.ok() ? *odbc : std::string();
  }
  return {};
}

}  // namespace

Result<UniqueFd> HoldSqliteRepository() {
  const std::string connection = RepositoryConnection();
  if (connection.empty()) return UniqueFd();
  const std::string driver = odbc::ConnectionValue(connection, "DRIVER").value_or("");
  if (text::ToLowerAscii(driver).find("sqlite") == std::string::npos &&
      text::ToLowerAscii(odbc::DriverFile(connection)).find("sqlite") == std::string::npos)
    return UniqueFd();
  const std::string database = odbc::ConnectionValue(connection, "Database").value_or("");
  if (database.empty()) return UniqueFd();
  std::error_code ignored;
  const std::string path = std::filesystem::absolute(database, ignored).string();
  // A file that is not there yet, or cannot be opened, is the repository's
  // own failure to report, when the core opens it.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return UniqueFd();
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return Status(E_FAIL, text::Format("The SQLite repository %s is in use by another quor-server: one server at a "
                                       "time serves an SQLite repository",
                                       path));
  return file;
}

}  // namespace quor::soap
