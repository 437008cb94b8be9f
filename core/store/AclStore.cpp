// The ACL operations both stores answer over their own rows.
#include "core/store/AclStore.h"

#include "core/StatusCodes.h"
#include "core/store/RowPass.h"

namespace quor::core::store {

// ---- Whole documents ------------------------------------------------------------------

Status AclStore::GetACL(const Caller& caller, const com::Bstr& uri, com::Bstr& result) {
  const ReadPass pass(operation_, rows_);
  return rows_.GetAcl(caller, uri, result);
}

Status AclStore::PutACL(const Caller& caller, const com::Bstr& uri, const com::Bstr& acl, com::Bstr& result) {
  // Putting a whole document is replacing it: same rights, same write.
  return UpdateACL(caller, uri, acl, result);
}

Status AclStore::UpdateACL(const Caller& caller, const com::Bstr& uri, const com::Bstr& acl, com::Bstr& result) {
  const RowPass pass(operation_, rows_, uri, QS_E_OBJECT_LOCKED);
  QUOR_RETURN_IF_ERROR(pass.status());
  return rows_.ReplaceAcl(caller, uri, acl, result);
}

Status AclStore::DeleteACL(const Caller& caller, const com::Bstr& uri, com::Bstr& result) {
  const RowPass pass(operation_, rows_, uri, QS_E_OBJECT_LOCKED);
  QUOR_RETURN_IF_ERROR(pass.status());
  return rows_.ResetAcl(caller, uri, result);
}

// ---- Entries --------------------------------------------------------------------------

Status AclStore::GetACLEntry(const Caller& caller, const com::Bstr& uri, const com::Bstr& acluser,
                             com::Bstr& result) {
  const ReadPass pass(operation_, rows_);
  return rows_.EditAclEntry(StoreRows::Entry::Get, caller, uri, acluser, com::Bstr(), result, nullptr);
}

Status AclStore::PutACLEntry(const Caller& caller, const com::Bstr& uri, const com::Bstr& acluser,
                             const com::Bstr& accright, com::Bstr& result) {
  return EditEntry(StoreRows::Entry::Put, caller, uri, acluser, accright, result);
}

Status AclStore::UpdateACLEntry(const Caller& caller, const com::Bstr& uri, const com::Bstr& acluser,
                                const com::Bstr& accright, com::Bstr& result) {
  return EditEntry(StoreRows::Entry::Update, caller, uri, acluser, accright, result);
}

Status AclStore::DeleteACLEntry(const Caller& caller, const com::Bstr& uri, const com::Bstr& acluser,
                                com::Bstr& result) {
  return EditEntry(StoreRows::Entry::Delete, caller, uri, acluser, com::Bstr(), result);
}

// The edited document is written inside the pass the entry operation holds.
Status AclStore::EditEntry(StoreRows::Entry edit, const Caller& caller, const com::Bstr& uri,
                           const com::Bstr& acluser, const com::Bstr& accright, com::Bstr& result) {
  const RowPass pass(operation_, rows_, uri, QS_E_OBJECT_LOCKED);
  QUOR_RETURN_IF_ERROR(pass.status());
  const auto store = [&](const com::Bstr& edited) { return rows_.ReplaceAcl(caller, uri, edited, result); };
  return rows_.EditAclEntry(edit, caller, uri, acluser, accright, result, store);
}

}  // namespace quor::core::store
