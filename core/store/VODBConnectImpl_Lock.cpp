// The content store's locks and the content operations that take or release a
// lock.
#include "core/ServiceHelpers.h"
#include "core/StatusCodes.h"
#include "core/store/VODBConnectImpl.h"

namespace quor::core {

using namespace store;

// ---- Locks ----------------------------------------------------------------------------

Status CVODBConnectImpl::LockVO(const Caller& caller, const com::Bstr& uri, com::Bstr& result) {
  const RowPass pass(operation_, rows_, uri, QS_E_VESK_ALREADY_LOCKED);
  QUOR_RETURN_IF_ERROR(pass.status());
  if (uri.IsNull()) return Status(QS_E_URI_NOT_SPECIFIED);
  com::Bstr acl;
  if (Status read = rows_.RawAcl(uri, acl); !read.ok()) return Refusal(read, QS_E_ACL_NOT_FOUND);
  if (!StoreRows::CheckRights(caller, u"r", acl, QS_E_CONTENT_READ_RIGHT_REQUIRED).ok())
    return Status(QS_E_CONTENT_READ_RIGHT_REQUIRED);
  QUOR_ASSIGN_OR_RETURN(const auto holder, GetLockInfo(caller, uri));
  if (!holder) return Status(QS_E_URI_INVALID);
  return rows_.TakeLock(caller.name, *holder, uri, QS_E_VESK_ALREADY_LOCKED, true, result);
}

Status CVODBConnectImpl::ForceUnlockVO(const Caller& caller, const com::Bstr& uri, com::Bstr& result) {
  const RowPass pass(operation_, rows_, uri, QS_E_OBJECT_LOCKED);
  QUOR_RETURN_IF_ERROR(pass.status());
  if (uri.IsNull()) return Status(QS_E_URI_NOT_SPECIFIED);
  com::Bstr holder;
  if (Status status = HolderByURI(caller, uri, holder); !status.ok()) return status;
  return rows_.ReleaseLock(caller, holder, uri, result);
}

Status CVODBConnectImpl::GetVOContentwithLock(const Caller& caller, const com::Bstr& name, com::Bstr& result) {
  const RowPass pass(operation_, rows_, CServiceHelpers::MakeVOContentURIW(caller.name, name), QS_E_VESK_ALREADY_LOCKED);
  QUOR_RETURN_IF_ERROR(pass.status());
  // The caller's own object, by its row: never another owner's object whose
  // URN happens to read the same.
  com::Bstr uri;
  if (Status status = OwnURI(caller, name, uri); !status.ok()) return status;
  QUOR_ASSIGN_OR_RETURN(const auto holder, GetLockInfo(caller, uri));
  if (!holder) return Status(QS_E_NAME_INVALID);
  return rows_.TakeLock(caller.name, *holder, uri, QS_E_VESK_ALREADY_LOCKED, false, result);
}

Status CVODBConnectImpl::GetVOContentbyURIwithLock(const Caller& caller, const com::Bstr& uri, com::Bstr& result) {
  const RowPass pass(operation_, rows_, uri, QS_E_VESK_ALREADY_LOCKED);
  QUOR_RETURN_IF_ERROR(pass.status());
  if (uri.IsNull()) return Status(QS_E_URI_NOT_SPECIFIED);
  com::Bstr holder;
  if (Status status = HolderByURI(caller, uri, holder); !status.ok()) return status;
  return rows_.TakeLock(caller.name, holder, uri, QS_E_VESK_ALREADY_LOCKED, false, result);
}

Status CVODBConnectImpl::UpdateVOContentwithUnlock(const Caller& caller, const com::Bstr& name,
                                                   const com::Bstr& content, com::Bstr& result) {
  const RowPass pass(operation_, rows_, CServiceHelpers::MakeVOContentURIW(caller.name, name), QS_E_VESK_LOCKED_BY_OTHER);
  QUOR_RETURN_IF_ERROR(pass.status());
  bool unchanged = false;
  com::Bstr uri, holder;
  const Status checked = CheckOwnWrite(caller, name, content, QS_E_NAME_INVALID, unchanged, uri, holder);
  if (!checked.ok() || unchanged) return checked;
  const Status written = UpdateAndUnlock(uri, holder, &caller.name, &name, content, result);
  return written.code() == QS_E_VESK_CONTENT_NOT_FOUND ? Status(QS_E_VESK_LOCKED_BY_OTHER) : written;
}

Status CVODBConnectImpl::UpdateVOContentbyURIwithUnlock(const Caller& caller, const com::Bstr& uri,
                                                        const com::Bstr& content, com::Bstr& result) {
  const RowPass pass(operation_, rows_, uri, QS_E_VESK_LOCKED_BY_OTHER);
  QUOR_RETURN_IF_ERROR(pass.status());
  if (uri.IsNull() || content.IsNull()) return Status(QS_E_URI_OR_CONTENT_NOT_SPECIFIED);
  bool unchanged = false;
  com::Bstr holder;
  if (Status status = CheckWriteByURI(caller, uri, content, unchanged, holder); !status.ok() || unchanged)
    return status;
  const Status written = UpdateAndUnlock(uri, holder, nullptr, nullptr, content, result);
  return written.code() == QS_E_VESK_CONTENT_NOT_FOUND ? Status(QS_E_VESK_LOCKED_BY_OTHER) : written;
}

}  // namespace quor::core
