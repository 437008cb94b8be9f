#include "admin/snapin/UsersNode.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "admin/VeltService.h"
#include "admin/snapin/QuorAdminMMC.h"
#include "admin/snapin/Resources.h"
#include "admin/snapin/SnapInModule.h"
#include "platform/text/text.h"
#include "platform/xml/dom.h"

namespace quor::admin::snapin {

namespace {

constexpr ResultColumn kColumns[] = {{"Name", 200, true}};
// The image the host gets for a user's row in a result pane.
constexpr int kResultRowImage = 2;

console::IConsole* ConsoleOf(CQuorAdminMMC* componentData, CQuorAdminMMCComponent* component) {
  return componentData ? componentData->Console() : component ? component->Console() : nullptr;
}

// The whole file, opened for reading only: a template that is not there is
// an error, never an empty file made on the spot.
std::optional<std::string> ReadTemplate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

// ---- CUserItem ----------------------------------------------------------------------------

const NodeIdentity CUserItem::kIdentity{"0D6F0858-B718-4547-91A3-9E6581C72F4E", "User", IDR_REMOVE_MENU, 18};

CUserItem::CUserItem(std::string userName, CUsersNode* owner)
    : CSnapInItem(userName, kIdentity),
      owner_(owner),
      user_(std::move(userName)),
      vesks_(std::make_unique<CVeskNode>(user_)),
      logs_(std::make_unique<CLogsNode>(user_)) {}

CUserItem::~CUserItem() = default;

std::vector<CSnapInItem*> CUserItem::ScopeChildren() { return {vesks_.get(), logs_.get()}; }

HRESULT CUserItem::Notify(uint32_t event, std::intptr_t arg, std::intptr_t param, CQuorAdminMMC* componentData,
                          CQuorAdminMMCComponent* component, uint32_t type) {
  switch (event) {
    case console::MMCN_EXPAND:
      return CSnapInItem::Notify(event, arg, param, componentData, component, type);
    case console::MMCN_SHOW:
      return S_OK;
    default:
      return E_NOTIMPL;
  }
}

HRESULT CUserItem::GetResultPaneInfo(console::ResultItem& item) {
  const HRESULT hr = CSnapInItem::GetResultPaneInfo(item);
  if (item.mask & console::RDI_IMAGE) item.image = kResultRowImage;
  return hr;
}

HRESULT CUserItem::Command(long commandId, uint32_t) {
  if (commandId == ID_REMOVE) Remove();
  return S_OK;
}

std::string CUserItem::GetResultPaneColInfo(int column) {
  Module::SetResultPaneFlag(0);
  return column == 0 ? user_ : std::string();
}

void CUserItem::Remove() {
  if (removed_) {
    CMessageBox::Information(text::Format("User %s is already removed.", user_));
    return;
  }
  if (CMessageBox::Warning(text::Format("Are you sure you want to remove user %s?", user_)) != console::IDYES) return;
  // Each failed step was shown with the service's reason; the user stays.
  if (!vesks_->RemoveAll()) return;
  CMessageBox::Information(text::Format("User %s is removed.  Please refresh the Users node.", user_));
  removed_ = true;
  // Its folders would only show empty lists: they leave the tree now.
  if (owner_) owner_->TakeOut(*this);
}

// ---- CUsersNode ---------------------------------------------------------------------------

const NodeIdentity CUsersNode::kIdentity{"5664669B-B0A0-46A3-8F76-5BBA01163E6B", "Users", IDR_USERS_MENU, 17};

CUsersNode::CUsersNode() : CSnapInItem("Users", kIdentity) {}

CUsersNode::~CUsersNode() = default;

void CUsersNode::ForgetItems() {
  console::IResultData* result = shown_ ? shown_->ResultData() : nullptr;
  for (auto& item : items_) {
    if (item->scopeData_.id != 0 && nameSpace_) nameSpace_->DeleteItem(item->scopeData_.id, true);
    item->scopeData_.id = 0;
    if (result) item->DeleteRow(*result);
    item->ForgetRow();
  }
  items_.clear();
}

void CUsersNode::TakeOut(CUserItem& item) {
  if (console::IResultData* result = shown_ ? shown_->ResultData() : nullptr) item.DeleteRow(*result);
  item.ForgetRow();
  if (nameSpace_ && item.scopeData_.id != 0) nameSpace_->DeleteItem(item.scopeData_.id, true);
  item.scopeData_.id = 0;
}

void CUsersNode::InsertScope(CUserItem& item) {
  if (!nameSpace_ || item.scopeData_.id != 0 || item.removed_) return;
  item.scopeData_.relativeId = OwnScope();
  nameSpace_->InsertItem(item.scopeData_);
}

void CUsersNode::InsertShown() {
  console::IResultData* result = shown_ ? shown_->ResultData() : nullptr;
  for (auto& item : items_) {
    InsertScope(*item);
    if (result && item->resultData_.itemId == 0 && !item->removed_) item->InsertRow(*result);
  }
  if (!result) return;
  // An empty list says why it is empty.
  if (!listed_) {
    CVeltService* service = Module::Service();
    result->SetDescBarText(service ? "The service did not list the users: " + service->FaultText()
                                   : std::string("Not connected to the service."));
  } else if (items_.empty()) {
    result->SetDescBarText("No user owns a Vesk object on the service: Add User gives a new user a first one.");
  } else {
    result->SetDescBarText("");
  }
}

bool CUsersNode::Fill() {
  ForgetItems();
  listed_ = CallService("GetAllVOUserList");
  if (!listed_) return false;
  filled_ = true;
  CVeltService& answer = *Module::Service();
  answer.MoveToRoot();
  const int count = answer.ChildCount();
  for (int i = 0; i < count; ++i) {
    std::string name = answer.GetChildText(i);
    if (name.empty()) continue;
    const bool listed = std::any_of(items_.begin(), items_.end(), [&](const std::unique_ptr<CUserItem>& item) {
      return SameUserName(item->user_, name);
    });
    if (listed) continue;
    addedName_ = name;
    items_.push_back(std::make_unique<CUserItem>(std::move(name), this));
  }
  return true;
}

HRESULT CUsersNode::Notify(uint32_t event, std::intptr_t arg, std::intptr_t param, CQuorAdminMMC* componentData,
                           CQuorAdminMMCComponent* component, uint32_t type) {
  if (event != console::MMCN_EXPAND) return CSnapInItem::Notify(event, arg, param, componentData, component, type);
  console::IConsole* console = ConsoleOf(componentData, component);
  if (!console) return E_UNEXPECTED;
  if (arg == 0) return S_OK;  // collapsing
  console::IConsoleNameSpace* nameSpace = console->NameSpace();
  if (!nameSpace) return E_UNEXPECTED;
  // The list read when the folder was first shown is the one expanded; a
  // second expansion inserts nothing twice.
  if (nameSpace_ != nameSpace || ownScope_ != static_cast<console::ScopeHandle>(param))
    for (auto& item : items_) item->scopeData_.id = 0;
  nameSpace_ = nameSpace;
  ownScope_ = static_cast<console::ScopeHandle>(param);
  // A list the service did not give keeps the expander for another try.
  if (!filled_ && !Fill()) return E_FAIL;
  InsertShown();
  return S_OK;
}

// The host lists no child folders once columns are set: the users' rows
// come from here, read from the service when the folder is first shown.
HRESULT CUsersNode::OnShow(console::IConsole& console, bool showing) {
  return ShowItemRows(console, showing, items_, &shown_, kColumns, std::nullopt, [&](console::IResultData&) {
    if (!filled_) Fill();
    InsertShown();
  });
}

HRESULT CUsersNode::OnRefresh(console::IConsole& console, std::intptr_t) {
  if (console::IConsoleNameSpace* nameSpace = console.NameSpace(); nameSpace && nameSpace_) nameSpace_ = nameSpace;
  Fill();
  InsertShown();
  return S_OK;
}

HRESULT CUsersNode::Command(long commandId, uint32_t) {
  if (commandId == ID_ADD_USER) AddUser();
  return S_OK;
}

std::optional<std::string> CUsersNode::TemplateContent(std::string_view bytes, std::string* why) {
  const auto refuse = [why](std::string reason) -> std::optional<std::string> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  std::string content;
  // Templates are UTF-16 as an editor saves them: with the mark (either byte
  // order), or little-endian at least opening with "<". Anything else must be
  // UTF-8; a byte that is not (Latin-1, say) refuses the file rather than
  // storing it garbled.
  const bool bigEndian = bytes.starts_with("\xFE\xFF");
  if (bigEndian || bytes.starts_with("\xFF\xFE") || (bytes.size() >= 2 && bytes[0] == '<' && bytes[1] == '\0')) {
    if (bigEndian || bytes.starts_with("\xFF\xFE")) bytes.remove_prefix(2);
    if (bytes.size() % 2 != 0) return refuse("it ends in the middle of a UTF-16 character");
    const size_t low = bigEndian ? 1 : 0;
    std::u16string wide;
    wide.reserve(bytes.size() / 2);
    for (size_t i = 0; i < bytes.size(); i += 2)
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i + low]) |
                                           (static_cast<unsigned char>(bytes[i + 1 - low]) << 8)));
    if (!text::Utf16ToUtf8(wide, content)) return refuse("it is not valid UTF-16 text");
  } else {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (!text::IsValidUtf8(bytes)) return refuse("it is neither UTF-16 nor UTF-8 text");
    content.assign(bytes);
  }
  // What follows the document (a line break, an end-of-file mark) is not part
  // of the content.
  if (const size_t last = content.rfind('>'); last != std::string::npos) content.erase(last + 1);
  if (content.empty()) return content;
  const xml::DocumentPtr document = xml::Document::Create();
  if (!document->loadXML(content)) {
    const xml::ParseError& error = document->parseError();
    return refuse(error.line > 0 ? text::Format("it holds no XML document (line %d: %s)", error.line, error.reason)
                                 : text::Format("it holds no XML document (%s)", error.reason));
  }
  // The text goes on as UTF-8 whatever the file's encoding was: a declaration
  // still naming UTF-16 would make every reader of the stored text refuse it.
  return xml::WithUtf8Declaration(content);
}

bool CUsersNode::AddUser() {
  console::IDialogHost* dialogs = Module::Dialogs();
  if (!dialogs) return false;
  const console::DialogReply named = dialogs->AskText({"Add User", "User Name", "", false});
  if (!named.ok || named.text.empty()) return false;
  const std::string user = named.text;
  addedName_ = user;
  std::string prompt = text::Format("Choose the template file (*.000) whose content becomes %s's first Vesk "
                                    "object, %s.",
                                    user, kFirstObjectName);
  if (named.cutTo != 0) prompt += text::Format(" The user name was cut to %d characters.", named.cutTo);
  const console::DialogReply chosen = dialogs->ChoosePath({"", "*.000", true, std::move(prompt)});
  if (!chosen.ok || chosen.text.empty()) return false;
  const std::string& path = chosen.text;

  // The template is read before anything is created, so that a bad file
  // leaves the service as it was.
  const std::optional<std::string> bytes = ReadTemplate(path);
  if (!bytes) {
    CMessageBox::Error(text::Format("Unable to open the template %s file.", path));
    return false;
  }
  std::string why;
  const std::optional<std::string> content = TemplateContent(*bytes, &why);
  if (!content) {
    CMessageBox::Error(text::Format("The template %s file cannot be used: %s.", path, why));
    return false;
  }

  if (!CallService("PutVOURI", {{"vouser", user}, {"name", kFirstObjectName}})) return false;
  if (!CallService("GetVOURI", {{"vouser", user}, {"name", kFirstObjectName}})) return false;
  CVeltService& answer = *Module::Service();
  answer.MoveToRoot();
  const std::string uri = answer.GetChildText(0);
  if (uri.empty()) {
    CMessageBox::Error(text::Format("Unable to find %s of user %s.", kFirstObjectName, user));
    return false;
  }
  if (!content->empty() && !CallService("UpdateVOContentbyURI", {{"uri", uri}, {"content", *content}})) {
    // An object without its template's content is no usable first object.
    CallService("RemoveVOURI", {{"uri", uri}}, false);
    return false;
  }

  const bool listed = std::any_of(items_.begin(), items_.end(), [&](const std::unique_ptr<CUserItem>& item) {
    return !item->removed_ && SameUserName(item->user_, user);
  });
  if (listed) return true;
  items_.push_back(std::make_unique<CUserItem>(user, this));
  InsertShown();
  return true;
}

}  // namespace quor::admin::snapin
