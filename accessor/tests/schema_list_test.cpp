#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "accessor/catalog_values.h"
#include "accessor/schema_dispatch.h"
#include "accessor/schema_list.h"
#include "platform/text/text.h"

using namespace quor;
using namespace quor::accessor;

namespace {

struct Engine {
  std::string name;
};
void PrintTo(const Engine& engine, std::ostream* os) { *os << engine.name; }

std::string PgOdbc() {
  const char* env = std::getenv("QUOR_TEST_PG");
  return env ? env : "";
}

// The names of the children of the result's "response", with their tags.
struct Listing {
  std::vector<std::string> tags, names;
  bool Has(std::string_view name) const { return std::find(names.begin(), names.end(), name) != names.end(); }
};
Listing Read(const xml::Document& result) {
  Listing listing;
  const xml::NodePtr response = result.documentElement();
  EXPECT_TRUE(response);
  if (!response) return listing;
  EXPECT_EQ(response->nodeName(), "response");
  for (const auto& child : response->childNodes()) {
    listing.tags.push_back(child->nodeName());
    listing.names.push_back(child->getAttribute("name").value_or("<no name>"));
  }
  return listing;
}

// Listings on an SQLite file of the test's own and on the PostgreSQL cluster
// of the test run (QUOR_TEST_PG: skipped without it locally, failed under CI).
class SchemaListTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    suffix_ = std::to_string(::getpid());
    if (IsSqlite()) {
      dbPath_ = (std::filesystem::temp_directory_path() / ("schema_list_" + suffix_ + ".db")).string();
      std::filesystem::remove(dbPath_);
      std::ofstream(dbPath_).flush();  // an empty file is an empty database; none is made on opening
      ASSERT_EQ(source_.SetProperty(oledb::DBPROP_INIT_PROVIDERSTRING, "DRIVER={SQLite3};Database=" + dbPath_), S_OK);
    } else {
      if (PgOdbc().empty()) {
        if (std::getenv("CI")) FAIL() << "QUOR_TEST_PG is not set: the test command must start PostgreSQL";
        GTEST_SKIP() << "QUOR_TEST_PG not set";
      }
      ASSERT_EQ(source_.SetProperty(oledb::DBPROP_INIT_PROVIDERSTRING, PgOdbc()), S_OK);
    }
    ASSERT_EQ(source_.Initialize("MSDASQL.1"), S_OK) << source_.LastError();
    ASSERT_EQ(source_.CreateSession(session_), S_OK) << source_.LastError();
    if (!IsSqlite()) {
      // A schema of our own keeps parallel runs on the shared cluster apart.
      schema_ = "schema_list_" + suffix_;
      Run("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
      ASSERT_EQ(Run("CREATE SCHEMA " + schema_), S_OK) << session_->LastError();
    }
  }
  void TearDown() override {
    if (session_ && !schema_.empty()) Run("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    session_.reset();
    source_.Uninitialize();
    if (!dbPath_.empty()) std::filesystem::remove(dbPath_);
  }

  bool IsSqlite() const { return GetParam().name == "sqlite"; }
  // `name` quoted, inside the test's schema where the engine has one.
  std::string Qualified(std::string_view name) const {
    return (schema_.empty() ? "" : schema_ + ".") + oledb::QuoteIdentifier(name);
  }
  HRESULT Run(const std::string& sql) {
    std::unique_ptr<oledb::Rowset> rows;
    return session_->Execute(sql, rows);
  }
  // The parser as the connection leaves it: the test's schema configured.
  CSQLParser Parser() const {
    CSQLParser parser;
    if (!schema_.empty()) {
      EXPECT_EQ(parser.SetSchemaName(text::Widen(schema_)).code(), S_OK);
    }
    return parser;
  }
  Listing List(const CSQLParser& parser, ObjectKind kind) {
    const xml::DocumentPtr result = xml::Document::Create();
    EXPECT_EQ(ListObjects(*session_, parser, kind, *result).code(), S_OK);
    return Read(*result);
  }

  // Parses `statement` (the children of "statement") and dispatches it.
  Status Dispatch(const std::string& statement, xml::DocumentPtr& result, const ProcedureCall& call = {}) {
    CSQLParser parser = Parser();
    const xml::DocumentPtr doc = xml::Document::Create();
    EXPECT_TRUE(doc->loadXML("<statement>" + statement + "</statement>")) << statement;
    if (const Status parsed = parser.ParseQueryDOM(doc->firstChild()); !parsed.ok()) return parsed;
    result = xml::Document::Create();
    return ExecuteSQLQueryGenXML(parser, *session_, result, call);
  }

  std::string suffix_, dbPath_, schema_;
  oledb::DataSource source_;
  std::unique_ptr<oledb::Session> session_;
};

TEST_P(SchemaListTest, EmptyCatalogAnswersEmptyResponses) {
  const CSQLParser parser = Parser();
  for (ObjectKind kind : {ObjectKind::Table, ObjectKind::View, ObjectKind::Alias, ObjectKind::Synonym}) {
    const Listing listing = List(parser, kind);
    EXPECT_TRUE(listing.names.empty()) << ObjectKindWord(kind) << " lists " << listing.names.size() << " objects";
  }
  const xml::DocumentPtr result = xml::Document::Create();
  ASSERT_EQ(ListProcedures(*session_, parser, *result).code(), S_OK);
  EXPECT_EQ(result->documentElement()->nodeName(), "response");
  EXPECT_FALSE(result->documentElement()->hasChildNodes());
}

TEST_P(SchemaListTest, TablesAndViewsListedApartWithTheirNamesAsStored) {
  const std::string plain = "orders_" + suffix_;
  const std::string quoted = "we\"ird 'name'_" + suffix_;
  const std::string view = "orders_v_" + suffix_;
  ASSERT_EQ(Run("CREATE TABLE " + Qualified(plain) + " (id INTEGER, note VARCHAR(20))"), S_OK) << session_->LastError();
  ASSERT_EQ(Run("CREATE TABLE " + Qualified(quoted) + " (v INTEGER)"), S_OK) << session_->LastError();
  ASSERT_EQ(Run("CREATE VIEW " + Qualified(view) + " AS SELECT id FROM " + Qualified(plain)), S_OK)
      << session_->LastError();

  const CSQLParser parser = Parser();
  const Listing tables = List(parser, ObjectKind::Table);
  EXPECT_TRUE(tables.Has(plain));
  EXPECT_TRUE(tables.Has(quoted)) << "a name with quotes and blanks is listed changed or not at all";
  EXPECT_FALSE(tables.Has(view)) << "a view listed as a table";
  EXPECT_EQ(tables.names.size(), 2u);
  EXPECT_TRUE(std::all_of(tables.tags.begin(), tables.tags.end(), [](const auto& t) { return t == "table"; }));

  const Listing views = List(parser, ObjectKind::View);
  EXPECT_EQ(views.names, std::vector<std::string>{view});
  EXPECT_EQ(views.tags, std::vector<std::string>{"view"});

  EXPECT_TRUE(List(parser, ObjectKind::Alias).names.empty());
  EXPECT_TRUE(List(parser, ObjectKind::Synonym).names.empty());

  // The document is the listing: no second root can follow it.
  const xml::DocumentPtr result = xml::Document::Create();
  ASSERT_EQ(ListObjects(*session_, parser, ObjectKind::Table, *result).code(), S_OK);
  EXPECT_NE(ListObjects(*session_, parser, ObjectKind::View, *result).code(), S_OK);
  EXPECT_EQ(Read(*result).names.size(), 2u);
}

TEST_P(SchemaListTest, ObjectsOfOtherSchemasAreLeftOut) {
  const std::string table = "elsewhere_" + suffix_;
  ASSERT_EQ(Run("CREATE TABLE " + Qualified(table) + " (id INTEGER)"), S_OK) << session_->LastError();
  EXPECT_TRUE(List(Parser(), ObjectKind::Table).Has(table));

  CSQLParser other;
  ASSERT_EQ(other.SetSchemaName(u"no_such_schema_" + text::Widen(suffix_)).code(), S_OK);
  EXPECT_TRUE(List(other, ObjectKind::Table).names.empty());
  if (!IsSqlite()) {
    // The schema test is exact: a name that only matches as a catalog
    // pattern ("_" standing for any character) does not pass.
    CSQLParser pattern;
    std::string like = schema_;
    like[like.find('_')] = 'X';
    ASSERT_EQ(pattern.SetSchemaName(text::Widen(like)).code(), S_OK);
    EXPECT_FALSE(List(pattern, ObjectKind::Table).Has(table));
  }
}

TEST_P(SchemaListTest, ProceduresWithTheirParameters) {
  if (IsSqlite()) GTEST_SKIP() << "SQLite has no stored procedures";
  const std::string fn = "double_it_" + suffix_;
  ASSERT_EQ(Run("CREATE FUNCTION " + Qualified(fn) +
                "(amount integer, label text) RETURNS integer LANGUAGE sql AS 'SELECT amount * 2'"),
            S_OK)
      << session_->LastError();

  const xml::DocumentPtr result = xml::Document::Create();
  ASSERT_EQ(ListProcedures(*session_, Parser(), *result).code(), S_OK);
  const auto procedures = result->documentElement()->childNodes();
  ASSERT_EQ(procedures.size(), 1u) << result->xml();
  EXPECT_EQ(procedures[0]->nodeName(), "procedure");
  EXPECT_EQ(procedures[0]->getAttribute("name"), fn);
  const auto parameters = procedures[0]->childNodes();
  ASSERT_EQ(parameters.size(), 2u) << result->xml();
  EXPECT_EQ(parameters[0]->getAttribute("name"), "amount");
  EXPECT_EQ(parameters[0]->getAttribute("type"), "INPUT");
  EXPECT_EQ(parameters[0]->getAttribute("datatype"), "DBTYPE_I4");
  EXPECT_EQ(parameters[1]->getAttribute("name"), "label");
  EXPECT_EQ(parameters[1]->getAttribute("type"), "INPUT");
  const auto label = parameters[1]->getAttribute("datatype").value_or("");
  EXPECT_TRUE(label == "DBTYPE_STR" || label == "DBTYPE_BSTR") << label;
}

// What the listings and the procedure call read from a row: a NULL column
// has no value, as a column the row lacks; only an integer column is a
// number, digits held as text are not.
TEST_P(SchemaListTest, CatalogColumnsReadNullAsNoValue) {
  const std::string table = "values_" + suffix_;
  ASSERT_EQ(Run("CREATE TABLE " + Qualified(table) + " (id INTEGER, n INTEGER, s VARCHAR(20))"), S_OK)
      << session_->LastError();
  ASSERT_EQ(Run("INSERT INTO " + Qualified(table) + " (id, n, s) VALUES (1, NULL, NULL), (2, 7, '7')"), S_OK)
      << session_->LastError();
  std::unique_ptr<oledb::Rowset> rows;
  ASSERT_EQ(session_->Execute("SELECT n, s FROM " + Qualified(table) + " ORDER BY id", rows), S_OK)
      << session_->LastError();
  ASSERT_EQ(rows->Next(), S_OK);
  EXPECT_EQ(CatalogText(*rows, "n"), std::nullopt);
  EXPECT_EQ(CatalogNumber(*rows, "n"), std::nullopt);
  EXPECT_EQ(CatalogText(*rows, "s"), std::nullopt);
  EXPECT_EQ(CatalogNumber(*rows, "s"), std::nullopt);
  EXPECT_EQ(CatalogText(*rows, "missing"), std::nullopt);
  EXPECT_EQ(CatalogNumber(*rows, "missing"), std::nullopt);
  ASSERT_EQ(rows->Next(), S_OK);
  EXPECT_EQ(CatalogNumber(*rows, "n"), 7);
  EXPECT_EQ(CatalogText(*rows, "n"), "7");
  EXPECT_EQ(CatalogText(*rows, "s"), "7");
  EXPECT_EQ(CatalogNumber(*rows, "s"), std::nullopt);
  rows.reset();

  // A catalog listing: SQLite has no schemas, so its column is NULL there.
  oledb::Restrictions restrictions;
  if (!schema_.empty()) restrictions.schema = schema_;
  restrictions.item = "TABLE";
  ASSERT_EQ(session_->GetSchemaRowset(oledb::Schema::Tables, restrictions, rows), S_OK) << session_->LastError();
  bool found = false;
  while (rows->Next() == S_OK) {
    if (CatalogText(*rows, "TABLE_NAME") != table) continue;
    found = true;
    if (IsSqlite())
      EXPECT_EQ(CatalogText(*rows, "TABLE_SCHEMA"), std::nullopt);
    else
      EXPECT_EQ(CatalogText(*rows, "TABLE_SCHEMA"), schema_);
  }
  EXPECT_TRUE(found);
}

TEST_P(SchemaListTest, DispatchAnswersListingsStatementsAndEveryTable) {
  const std::string a = "alpha_" + suffix_, b = "beta_" + suffix_, v = "alpha_v_" + suffix_;
  ASSERT_EQ(Run("CREATE TABLE " + Qualified(a) + " (id INTEGER, note VARCHAR(20))"), S_OK) << session_->LastError();
  ASSERT_EQ(Run("CREATE TABLE " + Qualified(b) + " (n INTEGER)"), S_OK) << session_->LastError();
  ASSERT_EQ(Run("CREATE VIEW " + Qualified(v) + " AS SELECT id FROM " + Qualified(a)), S_OK) << session_->LastError();
  ASSERT_EQ(Run("INSERT INTO " + Qualified(a) + " (id, note) VALUES (1, 'x'), (2, 'y')"), S_OK);
  ASSERT_EQ(Run("INSERT INTO " + Qualified(b) + " (n) VALUES (7)"), S_OK);
  xml::DocumentPtr result;

  // Listings: views; tables for the columns of "*".
  ASSERT_EQ(Dispatch("<view/><sql><select/><from>*</from></sql>", result).code(), S_OK);
  EXPECT_EQ(Read(*result).names, std::vector<std::string>{v});
  ASSERT_EQ(Dispatch("<column/><sql><select/><from>*</from></sql>", result).code(), S_OK);
  EXPECT_EQ(Read(*result).names.size(), 2u);
  EXPECT_TRUE(Read(*result).Has(a) && Read(*result).Has(b));

  // One select on one table: its rows under one "table".
  const std::string from = (schema_.empty() ? "" : schema_ + ".") + a;
  ASSERT_EQ(Dispatch("<sql><select/><from>" + from + "</from></sql>", result).code(), S_OK);
  ASSERT_EQ(result->documentElement()->childNodes().size(), 1u) << result->xml();
  const xml::NodePtr table = result->documentElement()->firstChild();
  EXPECT_EQ(table->nodeName(), "table");
  EXPECT_EQ(table->childNodes().size(), 2u) << result->xml();

  // "*": once per table of the catalog, views left out.
  ASSERT_EQ(Dispatch("<sql><select/><from>*</from></sql>", result).code(), S_OK);
  const auto tables = result->documentElement()->childNodes();
  ASSERT_EQ(tables.size(), 2u) << result->xml();
  std::vector<size_t> records;
  for (const auto& t : tables) records.push_back(t->childNodes().size());
  std::sort(records.begin(), records.end());
  EXPECT_EQ(records, (std::vector<size_t>{1, 2})) << result->xml();

  // The columns of a named table.
  ASSERT_EQ(Dispatch("<column/><sql><select/><from>" + from + "</from></sql>", result).code(), S_OK);
  std::vector<std::string> columns;
  for (const auto& c : result->documentElement()->childNodes())
    columns.push_back(text::ToLowerAscii(c->getAttribute("name").value_or("")));
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "note"})) << result->xml();

  // A missing table fails the call and appends nothing.
  EXPECT_EQ(Dispatch("<sql><select/><from>no_such_" + suffix_ + "</from></sql>", result).code(), oledb::DB_E_NOTABLE);
  EXPECT_FALSE(result->hasChildNodes());
}

// The database looks an unqualified name up on its search path, which does
// not hold the configured schema: the statement's table goes in that schema.
TEST_P(SchemaListTest, ATableOfTheConfiguredSchemaRunsByItsOwnName) {
  if (IsSqlite()) GTEST_SKIP() << "SQLite has no schemas";
  const std::string table = "regions_" + suffix_;
  ASSERT_EQ(Run("CREATE TABLE " + Qualified(table) + " (id INTEGER, name VARCHAR(20))"), S_OK) << session_->LastError();
  xml::DocumentPtr result;
  ASSERT_EQ(Dispatch("<sql><insert/><into>" + table + "</into><values>1, 'north'</values></sql>", result).code(),
            S_OK) << result->xml();
  ASSERT_EQ(Dispatch("<sql><select/><from>" + table + "</from></sql>", result).code(), S_OK) << result->xml();
  const xml::NodePtr answer = result->documentElement()->firstChild();
  ASSERT_TRUE(answer) << result->xml();
  // Named as the statement named it.
  EXPECT_EQ(answer->getAttribute("name").value_or(""), table);
  EXPECT_EQ(answer->childNodes().size(), 1u) << result->xml();

  ASSERT_EQ(Dispatch("<column/><sql><select/><from>" + table + "</from></sql>", result).code(), S_OK);
  std::vector<std::string> columns;
  for (const auto& c : result->documentElement()->childNodes()) columns.push_back(c->getAttribute("name").value_or(""));
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "name"})) << result->xml();
}

// Without a configured schema every schema's tables are listed, each named
// with its schema, and such a name reads the table.
TEST_P(SchemaListTest, WithoutASchemaEverySchemasTablesAreListedWithTheirSchema) {
  const std::string table = "outside_" + suffix_;
  ASSERT_EQ(Run("CREATE TABLE " + Qualified(table) + " (id INTEGER)"), S_OK) << session_->LastError();
  ASSERT_EQ(Run("INSERT INTO " + Qualified(table) + " (id) VALUES (5)"), S_OK);
  const std::string listed = IsSqlite() ? table : schema_ + "." + table;
  EXPECT_TRUE(List(CSQLParser(), ObjectKind::Table).Has(listed)) << "no " << listed;

  const auto columnsOf = [&](const std::string& name) {
    const xml::DocumentPtr doc = xml::Document::Create();
    EXPECT_TRUE(doc->loadXML("<statement><column/><sql><select/><from>" + name + "</from></sql></statement>"));
    CSQLParser parser;
    EXPECT_EQ(parser.ParseQueryDOM(doc->firstChild()).code(), S_OK);
    const xml::DocumentPtr result = xml::Document::Create();
    EXPECT_EQ(ExecuteSQLQueryGenXML(parser, *session_, result).code(), S_OK);
    std::vector<std::string> names;
    for (const auto& c : result->documentElement()->childNodes())
      names.push_back(text::ToLowerAscii(c->getAttribute("name").value_or("")));
    return names;
  };
  EXPECT_EQ(columnsOf(listed), std::vector<std::string>{"id"});
  if (IsSqlite()) return;
  // Names in capitals, which PostgreSQL keeps only quoted: read as listed.
  const std::string upper = "Upper_" + suffix_;
  ASSERT_EQ(Run("CREATE SCHEMA \"" + upper + "\""), S_OK) << session_->LastError();
  const bool made = Run("CREATE TABLE \"" + upper + "\".\"Regions\" (n INTEGER)") == S_OK;
  if (made) {
    EXPECT_TRUE(List(CSQLParser(), ObjectKind::Table).Has(upper + ".Regions"));
    EXPECT_EQ(columnsOf(upper + ".Regions"), std::vector<std::string>{"n"});
  }
  Run("DROP SCHEMA \"" + upper + "\" CASCADE");
  EXPECT_TRUE(made) << session_->LastError();
}

TEST_P(SchemaListTest, DispatchHandsAnExecToTheProcedureCall) {
  xml::DocumentPtr result;
  // Without a hook the procedure is looked up and called; there is none.
  EXPECT_EQ(Dispatch("<sql><exec>do_it</exec></sql>", result).code(), AccessorCode(0x2A));
  ASSERT_TRUE(result->documentElement());
  EXPECT_EQ(result->documentElement()->xml(), "<response/>");
  std::string called;
  const Status status = Dispatch("<sql><exec>do_it</exec></sql>", result,
                                 [&](oledb::Session&, std::string_view name, const xml::DocumentPtr&) {
                                   called = name;
                                   return Status(kInvalidSql);
                                 });
  EXPECT_EQ(status.code(), kInvalidSql);
  EXPECT_EQ(called, "do_it");
}

INSTANTIATE_TEST_SUITE_P(Engines, SchemaListTest, ::testing::Values(Engine{"sqlite"}, Engine{"postgresql"}),
                         [](const auto& info) { return info.param.name; });

TEST(SchemaListKinds, StatementsChooseTheirListing) {
  QueryStatement st;
  ObjectKind kind{};
  st.targetKind = TargetKind::Columns;
  st.tableName = "*";
  ASSERT_TRUE(ListingKindOf(st, kind));
  EXPECT_EQ(ObjectKindWord(kind), "TABLE");
  st.tableName = "EMP";
  EXPECT_FALSE(ListingKindOf(st, kind)) << "columns of a named table are a statement, not a listing";
  const std::pair<TargetKind, std::string_view> listings[] = {
      {TargetKind::Views, "VIEW"}, {TargetKind::Aliases, "ALIAS"}, {TargetKind::Synonyms, "SYNONYM"}};
  for (const auto& [target, word] : listings) {
    st.targetKind = target;
    ASSERT_TRUE(ListingKindOf(st, kind));
    EXPECT_EQ(ObjectKindWord(kind), word);
  }
  st.tableName = "*";
  for (TargetKind other : {TargetKind::Statement, TargetKind::Table, TargetKind::Procedures}) {
    st.targetKind = other;
    EXPECT_FALSE(ListingKindOf(st, kind));
  }
}

TEST(SchemaDispatch, NamesInTextAndQualifiedNames) {
  EXPECT_TRUE(IsNameInText("EMPLOYEE", "EMP"));
  EXPECT_TRUE(IsNameInText("a,EMP", "EMP"));
  EXPECT_FALSE(IsNameInText("EMP", "EMPLOYEE"));
  EXPECT_FALSE(IsNameInText("emp", "EMP"));
  EXPECT_EQ(QualifiedName(std::nullopt, "orders"), "orders");
  EXPECT_EQ(QualifiedName(std::string("sales"), "orders"), "sales.orders");
  EXPECT_EQ(QualifiedName(std::string("my schema"), "2024-orders"), "\"my schema\".\"2024-orders\"");
  EXPECT_EQ(QualifiedName(std::nullopt, "we\"ird,name"), "\"we\"\"ird,name\"");
}

TEST(SchemaDispatch, StatementTablesGoInTheConfiguredSchemaQuoted) {
  CSQLParser none;
  EXPECT_EQ(InConfiguredSchema(none, "orders"), "orders");
  CSQLParser sales;
  ASSERT_EQ(sales.SetSchemaName(u"Sales").code(), S_OK);
  EXPECT_EQ(InConfiguredSchema(sales, "orders"), "\"Sales\".orders");
  EXPECT_EQ(InConfiguredSchema(sales, "orders, items"), "\"Sales\".orders, \"Sales\".items");
  EXPECT_EQ(InConfiguredSchema(sales, "Sales.orders"), "\"Sales\".orders");
  EXPECT_EQ(InConfiguredSchema(sales, "hr.staff"), "hr.staff");
  EXPECT_EQ(InConfiguredSchema(sales, "orders(id, note)"), "\"Sales\".orders(id, note)");
  EXPECT_EQ(InConfiguredSchema(sales, "2024 orders"), "\"Sales\".\"2024 orders\"");
  EXPECT_EQ(InConfiguredSchema(sales, "*"), "*");
  // A schema name cannot break out of its quotes.
  CSQLParser odd;
  ASSERT_EQ(odd.SetSchemaName(u"a\"; DROP TABLE x; --").code(), S_OK);
  EXPECT_EQ(InConfiguredSchema(odd, "t"), "\"a\"\"; DROP TABLE x; --\".t");
}

}  // namespace
