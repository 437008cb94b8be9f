// Small helpers the engine's units share: keyword names, element tests and
// which configured sources a statement's keys name.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/DataSourceDefinition.h"
#include "core/KeywordTable.h"
#include "core/query/ResultText.h"
#include "platform/com/status.h"
#include "platform/text/text.h"
#include "platform/xml/dom.h"

namespace quor::core::detail {

inline std::string_view Kw(KeywordIndex index) { return CKeywordTable::Instance().Narrow(index); }

inline bool Named(const xml::NodePtr& node, KeywordIndex index) {
  return xml::IsElement(node, Kw(index));
}

inline bool SameNoCase(const com::Bstr& a, const std::string& b) {
  return !a.IsNull() && text::EqualsNoCase(a.ToUtf8(), b);
}

// Unify-table keys compare exactly: equal only when both are there.
inline bool PresentAndEqual(const com::Bstr& a, const com::Bstr& b) {
  return !a.IsNull() && !b.IsNull() && a.View() == b.View();
}

inline Status Append(const xml::NodePtr& parent, const xml::NodePtr& child) {
  if (!parent->appendChild(child)) return Status(E_FAIL);
  return Status();
}

// `node` itself when it is a "response", else a new "response" holding it.
inline Result<xml::NodePtr> AsResponse(const xml::NodePtr& node) {
  if (Named(node, KW_RESPONSE)) return node;
  const xml::DocumentPtr doc = xml::Document::Create();
  const xml::NodePtr response = doc->createElement(Kw(KW_RESPONSE));
  if (!response) return Status(E_FAIL);
  QUOR_RETURN_IF_ERROR(Append(response, node));
  return response;
}

// A node part in a "response" of its own unless it is one; the other shapes
// as they are.
inline Result<ResultPart> AsResponse(ResultPart part) {
  const auto* node = std::get_if<xml::NodePtr>(&part);
  if (!node) return part;
  QUOR_ASSIGN_OR_RETURN(xml::NodePtr response, AsResponse(*node));
  return ResultPart(std::move(response));
}

// The data-source keys a statement or substatement gives (empty: not given).
struct SourceKeys {
  std::string provider, dsn, catalog, schema;
  // A provider and a catalog: in a substatement, the first fitting
  // definition alone serves.
  bool SingleSource() const { return !provider.empty() && !catalog.empty(); }
};

// What one statement or substatement asks: its keys, and whether its answers
// are appended rather than unified, or it goes whole to the default accessor
// as a change (which appends too). The two levels read alike but for what
// the Query language gives each: in a statement an "exec" appends (each
// serving source runs the call) and "view", "alias", "synonym" and
// "procedure" change nothing; in a substatement an "exec" is a change like
// any verb but "select", and those four append.
enum class PartLevel { Statement, Substatement };
struct PartRequest {
  SourceKeys keys;
  bool append = false;
  bool direct = false;
  bool verbMissing = false;  // an "sql" without its verb: the part is invalid
};

inline PartRequest ReadPart(const xml::NodePtr& part, PartLevel level) {
  PartRequest r;
  for (xml::NodePtr child = part->firstChild(); child; child = child->nextSibling()) {
    if (Named(child, KW_PROVIDER)) r.keys.provider = child->text();
    else if (Named(child, KW_DSN)) r.keys.dsn = child->text();
    else if (Named(child, KW_CATALOG)) r.keys.catalog = child->text();
    else if (Named(child, KW_SCHEMA_LC)) r.keys.schema = child->text();
    else if (Named(child, KW_COLUMN) || Named(child, KW_NOUNIFY)) r.append = true;
    else if (level == PartLevel::Substatement && (Named(child, KW_VIEW) || Named(child, KW_ALIAS) ||
                                                  Named(child, KW_SYNONYM) || Named(child, KW_PROCEDURE)))
      r.append = true;
    else if (Named(child, KW_SQL)) {
      const xml::NodePtr verb = child->firstChild();
      if (!verb) {
        r.verbMissing = true;
        return r;
      }
      if (level == PartLevel::Statement && Named(verb, KW_EXEC)) r.append = true;
      else if (!Named(verb, KW_SELECT)) r.append = r.direct = true;
    }
  }
  return r;
}

// Whether a definition serves a statement with these keys: names compare
// without regard to case, and an absent definition value equals no key.
inline bool Serves(const DataSourceDefinition& def, const SourceKeys& keys) {
  if (keys.provider.empty()) return true;
  if (!SameNoCase(def.GetProvider(), keys.provider)) return false;
  if (keys.dsn.empty()) return true;
  if (!SameNoCase(def.GetDataSource(), keys.dsn)) return false;
  if (!keys.catalog.empty()) {
    if (!def.GetInitialCatalog().IsNull()) return SameNoCase(def.GetInitialCatalog(), keys.catalog);
    return SameNoCase(def.GetSchema(), keys.catalog);
  }
  if (!keys.schema.empty()) return def.GetSchema().IsNull() || SameNoCase(def.GetSchema(), keys.schema);
  return true;
}

// The accessor and method that serve `def`: its own, else the default ones.
struct Binding {
  std::u16string_view progID, method;
};

inline Binding BindingOf(const DataSourceDefinition& def, const com::Bstr& defaultProgID,
                         const com::Bstr& defaultMethod) {
  const bool own = !def.GetProgID().IsNull() && !def.GetProgID().Empty();
  const com::Bstr& method =
      own && !def.GetMethod().IsNull() && !def.GetMethod().Empty() ? def.GetMethod() : defaultMethod;
  return {own ? def.GetProgID().View() : defaultProgID.View(), method.View()};
}

}  // namespace quor::core::detail
