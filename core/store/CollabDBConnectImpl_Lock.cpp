// The collaboration store's locks and the conference-manager URL.
#include "core/ServiceConfig.h"
#include "core/StatusCodes.h"
#include "core/store/CollabDBConnectImpl.h"
#include "platform/registry/registry.h"

namespace quor::core {

using namespace store;

namespace {

// The registry hands the value over in a buffer of this many bytes,
// terminator included.
constexpr size_t kConferenceUrlBuffer = 2048;

}  // namespace

// ---- Locks ----------------------------------------------------------------------------

Status CCollabDBConnectImpl::LockRow(const Caller& caller, const com::Bstr& uri, RowState& row) {
  QUOR_RETURN_IF_ERROR(rows_.Authorize(caller, uri, u"r", QS_E_CONTENT_READ_RIGHT_REQUIRED));
  QUOR_RETURN_IF_ERROR(QueryRow(uri, row));
  return row.found ? Status() : Status(QS_E_URI_INVALID);
}

Status CCollabDBConnectImpl::LockVO(const Caller& caller, const com::Bstr& uri, com::Bstr& result) {
  const RowPass pass(operation_, rows_, uri, QS_E_SHARE_FIELD_ALREADY_LOCKED);
  QUOR_RETURN_IF_ERROR(pass.status());
  if (Missing(uri)) return Status(QS_E_URI_NOT_SPECIFIED);
  QUOR_RETURN_IF_ERROR(RefuseShared(uri));
  RowState row;
  if (Status status = LockRow(caller, uri, row); !status.ok()) return status;
  return rows_.TakeLock(caller.name, row.lock, uri, QS_E_SHARE_FIELD_ALREADY_LOCKED, true, result);
}

Status CCollabDBConnectImpl::ForceUnlockVO(const Caller& caller, const com::Bstr& uri, com::Bstr& result) {
  const RowPass pass(operation_, rows_, uri, QS_E_OBJECT_LOCKED);
  QUOR_RETURN_IF_ERROR(pass.status());
  if (Missing(uri)) return Status(QS_E_URI_NOT_SPECIFIED);
  RowState row;
  if (Status status = LockRow(caller, uri, row); !status.ok()) return status;
  return rows_.ReleaseLock(caller, row.lock, uri, result);
}

// ---- Conference URLs ------------------------------------------------------------------

Status CCollabDBConnectImpl::GetConferenceManagerURL(const Caller&, com::Bstr& result) {
  result = com::Bstr();
  reg::Key key;
  if (!key.Open(reg::Hive::LocalMachine, kServiceKey).ok()) return Status(QS_E_CONFERENCE_URL_NOT_SET);
  const auto read = key.GetValue("ConferenceManagerURL");
  if (!read.ok() || read->data.size() > kConferenceUrlBuffer) return Status(QS_E_CONFERENCE_URL_NOT_SET);
  const reg::Value& raw = *read;
  std::string url(raw.data.begin(), raw.data.end());
  url = url.substr(0, url.find('\0'));
  if (url.empty() || url.size() >= kConferenceUrlBuffer) return Status(QS_E_CONFERENCE_URL_NOT_SET);
  // The URL is character data of the answer: "&" and "<" go escaped.
  result = RootAnswer({{"url", url}});
  return Status();
}

Status CCollabDBConnectImpl::GetURLUnsupported(const Caller&, const com::Bstr&, const com::Bstr&, com::Bstr&) {
  return Status(E_NOTIMPL);
}

}  // namespace quor::core
