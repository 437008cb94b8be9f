#include "core/ServiceConfig.h"

#include <exception>
#include <filesystem>
#include <functional>

#include "core/ConfigFile.h"
#include "core/KeywordTable.h"
#include "core/StatusCodes.h"
#include "core/XmlHelpers.h"
#include "platform/com/memory_budget.h"
#include "platform/com/errorinfo.h"
#include "platform/fs/fs.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "platform/xml/shape.h"

namespace quor::core {
namespace {

// What one folder scan looks for, and the statuses it answers.
struct FolderScan {
  std::string_view folder;         // below the home folder
  std::string_view element;        // the top-level element each file must hold
  HRESULT missingStatus;           // no file at all
  HRESULT emptyStatus;             // a file with nothing in it
  HRESULT formatStatus;            // a file without the element
};

// Loads every "*.xml" of the folder, in the listing's order (sorted without
// case), and hands the element each file holds to `take`. The first bad file
// stops the scan with its status. `listed`: the folder is there.
Status ScanFolder(const std::string& folder, const FolderScan& scan, bool& listed, bool& anyFile,
                  const std::function<Status(const xml::NodePtr&)>& take) {
  const Result<std::vector<std::string>> names = fs::ListFiles(folder, "*.xml");
  listed = names.ok();
  anyFile = listed && !names->empty();
  if (!anyFile) return Status(scan.missingStatus);
  for (const auto& name : *names) {
    const std::string path = fs::JoinPath(folder, name);
    const Result<std::string> bytes = fs::ReadFile(path);
    if (!bytes.ok()) return Status(QS_E_XML_LOAD_FAILED);
    if (text::TrimAscii(*bytes).empty()) return Status(scan.emptyStatus);
    auto document = xml::Document::Create();
    if (!document->load(path)) return Status(QS_E_XML_LOAD_FAILED);
    if (!document->firstChild()) return Status(scan.emptyStatus);
    auto element = FindTopLevel(document, scan.element);
    if (!element) return Status(scan.formatStatus);
    QUOR_RETURN_IF_ERROR(take(element));
  }
  return Status();
}

// A flat transformer file (entries written straight under "QuorTransform", as
// the console writes them) becomes one entry element holding them.
bool IsFlatTransform(const xml::NodePtr& quorTransform) {
  for (auto child = quorTransform->firstChild(); child; child = child->nextSibling())
    if (child->nodeName() == "ProgID") return true;
  return false;
}

xml::NodePtr FlatToEntry(const xml::DocumentPtr& document, const xml::NodePtr& quorTransform) {
  auto entry = document->createElement(CKeywordTable::Instance().Narrow(KW_TRANSFORM));
  for (auto child = quorTransform->firstChild(); child; child = child->nextSibling()) {
    if (child->nodeType() != xml::NodeType::Element) continue;
    if (child->nodeName() == "transform" && !child->hasChildNodes()) continue;
    if (auto copy = CopyXmlTree(child); copy.ok()) entry->appendChild(*copy);
  }
  auto wrapper = document->createElement("QuorTransform");
  wrapper->appendChild(entry);
  return wrapper;
}

// How a unifier file's bytes are parsed (as Document::load decides it): as
// the UTF-8 they are, as UTF-16, or converted from the encoding that their
// declaration names.
enum class TextForm { Utf8, Utf16, Declared };

TextForm FormOf(std::string_view bytes, std::string& declared) {
  const auto byte = [&](size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100u; };
  if ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF) ||
      (byte(0) == '<' && byte(1) == 0 && byte(2) == '?' && byte(3) == 0) ||
      (byte(0) == 0 && byte(1) == '<' && byte(2) == 0 && byte(3) == '?'))
    return TextForm::Utf16;
  if (bytes.starts_with("\xEF\xBB\xBF") || !bytes.starts_with("<?xml")) return TextForm::Utf8;
  const size_t end = bytes.find("?>");
  if (end == std::string_view::npos) return TextForm::Utf8;
  const std::string_view declaration = bytes.substr(0, end);
  const size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return TextForm::Utf8;
  // Its value, when it is plainly written; anything else is left to the
  // document's own reading.
  const size_t open = declaration.find_first_of("\"'", at);
  const size_t close = open == std::string_view::npos ? open : declaration.find(declaration[open], open + 1);
  if (close != std::string_view::npos) declared = declaration.substr(open + 1, close - open - 1);
  return text::EqualsNoCase(declared, "UTF-8") || text::EqualsNoCase(declared, "UTF8") ? TextForm::Utf8
                                                                                          : TextForm::Declared;
}

// One file of the unifier folder: its `element` read as a rule into `rule`.
// Answers success, or the status for which the file is left out (one the
// memory budget cannot hold: E_OUTOFMEMORY). `hold` holds `kept`, the rules
// read before, and, while the file is read, what reading it takes besides,
// each part before it is taken: the text; what the parse holds at its most
// (the text once more in the parser's buffer, and the tree, counted from
// one scan of the text); then the tree alone, which the rule takes apart as
// it grows. `parsed` grows by what the file's tree held.
Status ReadUnifierFile(const std::string& path, std::string_view element, UnifyTableEntry& rule,
                       com::MemoryHold& hold, uint64_t kept, uint64_t& parsed) {
  std::error_code error;
  const uint64_t size = std::filesystem::file_size(path, error);
  if (error) return Status(QS_E_XML_LOAD_FAILED);
  QUOR_RETURN_IF_ERROR(hold.TryGrowTo(kept + size));
  Result<std::string> bytes = fs::ReadFile(path);
  if (!bytes.ok()) return Status(QS_E_XML_LOAD_FAILED);
  if (text::TrimAscii(*bytes).empty()) return Status(QS_E_UNIFYTABLE_EMPTY);
  auto document = xml::Document::Create();
  std::string declared;
  const TextForm form = FormOf(*bytes, declared);
  const uint64_t length = bytes->size();
  if (form == TextForm::Utf8) {
    // Parsed from this text, which is the one as read.
    QUOR_RETURN_IF_ERROR(hold.TryGrowTo(kept + length + xml::ScanShape(*bytes).TreeBytes(length)));
    if (!document->loadXML(*bytes)) return Status(QS_E_XML_LOAD_FAILED);
  } else {
    // Scanned in a form of its own and let go; the document reads the file
    // again and holds the bytes, their conversion to the UTF-8 it parses
    // (at most three bytes of one), and what parsing that holds.
    uint64_t holds = length;
    if (form == TextForm::Utf16) {
      QUOR_RETURN_IF_ERROR(hold.TryGrowTo(kept + 2 * length));
      const bool little = (*bytes)[0] != '\xFE' && (*bytes)[0] != '\0';
      std::u16string units(length / 2, u'\0');
      for (size_t i = 0; i < units.size(); ++i) {
        const auto a = static_cast<unsigned char>((*bytes)[2 * i]), b = static_cast<unsigned char>((*bytes)[2 * i + 1]);
        units[i] = static_cast<char16_t>(little ? (b << 8 | a) : (a << 8 | b));
      }
      const uint64_t utf8 = length / 2 * 3;
      holds += length + utf8 + xml::ScanShape(units).TreeBytes(utf8);
    } else {
      QUOR_RETURN_IF_ERROR(hold.TryGrowTo(kept + 4 * length));
      const Result<std::string> utf8 = text::ToUtf8(*bytes, declared);
      // Not converted: the document may yet read the bytes as UTF-8.
      const std::string_view readable = utf8.ok() ? std::string_view(*utf8) : std::string_view(*bytes);
      holds += readable.size() + xml::ScanShape(readable).TreeBytes(readable.size());
    }
    bytes = std::string();
    QUOR_RETURN_IF_ERROR(hold.TryGrowTo(kept + holds));
    if (!document->load(path)) return Status(QS_E_XML_LOAD_FAILED);
  }
  bytes = std::string();
  const uint64_t tree = document->Footprint();
  parsed += tree;
  hold.ShrinkTo(kept + tree);
  if (!document->firstChild()) return Status(QS_E_UNIFYTABLE_EMPTY);
  auto found = FindTopLevel(document, element);
  if (!found) return Status(QS_E_UNIFYTABLE_FORMAT);
  // A rule that cannot be read is left out here, before it can spoil the
  // table made of the others.
  return rule.TakeFromXml(found);
}

}  // namespace

bool ReadServiceString(std::string_view key, std::string_view name, std::string& value) {
  reg::Key handle;
  if (!handle.Open(reg::Hive::LocalMachine, key).ok()) return false;
  const auto read = handle.GetValue(name);
  if (!read.ok()) return false;
  const reg::Value& raw = *read;
  // The bytes as the registry holds them, whatever the type: a text written
  // without its terminator ends at its real length.
  std::string bytes(raw.data.begin(), raw.data.end());
  value = bytes.substr(0, bytes.find('\0'));
  return true;
}

CServiceConfig::CServiceConfig() = default;

CServiceConfig::~CServiceConfig() {
  DropConfigDocument();
  TransformDocument.reset();
}

// ---- Registry values ----------------------------------------------------------

const com::Bstr& CServiceConfig::ReadHomeDir() {
  std::string value;
  if (!ReadServiceString(kServiceKey, "HomeDir", value)) value.clear();
  HomeDirAnsi = value;
  HomeDir = com::Bstr::FromUtf8(value);
  return HomeDir;
}

int CServiceConfig::ReadLogLevel() {
  std::string value;
  LogLevel = LOGLEVEL_NONE;
  if (!ReadServiceString(kServiceKey, "LogLevel", value)) return 0;
  if (value == "None") LogLevel = LOGLEVEL_NONE;
  else if (value == "Normal") LogLevel = LOGLEVEL_NORMAL;
  else if (value == "Detail") LogLevel = LOGLEVEL_DETAIL;
  else if (value == "Debug") LogLevel = LOGLEVEL_DEBUG;
  return 0;
}

std::vector<com::Bstr> CServiceConfig::SplitNameList(std::string_view text) {
  std::vector<com::Bstr> names;
  for (const auto& item : text::Split(text, ',')) {
    std::string_view name(item);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    if (!name.empty()) names.push_back(com::Bstr::FromUtf8(name));
  }
  return names;
}

bool CServiceConfig::ReadAdminUsers() {
  AdminUsers.clear();
  std::string value;
  if (ReadServiceString(kServiceKey, "AdminUsers", value)) AdminUsers = SplitNameList(value);
  return true;
}

int CServiceConfig::ReadUserGroups() {
  UserGroups.clear();
  reg::Key key;
  if (!key.Open(reg::Hive::LocalMachine, kUserGroupKey).ok()) return 0;
  const auto values = key.EnumValues();
  if (!values.ok()) return 0;
  for (const auto& value : *values) {
    std::string members(value.value.data.begin(), value.value.data.end());
    members = members.substr(0, members.find('\0'));
    UserGroups.push_back(UserGroup{com::Bstr::FromUtf8(value.name), SplitNameList(members)});
  }
  return 0;
}

bool CServiceConfig::ReadCompressThreshold() {
  // Only a 32-bit number counts; anything else leaves compression off.
  CompressThreshold = 0;
  reg::Key key;
  if (key.Open(reg::Hive::LocalMachine, kServiceKey).ok()) {
    if (const auto number = key.GetDword("CompressThreshold"); number.ok())
      CompressThreshold = static_cast<int32_t>(*number);
  }
  return true;
}

size_t CServiceConfig::ReadRepositoryConnections() {
  // Missing, of another type or 0: the repository's default (0).
  reg::Key key;
  if (key.Open(reg::Hive::LocalMachine, kServiceKey).ok())
    if (const auto most = key.GetDword("RepositoryConnections"); most.ok() && *most > 0) return *most;
  return 0;
}

void CServiceConfig::ReadAnswerMemory() {
  // In megabytes; missing, of another type or 0: the machine's defaults.
  uint64_t perAnswer = 0, allAnswers = 0;
  reg::Key key;
  if (key.Open(reg::Hive::LocalMachine, kServiceKey).ok()) {
    if (const auto mb = key.GetDword("AnswerMemoryMB"); mb.ok()) perAnswer = uint64_t{*mb} << 20;
    if (const auto mb = key.GetDword("AllAnswersMemoryMB"); mb.ok()) allAnswers = uint64_t{*mb} << 20;
  }
  com::MemoryBudget::Process().Configure(perAnswer, allAnswers);
}

bool CServiceConfig::ReadAdminGroupName() {
  AdminGroupName = com::Bstr();
  std::string value;
  if (!ReadServiceString(kServiceKey, "AdminGroupName", value)) return false;
  if (!value.empty()) AdminGroupName = com::Bstr::FromUtf8(value);
  return true;
}

void CServiceConfig::ShareQueryParts(const CServiceConfig& other) {
  StartFrom(other);
  AdminGroupName = other.AdminGroupName;
  SkippedConfigFiles = other.SkippedConfigFiles;
  AdminUsers = other.AdminUsers;
  UserGroups = other.UserGroups;
}

bool CServiceConfig::HasMoreThan(const QuerySnapshot& other) const {
  return (ConfigDocument && ConfigDocument != other.GetConfigDocument()) ||
         (UnifierRead && !other.UnifierFolderRead()) ||
         (UnifyTable && UnifyTable != other.GetUnifyTable()) ||
         (TransformRead && !other.TransformFolderRead()) ||
         (TransformDocument && TransformDocument != other.GetTransformDocument()) ||
         (HomeDir.IsNull() != other.GetHomeDir().IsNull()) || LogLevel != other.GetLogLevel() ||
         CompressThreshold != other.GetCompressThreshold();
}

Status CServiceConfig::LoadForQuery() {
  try {
    if (HomeDir.IsNull()) ReadHomeDir();
    CKeywordTable::Instance();
    if (!ConfigDocument) QUOR_RETURN_IF_ERROR(LoadConfigDirectory());
    if (!UnifierRead) QUOR_RETURN_IF_ERROR(LoadUnifierDirectory());
    if (!TransformRead) QUOR_RETURN_IF_ERROR(LoadTransformDirectory());
    if (LogLevel == LOGLEVEL_NOT_READ)
      if (const HRESULT hr = ReadLogLevel(); FAILED(hr)) return Status(hr);
    if (CompressThreshold == -1) ReadCompressThreshold();
    return Status();
  } catch (const std::exception& e) {
    return Status(QS_E_QUERY_EXECUTE_EXCEPTION, e.what());
  }
}

// ---- The config folder ---------------------------------------------------------

void CServiceConfig::DropConfigDocument() {
  ConfigDocument.reset();
  ConfigText.reset();
}

void CServiceConfig::ClearDefinitions() {
  QueryDataSources.clear();
  RepositoryDefinitions.clear();
  RepositoryDocument.reset();
}

Status CServiceConfig::LoadConfigDirectory() {
  const auto& kw = CKeywordTable::Instance();
  SkippedConfigFiles.clear();
  const std::string folder = FolderPath("config");
  const Result<std::vector<std::string>> names = fs::ListFiles(folder, "*.xml");
  if (!names.ok() || names->empty()) {
    DropConfigDocument();
    return Status(QS_E_CONFIG_NOT_EXIST);
  }
  ConfigText.reset();
  ConfigDocument = xml::Document::Create();
  auto config = ConfigDocument->createElement(kw.Narrow(KW_CONFIG));
  bool anyLoaded = false;
  // One bad file costs only itself: the others still give their sources.
  for (const auto& name : *names) {
    const std::string path = fs::JoinPath(folder, name);
    xml::DocumentPtr document;
    xml::NodePtr setting;
    if (const Status read = ReadConfigFile(path, document, setting); !read.ok()) {
      SkippedConfigFiles.push_back({path, read.code()});
      continue;
    }
    // A setting the config element refuses leaves none of the folder in force.
    if (!config->appendChild(setting)) {
      DropConfigDocument();
      return Status(QS_E_CONFIG_LOAD_EXCEPTION);
    }
    anyLoaded = true;
  }
  ConfigDocument->appendChild(config);
  // Made once here, not for every call that hands it on.
  ConfigText = std::make_shared<const com::Bstr>(com::Bstr::FromUtf8(config->xml()));
  if (!anyLoaded) return Status(SkippedConfigFiles.front().status);
  return BuildDataSourceDefinitions(ConfigDocument);
}

Status CServiceConfig::BuildDataSourceDefinitions(const xml::DocumentPtr& document) {
  if (!document || !QueryDataSources.empty() || !RepositoryDefinitions.empty()) return Status();
  const auto& kw = CKeywordTable::Instance();
  Status status;
  auto repositoryConfig = document->createElement(kw.Narrow(KW_CONFIG));
  auto root = document->documentElement();
  for (auto child = root ? root->firstChild() : nullptr; child; child = child->nextSibling()) {
    auto definition = std::make_unique<DataSourceDefinition>();
    status = definition->LoadFromXml(child);
    if (!status.ok()) break;
    const com::Bstr& kind = definition->GetServiceKind();
    if (kind.Empty()) {
      QueryDataSources.push_back(std::move(definition));
    } else if (kind == u"VODB") {
      auto copy = CopyXmlTree(child);
      if (!copy.ok() || !repositoryConfig->appendChild(*copy)) {
        status = Status(QS_E_CONFIG_PARSE_EXCEPTION2);
        break;
      }
      RepositoryDefinitions.push_back(std::move(definition));
    }
  }
  if (!status.ok()) {
    DropConfigDocument();
    ClearDefinitions();
    return status;
  }
  if (!RepositoryDefinitions.empty()) {
    RepositoryDocument = xml::Document::Create();
    RepositoryDocument->appendChild(repositoryConfig);
  }
  return Status();
}

Status CServiceConfig::ReloadConfig() {
  DropConfigDocument();
  SkippedConfigFiles.clear();
  ClearDefinitions();
  return LoadConfigDirectory();
}

// ---- The transform folder --------------------------------------------------------

Status CServiceConfig::LoadTransformDirectory() {
  const auto& kw = CKeywordTable::Instance();
  const FolderScan scan{"transform", kw.Narrow(KW_QUORTRANSFORM), S_OK, QS_E_TRANSFORM_EMPTY,
                        QS_E_TRANSFORM_FORMAT_INVALID};
  TransformDocument = xml::Document::Create();
  xml::NodePtr root;
  int counter = 0;
  bool listed = false;
  bool anyFile = false;
  bool copyFailed = false;
  const Status status = ScanFolder(FolderPath(scan.folder), scan, listed, anyFile, [&](const xml::NodePtr& found) -> Status {
    xml::NodePtr quorTransform = IsFlatTransform(found) ? FlatToEntry(TransformDocument, found) : found;
    // The file's first entry gets the identifier of its place in the folder.
    if (auto first = quorTransform->firstChild()) {
      auto id = TransformDocument->createElement(kw.Narrow(KW_TRANSID));
      id->setText(text::Format("trans:%d", counter++));
      first->appendChild(id);
    }
    if (!root) {
      auto copy = CopyXmlTree(quorTransform);
      if (!copy.ok()) {
        copyFailed = true;
        return Status(QS_E_TRANSFORM_LOAD_EXCEPTION);
      }
      root = *copy;
      return Status();
    }
    const Result<int> merged = CopyXmlTreeWithText(root, quorTransform);
    if (!merged.ok()) {
      copyFailed = true;
      return Status(QS_E_TRANSFORM_LOAD_EXCEPTION);
    }
    return *merged < 0 ? Status(static_cast<HRESULT>(*merged)) : Status();
  });
  // A copy the document refused leaves no half-built transform list behind.
  if (!anyFile || copyFailed) TransformDocument.reset();
  else if (status.ok() && root) TransformDocument->appendChild(root);
  // An empty folder is read too: nothing to call. An absent one, or a copy
  // that failed, is looked for again.
  TransformRead = listed && !copyFailed;
  return status;
}

Status CServiceConfig::ReloadTransform() {
  TransformDocument.reset();
  TransformRead = false;
  return LoadTransformDirectory();
}

// ---- The unifier folder ------------------------------------------------------------

Status CServiceConfig::LoadUnifierDirectory() {
  const auto& kw = CKeywordTable::Instance();
  SkippedUnifierFiles.clear();
  UnifyTable.reset();
  UnifierRead = false;
  const std::string folder = FolderPath("unifier");
  const Result<std::vector<std::string>> names = fs::ListFiles(folder, "*.xml");
  // Absent: looked for again. Empty: read, with no rules.
  if (!names.ok()) return Status();
  std::unique_ptr<UnifyTableEntry> first;
  std::unique_ptr<UnifyTableEntry>* slot = &first;
  uint64_t parsed = 0;
  // Reading the folder is counted as one call of its own, whoever asked for
  // it, and never waits for room: the rules read so far stay held in it
  // until the table is made. What the table holds afterwards counts as a
  // setting's (freed when the last snapshot lets it go).
  com::MemoryHold hold(std::make_shared<com::CallMemory>(), com::MemoryUse::Content);
  uint64_t kept = 0;
  // One bad file costs only itself: the rules of the others are in force.
  for (const auto& name : *names) {
    const std::string path = fs::JoinPath(folder, name);
    auto rule = std::make_unique<UnifyTableEntry>();
    const Status read = ReadUnifierFile(path, kw.Narrow(KW_UNIFYRULE), *rule, hold, kept, parsed);
    if (!read.ok()) {
      hold.ShrinkTo(kept);
      SkippedUnifierFiles.push_back({path, read.code(), "unifier"});
      continue;
    }
    kept += rule->Footprint();
    hold.ShrinkTo(kept);
    *slot = std::move(rule);
    slot = &(*slot)->NextRuleSlot();
  }
  UnifyTable = ShareUnifyTable(std::move(first));
  UnifierRead = true;
  com::MemoryBudget::Process().Freed(parsed);
  return Status();
}

Status CServiceConfig::ReloadUnifyTable() { return LoadUnifierDirectory(); }

}  // namespace quor::core
