#include "admin/snapin/DatabasesNode.h"

#include "admin/RegistryAccess.h"
#include "admin/VeltService.h"
#include "admin/XmlDocument.h"
#include "admin/snapin/OleDbSetting.h"
#include "admin/snapin/QuorAdminMMC.h"
#include "admin/snapin/Resources.h"
#include "admin/snapin/ServiceDataDlg.h"
#include "admin/snapin/SnapInModule.h"
#include "platform/base/win32_error.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"

namespace quor::admin::snapin {

namespace {

// ReLoadConfig, and its outcome said.
void ReloadConfiguration() {
  const bool reloaded = CallService("ReLoadConfig", {}, false) && Module::Service()->GetChildText(0) == "0";
  if (reloaded)
    CMessageBox::Information("Configuration files reloaded.");
  else
    CMessageBox::Error("Fail to reload configuration files.");
}

constexpr std::array<ResultColumn, 5> kColumns = {{{"Provider", 100},
                                                 {"DSN", 100},
                                                 {"Catalog/Schema", 100},
                                                 {"Status", 300},
                                                 {"Configuration File", 300}}};
constexpr int kObjectsColumnWidth = 200;

// The one provider that cannot do without a catalog, compared exactly.
constexpr std::string_view kCatalogProvider = "SQLOLEDB.1";

console::IConsole* ConsoleOf(CQuorAdminMMC* componentData, CQuorAdminMMCComponent* component) {
  return componentData ? componentData->Console() : component ? component->Console() : nullptr;
}

std::string ServiceConfigFolder() {
  return ConfigFolder(RegistryAccess().ReadServiceText("HomeDir"));
}

// The connection files of `folder`: every "*.xml" but the repository's,
// whose service role puts it under Native DB.
std::vector<std::string> ConnectionFiles(const std::string& folder) {
  std::vector<std::string> paths;
  const Result<std::vector<std::string>> names = fs::ListFiles(folder, "*.xml");
  if (!names.ok()) return paths;
  for (const std::string& name : *names) {
    CXmlDocument document;
    if (document.Load(folder + name) == 0 && !document.HasServiceRole("")) continue;
    paths.push_back(folder + name);
  }
  return paths;
}

}  // namespace

// ---- CDatabaseNode ------------------------------------------------------------------------

const NodeIdentity CDatabaseNode::kIdentity{"377A339D-B763-4F92-8818-344F7C3DC24F", "Database", IDR_REMOVE_MENU, 2};

CDatabaseNode::CDatabaseNode(CDatabasesNode* owner) : CSnapInItem("", kIdentity), owner_(owner) {}

CDatabaseNode::~CDatabaseNode() = default;

std::string CDatabaseNode::MakeDisplayName(std::string_view dsn, std::string_view catalog) {
  return catalog.empty() ? std::string(dsn) : text::Format("%s [%s]", dsn, catalog);
}

void CDatabaseNode::Fill(std::string provider, std::string dsn, std::string catalog) {
  provider_ = std::move(provider);
  dsn_ = std::move(dsn);
  catalog_ = std::move(catalog);
  displayName_ = MakeDisplayName(dsn_, catalog_);
}

int CDatabaseNode::LoadFromFile(std::string_view path) {
  folders_.clear();
  failure_.clear();
  path_ = std::string(path);
  CXmlDocument document;
  const bool loaded = document.Load(path) == 0;
  std::string catalog = loaded ? document.GetChildTextByName("InitialCatalog") : std::string();
  if (catalog.empty() && loaded) catalog = document.GetChildTextByName("Schema");
  std::string provider = loaded ? document.GetChildTextByName("Provider") : std::string();
  std::string dsn = loaded ? document.GetChildTextByName("DataSource") : std::string();
  const bool described =
      !provider.empty() && (!dsn.empty() || !document.GetChildTextByName("ExtendedProperties").empty());
  Fill(std::move(provider), std::move(dsn), std::move(catalog));
  // A file the service could not use either is no connection to test; it is
  // named by its file then, which may hold no DSN.
  if (!loaded || !described) {
    if (displayName_.empty()) displayName_ = path_.substr(path_.find_last_of('/') + 1);
    failure_ = text::Format("%s is not a valid connection file.", path);
    status_ = "Error: " + failure_;
    return 0;
  }

  console::ProgressScope progress(Module::Dialogs(), text::Format("Database: %s", displayName_));
  progress.Set(10);
  CVeltService* service = Module::Service();
  std::string names;
  const int listed = service ? service->ListNames("get", "column", provider_, dsn_, catalog_, "", names) : -1;
  progress.Set(40);
  if (listed < 0) {
    failure_ = service ? ConnectionFailure(provider_, dsn_, catalog_) : std::string("Unknown Error");
    status_ = "Unreachable: " + failure_;
    progress.Set(100);
    return 0;
  }
  status_ = "Ready";
  progress.Set(50);
  for (size_t i = 0; i < kFolderNames.size(); ++i) {
    auto folder = std::make_unique<CUnifyRuleNode>(std::string(kFolderNames[i]), provider_, dsn_, catalog_);
    folder->SetFolderImage(kFolderImages[i]);
    folders_.push_back(std::move(folder));
    if (i + 1 < kFolderNames.size()) progress.Set(60 + static_cast<int>(i) * 10);
  }
  progress.Set(100);
  return 1;
}

// The service serves a DSN from the first file that names it (compared
// without case): a second file for it would never be asked. Refused while
// the connection dialog is still open, so that nothing typed is lost; the
// message names the DSN as typed and as the other connection holds it.
bool CDatabaseNode::DsnIsFree(std::string_view dsn) {
  if (dsn.empty()) return true;  // refused after the dialog, with its own message
  for (const std::string& stored : ConnectionFiles(ServiceConfigFolder())) {
    CXmlDocument document;
    if (document.Load(stored) != 0) continue;
    const std::string held = document.GetChildTextByName("DataSource");
    if (!text::EqualsNoCase(held, dsn)) continue;
    std::string catalog = document.GetChildTextByName("InitialCatalog");
    if (catalog.empty()) catalog = document.GetChildTextByName("Schema");
    const std::string same = held == dsn ? text::Format("DSN %s", held)
                                         : text::Format("DSN %s, the same as %s (DSNs are compared without case)",
                                                        held, dsn);
    CMessageBox::Error(text::Format("Invalid Database DSN: the connection %s (%s) already uses %s.  Please try again",
                                    MakeDisplayName(held, catalog), stored, same));
    return false;
  }
  return true;
}

int CDatabaseNode::NewConnection() {
  COleDbSetting setting;
  if (!setting.PromptNew([](const CDataLinkDlg& dialog) { return DsnIsFree(dialog.DataSourceField()); })) return 0;
  Fill(setting.Provider, setting.DataSource, setting.InitialCatalog);
  if (provider_.empty()) {
    CMessageBox::Error("Invalid Database Provider.  Please try again");
    return 0;
  }
  if (dsn_.empty()) {
    CMessageBox::Error("Invalid Database DSN.  Please try again");
    return 0;
  }
  if (catalog_.empty() && provider_ == kCatalogProvider) {
    CMessageBox::Error("Invalid Database Catalog/Schema.  Please try again");
    return 0;
  }
  const std::string folder = ServiceConfigFolder();
  if (folder.empty()) {
    CMessageBox::Error("The service's home directory is not set.");
    return 0;
  }
  console::IDialogHost* dialogs = Module::Dialogs();
  if (!dialogs) return 0;
  // The catalog the file will hold, which a refresh shows when no schema is given.
  const std::string catalog = setting.InitialCatalog;
  if (COleDbSetting::IsSchemaProvider(setting.Provider)) {
    // A schema the database does not name is refused here, with the
    // reason, and asked again: saved, it would list no tables.
    std::string initial = text::ToUpperAscii(setting.UserName);
    for (;;) {
      const console::DialogReply schema = dialogs->AskText({"Database Schema", "Schema Name:", initial, true});
      if (!schema.ok) return 0;
      if (schema.text.empty() || setting.NamesSchema(schema.text)) {
        setting.InitialCatalog = schema.text;
        break;
      }
      CMessageBox::Error(text::Format(
          "The database has no table or view in a schema named \"%s\" (names are compared exactly). Type a "
          "schema it lists, or leave the name empty for a database without schemas, such as SQLite.",
          schema.text));
      initial = schema.text;
    }
  }
  // The save dialog opens where it can; a missing folder fails the save itself.
  fs::CreateFolders(folder).Ignore();
  const console::DialogReply saved = dialogs->AskSavePath({folder, ""});
  if (!saved.ok || saved.text.empty()) return 0;
  // The dialog answers a full path; a bare name belongs in the folder.
  const std::string path = saved.text.find('/') == std::string::npos ? folder + saved.text : saved.text;
  if (!setting.Write(path)) return 0;
  path_ = path;
  Fill(setting.Provider, setting.DataSource, setting.InitialCatalog.empty() ? catalog : setting.InitialCatalog);
  status_ = "New Connection";
  return 1;
}

HRESULT CDatabaseNode::Notify(uint32_t event, std::intptr_t arg, std::intptr_t param, CQuorAdminMMC* componentData,
                              CQuorAdminMMCComponent* component, uint32_t type) {
  if (event != console::MMCN_EXPAND) return CSnapInItem::Notify(event, arg, param, componentData, component, type);
  console::IConsole* console = ConsoleOf(componentData, component);
  if (!console) return E_UNEXPECTED;
  if (arg == 0) return S_OK;  // collapsing
  console::IConsoleNameSpace* nameSpace = console->NameSpace();
  if (!nameSpace) return E_UNEXPECTED;
  // A connection added since the last refresh has no folders yet: nothing to add.
  HRESULT status = S_OK;
  for (auto& folder : folders_) {
    console::ScopeItem* item = nullptr;
    folder->GetScopeData(&item);
    item->relativeId = static_cast<console::ScopeHandle>(param);
    status = nameSpace->InsertItem(*item);
  }
  return status;
}

HRESULT CDatabaseNode::OnShow(console::IConsole& console, bool showing) {
  console::IResultData* result = console.ResultData();
  if (!result) return E_UNEXPECTED;
  if (!showing) return result->DeleteAllRsltItems();
  if (console::IHeaderCtrl* header = console.HeaderCtrl())
    header->InsertColumn(0, "Objects", console::LVCFMT_LEFT, kObjectsColumnWidth);
  // The pane lists nothing of its own: it says where the objects are.
  result->SetDescBarText(removed_ ? "This connection was removed: refresh the Databases node to take it out of the "
                                    "tree."
                         : !failure_.empty()
                             ? "This connection cannot be used: " + failure_ +
                                   " Mend it and refresh the Databases node, or remove it."
                         : folders_.empty()
                             ? "This connection has no folders yet: refresh the Databases node to list its objects."
                             : "The objects of this connection are listed in its folders: Tables, Views, Stored "
                               "Procedures, Alias and Synonym.");
  return S_OK;
}

HRESULT CDatabaseNode::Command(long commandId, uint32_t) {
  if (commandId == ID_REMOVE) Remove();
  return S_OK;
}

void CDatabaseNode::Remove() {
  const std::string& name = displayName_;
  if (CMessageBox::Warning(text::Format("Are you sure you want to remove %s DB connection?", name)) !=
      console::IDYES)
    return;
  if (path_.empty() || !fs::DeleteFile(path_).ok()) {
    CMessageBox::Error(text::Format("Error:  Unable to remove %s DB connection.", name));
    return;
  }
  // The service forgets the connection as it learnt of it: by a reload.
  ReloadConfiguration();
  CMessageBox::Information(text::Format("%s DB connection is removed.  Please refresh the Databases node.", name));
  if (console::IResultData* result = owner_ ? owner_->ShownResult() : nullptr) DeleteRow(*result);
  ForgetRow();
  // The name stays in the tree until the refresh; the objects of a
  // connection the service no longer has go now.
  removed_ = true;
  if (console::IConsoleNameSpace* nameSpace = owner_ ? owner_->NameSpace() : nullptr; nameSpace && scopeData_.id != 0)
    nameSpace->DeleteItem(scopeData_.id, false);
  folders_.clear();
}

std::string CDatabaseNode::GetResultPaneColInfo(int column) {
  Module::SetResultPaneFlag(0);
  switch (column) {
    case 0:
      return provider_;
    case 1:
      return dsn_;
    case 2:
      return catalog_;
    case 3:
      return status_;
    case 4:
      return path_;
    default:
      return {};
  }
}

// ---- CDatabasesNode -----------------------------------------------------------------------

const NodeIdentity CDatabasesNode::kIdentity{"9DA4C7DE-AA6C-4BB9-B32B-E61B92F62FEA", "Databases", IDR_DATABASES_MENU,
                                             1};

CDatabasesNode::CDatabasesNode() : CSnapInItem("Databases", kIdentity) { LoadConnections(); }

CDatabasesNode::~CDatabasesNode() = default;

void CDatabasesNode::LoadConnections() {
  ForgetItems();
  const std::string folder = ServiceConfigFolder();
  if (folder.empty()) return;
  // A connection that fails is listed all the same, its status saying why:
  // its file is still there, and Remove is how it goes.
  for (const std::string& path : ConnectionFiles(folder)) {
    auto item = std::make_unique<CDatabaseNode>(this);
    item->LoadFromFile(path);
    items_.push_back(std::move(item));
  }
}

void CDatabasesNode::ForgetItems() {
  console::IResultData* result = ShownResult();
  for (auto& item : items_) {
    if (item->scopeData_.id != 0 && nameSpace_) nameSpace_->DeleteItem(item->scopeData_.id, true);
    item->scopeData_.id = 0;
    if (result) item->DeleteRow(*result);
    item->ForgetRow();
  }
  items_.clear();
}

void CDatabasesNode::InsertScope(CDatabaseNode& item) {
  if (!expanded_ || !nameSpace_ || item.scopeData_.id != 0) return;
  item.scopeData_.relativeId = ownScope_;
  nameSpace_->InsertItem(item.scopeData_);
}

void CDatabasesNode::InsertRow(CDatabaseNode& item) {
  console::IResultData* result = ShownResult();
  // A removed connection's row went with its file.
  if (!result || item.Removed()) return;
  item.InsertRow(*result);
}

console::IResultData* CDatabasesNode::ShownResult() const { return shown_ ? shown_->ResultData() : nullptr; }

HRESULT CDatabasesNode::Notify(uint32_t event, std::intptr_t arg, std::intptr_t param, CQuorAdminMMC* componentData,
                               CQuorAdminMMCComponent* component, uint32_t type) {
  if (event != console::MMCN_EXPAND) return CSnapInItem::Notify(event, arg, param, componentData, component, type);
  console::IConsole* console = ConsoleOf(componentData, component);
  if (!console) return E_UNEXPECTED;
  if (arg == 0) return S_OK;  // collapsing
  console::IConsoleNameSpace* nameSpace = console->NameSpace();
  if (!nameSpace) return E_UNEXPECTED;
  // The host expands a folder once; a second expansion must not add the
  // children again.
  if (expanded_ && nameSpace_ == nameSpace && ownScope_ == static_cast<console::ScopeHandle>(param)) return S_OK;
  nameSpace_ = nameSpace;
  ownScope_ = static_cast<console::ScopeHandle>(param);
  expanded_ = true;
  for (auto& item : items_) {
    item->scopeData_.id = 0;
    InsertScope(*item);
  }
  return S_OK;
}

HRESULT CDatabasesNode::OnShow(console::IConsole& console, bool showing) {
  // The host lists no child folders once columns are set: the rows come from here.
  return ShowItemRows(console, showing, items_, &shown_, kColumns, std::nullopt, [&](console::IResultData&) {
    for (auto& item : items_) InsertRow(*item);
  });
}

HRESULT CDatabasesNode::OnRefresh(console::IConsole& console, std::intptr_t param) {
  if (console::IConsoleNameSpace* nameSpace = console.NameSpace()) nameSpace_ = nameSpace;
  if (param != 0 && expanded_) ownScope_ = static_cast<console::ScopeHandle>(param);
  LoadConnections();
  for (auto& item : items_) {
    InsertScope(*item);
    InsertRow(*item);
  }
  return S_OK;
}

HRESULT CDatabasesNode::Command(long commandId, uint32_t) {
  if (commandId == ID_NEW_DATABASE_CONNECTION) AddConnection();
  return S_OK;
}

void CDatabasesNode::AddConnection() {
  auto item = std::make_unique<CDatabaseNode>(this);
  if (!item->NewConnection()) return;
  CDatabaseNode& added = *item;
  items_.push_back(std::move(item));
  InsertScope(added);
  InsertRow(added);

  ReloadConfiguration();
  CMessageBox::Information("New database added.  Please refresh the Databases node.");
}

}  // namespace quor::admin::snapin
