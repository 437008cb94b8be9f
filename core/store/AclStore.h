// What the collaboration store and the content store have alike: a table of
// rows, each carrying its ACL document, the gate the store's operations pass,
// and the ACL operations on those rows (whole documents and single entries),
// which both stores answer the same way over their own table.
//
// Locking: every operation here passes the store's own gate (`operation_`)
// or, over a repository whose writers take row locks, the row's lock
// (RowPass.h): a reader passes as a reader, a writer as a writer of the
// row the URN names, so an ACL read and its write see the same row. Each
// store has its own gate; the two never wait for each other.
#pragma once

#include <string_view>

#include "core/Caller.h"
#include "core/store/DBConnect.h"
#include "core/store/OperationGate.h"
#include "core/store/StoreRows.h"
#include "platform/com/bstr.h"
#include "platform/com/status.h"

namespace quor::core::store {

class AclStore {
 public:
  AclStore(const AclStore&) = delete;
  AclStore& operator=(const AclStore&) = delete;

  // ---- Whole documents ----
  Status GetACL(const Caller& caller, const com::Bstr& uri, com::Bstr& result);
  Status PutACL(const Caller& caller, const com::Bstr& uri, const com::Bstr& acl, com::Bstr& result);
  Status UpdateACL(const Caller& caller, const com::Bstr& uri, const com::Bstr& acl, com::Bstr& result);
  Status DeleteACL(const Caller& caller, const com::Bstr& uri, com::Bstr& result);

  // ---- Entries ----
  Status GetACLEntry(const Caller& caller, const com::Bstr& uri, const com::Bstr& acluser, com::Bstr& result);
  Status PutACLEntry(const Caller& caller, const com::Bstr& uri, const com::Bstr& acluser, const com::Bstr& accright,
                     com::Bstr& result);
  Status UpdateACLEntry(const Caller& caller, const com::Bstr& uri, const com::Bstr& acluser, const com::Bstr& accright,
                        com::Bstr& result);
  Status DeleteACLEntry(const Caller& caller, const com::Bstr& uri, const com::Bstr& acluser, com::Bstr& result);

 protected:
  // `db` is the store's connection (not owned); `table` and `key` name its
  // table and the column that names one row.
  AclStore(CDBConnect* db, std::string_view table, std::string_view key) : rows_(db, table, key) {}
  ~AclStore() = default;

  // The rows of the store's table by key; stateless, shared by every thread.
  StoreRows rows_;
  // Over SQLite, writing operations one at a time and alone; readers
  // together; re-entered by operations that build on one another. Over
  // PostgreSQL each row's lock does this instead (RowPass.h). What else of
  // the store it orders, the store says.
  mutable OperationGate operation_;

 private:
  // The entry operations that change the document: `edit` after the row's
  // writer pass, the edited document written back as UpdateACL writes one.
  Status EditEntry(StoreRows::Entry edit, const Caller& caller, const com::Bstr& uri, const com::Bstr& acluser,
                   const com::Bstr& accright, com::Bstr& result);
};

}  // namespace quor::core::store
