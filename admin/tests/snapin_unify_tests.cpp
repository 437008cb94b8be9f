// The service data viewer, the unify-rule editor and the target field dialog
// against the recording host and a real server with two SQLite data sources:
// what the viewer shows comes through the service, a rule the editor saves is
// one the running service applies after ReLoadUnifyTable, and the files are
// checked on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "admin/snapin/ServiceDataDlg.h"
#include "admin/snapin/SnapInModule.h"
#include "admin/snapin/TargetFieldDialog.h"
#include "admin/snapin/UnifyRuleEditor.h"
#include "testing/OutsideSql.h"
#include "testing/RecordingHost.h"
#include "testing/ServerInstance.h"
#include "admin/tests/SnapinFixture.h"
#include "platform/xml/dom.h"

namespace quor::admin::snapin {
namespace {

namespace fs = std::filesystem;
using namespace console;
using admin::testing::Call;
using admin::testing::CallOutcome;
using admin::testing::ColumnTexts;
using admin::testing::InstanceOptions;
using console::testing::RecordingHost;
using Step = std::function<void(IModalDialog&)>;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Value(const IModalDialog& dialog, std::string_view id) { return RecordingHost::FieldOf(dialog, id).value; }

// The row of a grid whose first cell is `first`; empty when there is none.
std::vector<std::string> RowOf(const IModalDialog& dialog, std::string_view grid, std::string_view first) {
  for (const std::vector<std::string>& row : RecordingHost::FieldOf(dialog, grid).rows)
    if (!row.empty() && row[0] == first) return row;
  return {};
}

std::string RowIndexOf(const IModalDialog& dialog, std::string_view grid, std::string_view first) {
  const auto rows = RecordingHost::FieldOf(dialog, grid).rows;
  for (size_t i = 0; i < rows.size(); ++i)
    if (!rows[i].empty() && rows[i][0] == first) return std::to_string(i);
  return "none";
}


class UnifyEditorTest : public testing::SnapinServerTest {
 protected:
  void SetUp() override {
    sales_ = MakeSqlite("sales",
                        "CREATE TABLE staff (id INTEGER PRIMARY KEY, name TEXT NOT NULL, dept TEXT);"
                        "INSERT INTO staff VALUES (1, 'Ann', 'x'), (2, 'Bob', 'y'), (3, 'Cy', NULL), (4, 'Dee', 'z'),"
                        "(5, 'Eve', 'x'), (6, 'Fay', 'y'), (7, 'Gus', 'z');");
    hr_ = MakeSqlite("hr",
                     "CREATE TABLE staff (id INTEGER PRIMARY KEY, name TEXT NOT NULL, dept TEXT);"
                     "INSERT INTO staff VALUES (1, 'Ann', 'h'), (9, 'Hal', 'h');");
    people_ = MakeSqlite("people",
                         "CREATE TABLE members (fullname TEXT, division TEXT);"
                         "INSERT INTO members VALUES ('Ann', 'h');");
    InstanceOptions options;
    // A rule of another source, so that the service has read a unifier
    // folder that is not empty when it first unifies.
    options.homeFiles = {{"config/sales.xml", testing::SqliteConnectionFile("sales", sales_)},
                         {"config/hr.xml", testing::SqliteConnectionFile("hr", hr_)},
                         {"config/people.xml", testing::SqliteConnectionFile("people", people_)},
                         {"unifier/other.xml",
                          "<unifyrule><Provider>MSDASQL.1</Provider><Dsn>elsewhere</Dsn><Catalog>main</Catalog>"
                          "<unify>Full Outer Join</unify><table name=\"other\"/></unifyrule>"}};
    ASSERT_NO_FATAL_FAILURE(StartServer(options));
    if (IsSkipped()) return;
    Module::SetService(client_.get());
    rules_ = instance_->Home() / "unifier";
  }

  std::string Target(const std::string& dsn) const {
    return "<target><provider>MSDASQL.1</provider><dsn>" + dsn +
           "</dsn><catalog>main</catalog><table>staff</table></target>";
  }
  CallOutcome QueryBoth(bool unify) {
    return Call(*client_, "Query",
                {{"sqlstmt", "<query><get><content>record</content>" + Target("sales") + Target("hr") +
                                 (unify ? "" : "<nounify/>") + "</get></query>"}});
  }
  int OpenEditor(Step step, const std::string& table = "staff") {
    host_.modalSteps.push_front(std::move(step));
    return RunUnifyRuleEditor("MSDASQL.1", "sales", "main", table);
  }
  // The next target field dialog: its name typed and its type chosen, then OK.
  void QueueTarget(std::string name, std::string type) {
    host_.modalSteps.push_back([name, type](IModalDialog& dialog) {
      EXPECT_EQ(dialog.Caption(), "Target Field");
      EXPECT_TRUE(dialog.SetValue(CTargetFieldDialog::kName, name));
      EXPECT_TRUE(dialog.SetValue(CTargetFieldDialog::kType, type));
      EXPECT_TRUE(dialog.Press(CTargetFieldDialog::kOk));
    });
  }
  // Maps one row of the editor through the target field dialog.
  static void MapRow(IModalDialog& editor, std::string_view column) {
    ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kColumns, RowIndexOf(editor, CUnifyRuleEditor::kColumns, column)));
    ASSERT_TRUE(editor.Press(CUnifyRuleEditor::kColumns));
  }

  fs::path rules_;
  std::string sales_, hr_, people_;
};

// ---- The viewer -----------------------------------------------------------------

TEST_F(UnifyEditorTest, TheViewerShowsTheColumnsAndAtMostTheRowCountOfRecords) {
  CServiceDataDlg viewer("MSDASQL.1", "sales", "main", "staff");
  host_.modalSteps.push_back([](IModalDialog& dialog) {
    EXPECT_EQ(dialog.Caption(), "staff");
    EXPECT_EQ(Value(dialog, CServiceDataDlg::kDataCaption), "Data (First 5 rows)");
    const PageField grid = RecordingHost::FieldOf(dialog, CServiceDataDlg::kList);
    EXPECT_EQ(grid.kind, FieldKind::Grid);
    EXPECT_EQ(grid.columns, (std::vector<std::string>{"id", "name", "dept"}));
    ASSERT_EQ(grid.rows.size(), 5u);
    EXPECT_EQ(grid.rows[0], (std::vector<std::string>{"1", "Ann", "x"}));
    EXPECT_EQ(grid.rows[2], (std::vector<std::string>{"3", "Cy", ""}));
    EXPECT_TRUE(dialog.SetValue(CServiceDataDlg::kList, "4"));
    EXPECT_FALSE(dialog.SetValue(CServiceDataDlg::kList, "5"));
    EXPECT_TRUE(dialog.Press(CServiceDataDlg::kClose));
  });
  EXPECT_EQ(viewer.DoModal(), IDCANCEL);
  EXPECT_EQ(viewer.CellText("name", 3), "Dee");
  EXPECT_EQ(viewer.CellText("Name", 3), "");  // headers match exactly
  EXPECT_EQ(viewer.CellText("name", 5), "");
  EXPECT_EQ(host_.modalCaptions, std::vector<std::string>{"staff"});

  client_->SetRowCount(1);
  CServiceDataDlg one("MSDASQL.1", "hr", "main", "staff");
  host_.modalSteps.push_back([](IModalDialog& dialog) {
    EXPECT_EQ(Value(dialog, CServiceDataDlg::kDataCaption), "Data (First 1 row)");
    EXPECT_EQ(RecordingHost::FieldOf(dialog, CServiceDataDlg::kList).rows.size(), 1u);
    dialog.Cancel();
  });
  EXPECT_EQ(one.DoModal(), IDCANCEL);
  EXPECT_EQ(one.Records(), (std::vector<std::vector<std::string>>{{"1", "Ann", "h"}}));

  // A table the source does not have: no columns, no rows, nothing shown.
  CServiceDataDlg missing("MSDASQL.1", "sales", "main", "absent");
  EXPECT_EQ(missing.DoModal(), IDCANCEL);
  EXPECT_TRUE(missing.Columns().empty());
  EXPECT_TRUE(missing.Records().empty());
  EXPECT_TRUE(host_.messageBoxes.empty());
}

// ---- The editor -----------------------------------------------------------------

TEST_F(UnifyEditorTest, ANewRuleHasNothingToSaveUntilATargetIsEditedThenHoldsTheFiveSourceChildren) {
  const fs::path file = rules_ / "staff.xml";
  ASSERT_FALSE(fs::exists(file));
  // Opened and closed untouched: no question, no file.
  EXPECT_EQ(OpenEditor([&](IModalDialog& editor) {
              EXPECT_FALSE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kSave).enabled);
              EXPECT_FALSE(editor.Press(CUnifyRuleEditor::kSave));
              EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kNewDestination).enabled);
              EXPECT_TRUE(editor.Press(CServiceDataDlg::kClose));
            }),
            IDCANCEL);
  EXPECT_TRUE(host_.messageBoxes.empty());
  EXPECT_FALSE(fs::exists(file));

  // A target cleared is an edit: the empty pattern goes, nothing takes its place.
  host_.modalSteps.push_back([](IModalDialog& target) { EXPECT_TRUE(target.Press(CTargetFieldDialog::kClear)); });
  host_.messageBoxAnswers = {IDNO, IDYES};
  EXPECT_EQ(OpenEditor([&](IModalDialog& editor) {
              EXPECT_EQ(editor.Caption(), "staff");
              EXPECT_EQ(Value(editor, CServiceDataDlg::kDataCaption), "Data (First 5 rows)");
              EXPECT_EQ(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kDestination).options,
                        std::vector<std::string>{"Default"});
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kUnify), "Full Outer Join");
              EXPECT_EQ(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kUnify).options.size(), 10u);
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kProvider), "MSDASQL.1");
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kDsn), "sales");
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kTable), "staff");
              // The source is the table opened: its keys cannot change.
              for (std::string_view id : {CUnifyRuleEditor::kProvider, CUnifyRuleEditor::kDsn,
                                          CUnifyRuleEditor::kCatalog, CUnifyRuleEditor::kTable})
                EXPECT_FALSE(RecordingHost::FieldOf(editor, id).enabled) << id;
              EXPECT_FALSE(editor.SetValue(CUnifyRuleEditor::kProvider, "MSDASQL.1"));
              EXPECT_FALSE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kDelete).enabled);
              const PageField columns = RecordingHost::FieldOf(editor, CUnifyRuleEditor::kColumns);
              EXPECT_EQ(columns.columns, (std::vector<std::string>{"Original Name", "Original Type", "Target Name",
                                                                   "Target Type"}));
              ASSERT_EQ(columns.rows.size(), 3u);
              EXPECT_EQ(columns.rows[1][0], "name");
              EXPECT_FALSE(columns.rows[1][1].empty());  // the type the service reports
              ASSERT_NO_FATAL_FAILURE(MapRow(editor, "name"));
              EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kSave).enabled);
              // Nothing mapped on the source: the service would not apply
              // the rule, and No to the warning keeps it unsaved.
              EXPECT_TRUE(editor.Press(CUnifyRuleEditor::kSave));
              EXPECT_FALSE(fs::exists(file));
              EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kSave).enabled);
              EXPECT_FALSE(editor.Ended());
              EXPECT_TRUE(editor.Press(CUnifyRuleEditor::kSave));
              EXPECT_FALSE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kSave).enabled);
              EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kDelete).enabled);
              EXPECT_TRUE(editor.Press(CServiceDataDlg::kClose));
            }),
            IDCANCEL);
  EXPECT_EQ(ReadAll(file),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><unifyrule><Provider>MSDASQL.1</Provider><Dsn>sales</Dsn>"
            "<Catalog>main</Catalog><unify>Full Outer Join</unify><table name=\"staff\"/></unifyrule>");
  const std::string warning =
      "The unify rule of staff maps no column on its Default page, so the service will not apply it.  Save it "
      "anyway?";
  EXPECT_EQ(host_.MessageTexts(),
            (std::vector<std::string>{warning, warning,
                                      "Unifer staff saved as " + fs::path(file).lexically_normal().string() + "."}));
  EXPECT_EQ(host_.messageBoxes[0].style & 0xFF, MB_ICONEXCLAMATION | MB_YESNO);
}

TEST_F(UnifyEditorTest, ASavedRuleIsAppliedByTheServiceAfterReload) {
  // Without a rule the two tables are joined in full and nothing is called
  // "person"; the service has read its (empty) unifier folder now.
  const CallOutcome before = QueryBoth(true);
  ASSERT_TRUE(before.ok) << before.fault;
  EXPECT_EQ(ColumnTexts(before.decoded, "id").size(), 8u) << before.decoded;
  EXPECT_TRUE(ColumnTexts(before.decoded, "person").empty()) << before.decoded;

  std::string nameType;
  // The destination first, while New Destination is enabled; then one
  // column mapped on each side: onto hr.staff's own "name" on the
  // destination (it offers only its columns), as "person" on the source.
  QueueTarget("name", "DBTYPE_WSTR");
  QueueTarget("person", "DBTYPE_WSTR");
  EXPECT_EQ(OpenEditor([&](IModalDialog& editor) {
              nameType = RowOf(editor, CUnifyRuleEditor::kColumns, "name").at(1);
              ASSERT_TRUE(editor.Press(CUnifyRuleEditor::kNewDestination));
              EXPECT_EQ(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kDestination).options,
                        (std::vector<std::string>{"Default", "Destination 1"}));
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kDestination), "Destination 1");
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kUnify), "Left Inner Join");
              EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kProvider).enabled);
              // Provider, then DSN, then catalog, then table, each list filled
              // by the one before.
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kProvider, "MSDASQL.1"));
              const PageField dsns = RecordingHost::FieldOf(editor, CUnifyRuleEditor::kDsn);
              EXPECT_EQ(dsns.value, "");
              EXPECT_NE(std::find(dsns.options.begin(), dsns.options.end(), "hr"), dsns.options.end());
              EXPECT_NE(std::find(dsns.options.begin(), dsns.options.end(), "sales"), dsns.options.end());
              EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kCatalog).options.empty());
              EXPECT_FALSE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kCatalog).enabled);
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kDsn, "hr"));
              EXPECT_EQ(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kCatalog).options,
                        std::vector<std::string>{"main"});
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kCatalog, "main"));
              EXPECT_EQ(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kTable).options,
                        std::vector<std::string>{"staff"});
              EXPECT_FALSE(editor.SetValue(CUnifyRuleEditor::kTable, "other"));
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kTable, "staff"));
              EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kSave).enabled);
              EXPECT_FALSE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kNewDestination).enabled);
              ASSERT_NO_FATAL_FAILURE(MapRow(editor, "name"));
              EXPECT_EQ(RowOf(editor, CUnifyRuleEditor::kColumns, "name"),
                        (std::vector<std::string>{"name", nameType, "name", "DBTYPE_WSTR"}));
              // Back to the source: its own (empty) mapping, then one made.
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kDestination, "Default"));
              EXPECT_EQ(RowOf(editor, CUnifyRuleEditor::kColumns, "name").at(2), "");
              EXPECT_FALSE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kProvider).enabled);
              ASSERT_NO_FATAL_FAILURE(MapRow(editor, "name"));
              ASSERT_TRUE(editor.Press(CUnifyRuleEditor::kSave));
              ASSERT_TRUE(editor.Press(CServiceDataDlg::kClose));
            }),
            IDCANCEL);
  EXPECT_TRUE(host_.modalSteps.empty());
  const std::string pattern = "<pattern><lid type=\"DBTYPE_WSTR\">person</lid><rid type=\"" + nameType +
                              "\">name</rid></pattern>";
  const std::string onto = "<pattern><lid type=\"DBTYPE_WSTR\">name</lid><rid type=\"" + nameType +
                           "\">name</rid></pattern>";
  EXPECT_EQ(ReadAll(rules_ / "staff.xml"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><unifyrule><Provider>MSDASQL.1</Provider><Dsn>sales</Dsn>"
            "<Catalog>main</Catalog><unify>Full Outer Join</unify><table name=\"staff\">" +
                pattern +
                "</table><destination><Provider>MSDASQL.1</Provider><Dsn>hr</Dsn><Catalog>main</Catalog>"
                "<unify>Left Inner Join</unify><table name=\"staff\">" +
                onto + "</table></destination></unifyrule>");

  // The service sees the new file only once it reloads its unify tables.
  const CallOutcome stale = QueryBoth(true);
  ASSERT_TRUE(stale.ok) << stale.fault;
  EXPECT_EQ(ColumnTexts(stale.decoded, "id"), ColumnTexts(before.decoded, "id")) << stale.decoded;
  EXPECT_TRUE(ColumnTexts(stale.decoded, "person").empty()) << stale.decoded;

  ASSERT_TRUE(Call(*client_, "ReLoadUnifyTable").ok);
  const CallOutcome unified = QueryBoth(true);
  ASSERT_TRUE(unified.ok) << unified.fault;
  // The destination's left inner join keeps the ids both sides have, the
  // source's "name" under its target name there (its own as orginalname),
  // not the source page's "person".
  EXPECT_EQ(ColumnTexts(unified.decoded, "id"), std::vector<std::string>{"1"}) << unified.decoded;
  EXPECT_NE(unified.decoded.find("orginalname=\"name\""), std::string::npos) << unified.decoded;
  EXPECT_TRUE(ColumnTexts(unified.decoded, "person").empty()) << unified.decoded;
  const CallOutcome apart = QueryBoth(false);
  ASSERT_TRUE(apart.ok) << apart.fault;
  EXPECT_TRUE(ColumnTexts(apart.decoded, "person").empty()) << apart.decoded;
  EXPECT_EQ(ColumnTexts(apart.decoded, "name").size(), 9u) << apart.decoded;

  // Opened again, the editor shows both pages' mappings and has nothing to save.
  host_.messageBoxes.clear();
  EXPECT_EQ(OpenEditor([&](IModalDialog& editor) {
              EXPECT_EQ(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kDestination).options,
                        (std::vector<std::string>{"Default", "Destination 1"}));
              EXPECT_FALSE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kSave).enabled);
              EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kDelete).enabled);
              EXPECT_EQ(RowOf(editor, CUnifyRuleEditor::kColumns, "name"),
                        (std::vector<std::string>{"name", nameType, "person", "DBTYPE_WSTR"}));
              EXPECT_EQ(RowOf(editor, CUnifyRuleEditor::kColumns, "id").at(2), "");
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kDestination, "Destination 1"));
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kProvider), "MSDASQL.1");
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kDsn), "hr");
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kCatalog), "main");
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kTable), "staff");
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kUnify), "Left Inner Join");
              EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kTable).enabled);
              EXPECT_EQ(RowOf(editor, CUnifyRuleEditor::kColumns, "name").at(2), "name");
              EXPECT_TRUE(editor.Press(CServiceDataDlg::kClose));
            }),
            IDCANCEL);
  EXPECT_TRUE(host_.messageBoxes.empty());  // nothing changed: no question

  // The destination's join kind alone is a change: Save is offered, and
  // Close asks and writes it.
  host_.messageBoxAnswers = {IDYES};
  EXPECT_EQ(OpenEditor([&](IModalDialog& editor) {
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kDestination, "Destination 1"));
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kUnify, "Left Inner Join"));
              EXPECT_FALSE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kSave).enabled) << "the same kind again";
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kUnify, "Left Outer Join"));
              EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kSave).enabled);
              EXPECT_TRUE(editor.Press(CServiceDataDlg::kClose));
            }),
            IDCANCEL);
  EXPECT_EQ(host_.MessageTexts().front(), "Save Unify Rule Configuration?");
  EXPECT_NE(ReadAll(rules_ / "staff.xml").find("<Dsn>hr</Dsn><Catalog>main</Catalog><unify>Left Outer Join</unify>"),
            std::string::npos);
  host_.messageBoxes.clear();

  // A destination can be saved only once all four of its keys are chosen.
  host_.messageBoxAnswers = {IDNO};
  EXPECT_EQ(OpenEditor([&](IModalDialog& editor) {
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kDestination, "Destination 1"));
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kProvider, "MSDASQL.1"));
              EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kTable).options.empty());
              EXPECT_FALSE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kTable).enabled);
              EXPECT_FALSE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kSave).enabled);
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kDsn, "sales"));
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kCatalog, "main"));
              EXPECT_FALSE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kSave).enabled);
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kTable, "staff"));
              EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kSave).enabled);
              EXPECT_TRUE(editor.Press(CServiceDataDlg::kClose));
            }),
            IDCANCEL);
  EXPECT_EQ(host_.MessageTexts(), std::vector<std::string>{"Save Unify Rule Configuration?"});
  EXPECT_NE(ReadAll(rules_ / "staff.xml").find("<Dsn>hr</Dsn>"), std::string::npos);  // No: left as it was
}

static bool Lists(const PageField& field, std::string_view entry) {
  return std::find(field.options.begin(), field.options.end(), entry) != field.options.end();
}

// A new destination's lists are the service's, with the source's values
// chosen; its page lists the source's columns and offers its own table's
// columns as their target names.
TEST_F(UnifyEditorTest, ADestinationPageMapsTheSourcesColumnsOntoItsTablesColumns) {
  std::vector<std::string> offered;
  host_.modalSteps.push_back([&](IModalDialog& target) {
    offered = RecordingHost::FieldOf(target, CTargetFieldDialog::kName).options;
    // The source's column "name" is none of the target's: nothing is offered
    // in its place, and OK on it is refused with the dialog left open.
    EXPECT_EQ(Value(target, CTargetFieldDialog::kName), "");
    EXPECT_TRUE(target.SetValue(CTargetFieldDialog::kName, "name"));
    EXPECT_TRUE(target.Press(CTargetFieldDialog::kOk));
    EXPECT_FALSE(target.Ended());
    EXPECT_EQ(host_.MessageTexts(),
              std::vector<std::string>{
                  "The target table has no column named name: type or pick one of its columns."});
    host_.messageBoxes.clear();
    // A name the target has, in another case, is taken as the table spells it.
    EXPECT_TRUE(target.SetValue(CTargetFieldDialog::kName, "FullName"));
    EXPECT_TRUE(target.Press(CTargetFieldDialog::kOk));
    EXPECT_TRUE(target.Ended());
  });
  std::string nameType;
  ASSERT_EQ(OpenEditor([&](IModalDialog& editor) {
              nameType = RowOf(editor, CUnifyRuleEditor::kColumns, "name").at(1);
              ASSERT_TRUE(editor.Press(CUnifyRuleEditor::kNewDestination));
              const PageField dsns = RecordingHost::FieldOf(editor, CUnifyRuleEditor::kDsn);
              EXPECT_EQ(dsns.value, "sales");
              EXPECT_TRUE(Lists(dsns, "hr") && Lists(dsns, "people")) << ::testing::PrintToString(dsns.options);
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kCatalog), "main");
              const PageField tables = RecordingHost::FieldOf(editor, CUnifyRuleEditor::kTable);
              EXPECT_EQ(tables.options, std::vector<std::string>{"staff"});
              EXPECT_EQ(tables.value, "");
              EXPECT_TRUE(tables.enabled);
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kDsn, "people"));
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kCatalog, "main"));
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kTable, "members"));
              // One row per column of the source, whatever the destination's table.
              std::vector<std::string> names;
              for (const auto& row : RecordingHost::FieldOf(editor, CUnifyRuleEditor::kColumns).rows)
                names.push_back(row.at(0));
              EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "dept"}));
              ASSERT_NO_FATAL_FAILURE(MapRow(editor, "name"));
              EXPECT_EQ(RowOf(editor, CUnifyRuleEditor::kColumns, "name"),
                        (std::vector<std::string>{"name", nameType, "fullname", nameType}));
              // The source page has its own (empty) mapping and offers nothing.
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kDestination, "Default"));
              EXPECT_EQ(RowOf(editor, CUnifyRuleEditor::kColumns, "name").at(2), "");
              host_.messageBoxAnswers = {IDYES};  // no source mapping: saved anyway
              ASSERT_TRUE(editor.Press(CUnifyRuleEditor::kSave));
              ASSERT_TRUE(editor.Press(CServiceDataDlg::kClose));
            }),
            IDCANCEL);
  EXPECT_EQ(offered, (std::vector<std::string>{"fullname", "division"}));
  // lid: the destination's name; rid: the source's column and its type.
  const std::string saved = ReadAll(rules_ / "staff.xml");
  EXPECT_NE(saved.find("<destination><Provider>MSDASQL.1</Provider><Dsn>people</Dsn><Catalog>main</Catalog>"
                       "<unify>Left Inner Join</unify><table name=\"members\"><pattern><lid type=\"" +
                       nameType + "\">fullname</lid><rid type=\"" + nameType +
                       "\">name</rid></pattern></table></destination></unifyrule>"),
            std::string::npos)
      << saved;

  // Opened again: the destination's lists filled and its mapping on the
  // source's row; the source's page offers no names.
  host_.modalSteps.push_back([&](IModalDialog& target) {
    offered = RecordingHost::FieldOf(target, CTargetFieldDialog::kName).options;
    target.Cancel();
  });
  ASSERT_EQ(OpenEditor([&](IModalDialog& editor) {
              ASSERT_NO_FATAL_FAILURE(MapRow(editor, "dept"));
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kDestination, "Destination 1"));
              const PageField dsns = RecordingHost::FieldOf(editor, CUnifyRuleEditor::kDsn);
              EXPECT_EQ(dsns.value, "people");
              EXPECT_TRUE(Lists(dsns, "sales")) << ::testing::PrintToString(dsns.options);
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kTable), "members");
              EXPECT_EQ(RowOf(editor, CUnifyRuleEditor::kColumns, "name").at(2), "fullname");
              EXPECT_TRUE(RowOf(editor, CUnifyRuleEditor::kColumns, "fullname").empty());
              EXPECT_FALSE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kSave).enabled);
              EXPECT_TRUE(editor.Press(CServiceDataDlg::kClose));
            }),
            IDCANCEL);
  EXPECT_TRUE(offered.empty());
}

TEST_F(UnifyEditorTest, AClearedTargetIsLeftOutAndCloseAsksBeforeChangesAreLost) {
  const fs::path file = rules_ / "staff.xml";
  QueueTarget("who", "DBTYPE_STR");
  ASSERT_EQ(OpenEditor([&](IModalDialog& editor) {
              ASSERT_NO_FATAL_FAILURE(MapRow(editor, "name"));
              ASSERT_TRUE(editor.Press(CUnifyRuleEditor::kSave));
              ASSERT_TRUE(editor.Press(CServiceDataDlg::kClose));
            }),
            IDCANCEL);
  const std::string saved = ReadAll(file);
  EXPECT_NE(saved.find("<lid type=\"DBTYPE_STR\">who</lid>"), std::string::npos) << saved;

  // A change, and No to the question: the dialog ends and the file stays.
  host_.modalSteps.push_back([](IModalDialog& target) { EXPECT_TRUE(target.Press(CTargetFieldDialog::kClear)); });
  host_.messageBoxAnswers = {IDNO};
  host_.messageBoxes.clear();
  // Cancel keeps the editor open with its change; then No closes it.
  host_.messageBoxAnswers.push_front(IDCANCEL);
  ASSERT_EQ(OpenEditor([&](IModalDialog& editor) {
              ASSERT_NO_FATAL_FAILURE(MapRow(editor, "name"));
              EXPECT_EQ(RowOf(editor, CUnifyRuleEditor::kColumns, "name").at(2), "");
              EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kSave).enabled);
              ASSERT_TRUE(editor.Press(CServiceDataDlg::kClose));
              EXPECT_FALSE(editor.Ended());
              EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kSave).enabled);
              ASSERT_TRUE(editor.Press(CServiceDataDlg::kClose));
              EXPECT_TRUE(editor.Ended());
            }),
            IDCANCEL);
  EXPECT_EQ(host_.MessageTexts(),
            (std::vector<std::string>{"Save Unify Rule Configuration?", "Save Unify Rule Configuration?"}));
  EXPECT_EQ(host_.messageBoxes.front().style & 0xF, MB_YESNOCANCEL);
  EXPECT_EQ(ReadAll(file), saved);

  // The same with Yes: the cleared column is gone from the file.
  host_.modalSteps.push_back([](IModalDialog& target) { EXPECT_TRUE(target.Press(CTargetFieldDialog::kClear)); });
  host_.messageBoxAnswers = {IDYES};
  ASSERT_EQ(OpenEditor([&](IModalDialog& editor) {
              ASSERT_NO_FATAL_FAILURE(MapRow(editor, "name"));
              editor.Cancel();  // Escape closes as Close does
            }),
            IDCANCEL);
  EXPECT_EQ(ReadAll(file),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><unifyrule><Provider>MSDASQL.1</Provider><Dsn>sales</Dsn>"
            "<Catalog>main</Catalog><unify>Full Outer Join</unify><table name=\"staff\"/></unifyrule>");
}

TEST_F(UnifyEditorTest, PagesComeByPositionAndOnlyListedColumnsAreWrittenBack) {
  const fs::path file = rules_ / "staff.xml";
  std::ofstream(file)
      << "<?xml version=\"1.0\"?><unifyrule><Provider>MSDASQL.1</Provider><Dsn>sales</Dsn><Catalog>main</Catalog>"
         "<unify>Full Outer Join</unify><table name=\"staff\"><pattern><lid type=\"DBTYPE_I4\">key</lid>"
         "<rid type=\"DBTYPE_I4\">id</rid></pattern></table>"
         "<destination><Provider>MSDASQL.1</Provider><Dsn>one</Dsn><Schema>s1</Schema><unify>Cross Join</unify>"
         "<table name=\"t1\"/></destination>"
         "<destination><Provider>MSDASQL.1</Provider><Dsn>hr</Dsn><Catalog>main</Catalog>"
         "<unify>min inner join</unify><table name=\"staff\"><pattern><lid type=\"DBTYPE_STR\">who</lid>"
         "<rid type=\"DBTYPE_STR\">Name</rid></pattern><pattern><lid type=\"DBTYPE_STR\">gone</lid>"
         "<rid type=\"DBTYPE_STR\">retired</rid></pattern><pattern/></table></destination></unifyrule>";
  QueueTarget("name", "DBTYPE_WSTR");  // a column hr.staff has
  ASSERT_EQ(OpenEditor([&](IModalDialog& editor) {
              EXPECT_EQ(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kDestination).options,
                        (std::vector<std::string>{"Default", "Destination 1", "Destination 2"}));
              EXPECT_EQ(RowOf(editor, CUnifyRuleEditor::kColumns, "id").at(2), "key");
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kDestination, "Destination 2"));
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kDsn), "hr");
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kUnify), "Min Inner Join");
              // "Name" is no column of the source ("name" is): nothing shown.
              for (const std::string column : {"id", "name", "dept"})
                EXPECT_EQ(RowOf(editor, CUnifyRuleEditor::kColumns, column).at(2), "") << column;
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kDestination, "Destination 1"));
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kDsn), "one");
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kCatalog), "s1");
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kTable), "t1");
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kUnify), "Cross Join");
              ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kDestination, "Destination 2"));
              ASSERT_NO_FATAL_FAILURE(MapRow(editor, "dept"));
              ASSERT_TRUE(editor.Press(CUnifyRuleEditor::kSave));
              ASSERT_TRUE(editor.Press(CServiceDataDlg::kClose));
            }),
            IDCANCEL);
  const std::string saved = ReadAll(file);
  // The first destination as it was (a source the service does not list
  // keeps the schema name, as a destination names it), the second with its
  // listed mapping alone.
  EXPECT_NE(saved.find("<destination><Provider>MSDASQL.1</Provider><Dsn>one</Dsn><schema>s1</schema>"
                       "<unify>Cross Join</unify><table name=\"t1\"/></destination>"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("<destination><Provider>MSDASQL.1</Provider><Dsn>hr</Dsn><Catalog>main</Catalog>"
                       "<unify>Min Inner Join</unify><table name=\"staff\"><pattern><lid type=\"DBTYPE_WSTR\">"
                       "name</lid><rid type=\"DBTYPE_STR\">dept</rid></pattern></table></destination></unifyrule>"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("<rid type=\"DBTYPE_I4\">id</rid>"), std::string::npos) << saved;
}

TEST_F(UnifyEditorTest, AFailedSaveKeepsTheEditorOpen) {
  // A folder where the file should be: nothing can be written there.
  fs::create_directories(rules_ / "staff.xml");
  QueueTarget("who", "DBTYPE_STR");
  // The folder is reported as no rule; the save fails; Yes to the question
  // fails again and keeps the editor open; No ends it.
  host_.messageBoxAnswers = {IDOK, IDOK, IDYES, IDOK, IDNO};
  EXPECT_EQ(OpenEditor([&](IModalDialog& editor) {
              ASSERT_NO_FATAL_FAILURE(MapRow(editor, "name"));
              ASSERT_TRUE(editor.Press(CUnifyRuleEditor::kSave));
              EXPECT_FALSE(editor.Ended());
              EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kSave).enabled);
              ASSERT_TRUE(editor.Press(CServiceDataDlg::kClose));
              EXPECT_FALSE(editor.Ended());  // Yes, but the save failed
            }),
            IDCANCEL);  // then No
  const std::vector<std::string> texts = host_.MessageTexts();
  const std::string failure = "Unable to save " + (rules_ / "staff.xml").lexically_normal().string() + ".";
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_NE(texts[0].find("is no unify rule this editor can read"), std::string::npos) << texts[0];
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end()),
            (std::vector<std::string>{failure, "Save Unify Rule Configuration?", failure,
                                      "Save Unify Rule Configuration?"}));
  EXPECT_TRUE(fs::is_directory(rules_ / "staff.xml"));
}

TEST_F(UnifyEditorTest, DeleteAsksAndRemovesTheFile) {
  const fs::path file = rules_ / "staff.xml";
  std::ofstream(file) << "<?xml version=\"1.0\"?><unifyrule><Provider>MSDASQL.1</Provider><Dsn>sales</Dsn>"
                         "<Catalog>main</Catalog><unify>Equiv Join</unify><table name=\"staff\"/></unifyrule>";
  host_.messageBoxAnswers = {IDNO, IDYES};
  ASSERT_EQ(OpenEditor([&](IModalDialog& editor) {
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kUnify), "Equiv Join");
              ASSERT_TRUE(editor.Press(CUnifyRuleEditor::kDelete));
              EXPECT_FALSE(editor.Ended());
              EXPECT_TRUE(fs::exists(file));
              ASSERT_TRUE(editor.Press(CUnifyRuleEditor::kDelete));
              EXPECT_TRUE(editor.Ended());
            }),
            IDCANCEL);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(host_.MessageTexts(), (std::vector<std::string>{"Delete Unify Rule Configuration?",
                                                            "Delete Unify Rule Configuration?",
                                                            "Unify Rule Configuration Deleted."}));
}

TEST_F(UnifyEditorTest, AFileInAnotherLayoutIsReportedAndNotEditedInPlace) {
  const fs::path file = rules_ / "staff.xml";
  const std::string foreign = "<unifyrule><Dsn>sales</Dsn><table name=\"staff\"/></unifyrule>";
  std::ofstream(file) << foreign;
  QueueTarget("who", "DBTYPE_STR");
  ASSERT_EQ(OpenEditor([&](IModalDialog& editor) {
              EXPECT_EQ(Value(editor, CUnifyRuleEditor::kUnify), "Full Outer Join");
              EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kDelete).enabled);
              EXPECT_FALSE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kSave).enabled);
              editor.Cancel();  // untouched: nothing asked, the file stays
            }),
            IDCANCEL);
  ASSERT_EQ(host_.messageBoxes.size(), 1u);
  EXPECT_NE(host_.messageBoxes[0].text.find("no unify rule this editor can read"), std::string::npos);
  EXPECT_EQ(ReadAll(file), foreign);
  // Only a rule mapped and saved replaces it.
  ASSERT_EQ(OpenEditor([&](IModalDialog& editor) {
              ASSERT_NO_FATAL_FAILURE(MapRow(editor, "name"));
              ASSERT_TRUE(editor.Press(CUnifyRuleEditor::kSave));
              ASSERT_TRUE(editor.Press(CServiceDataDlg::kClose));
            }),
            IDCANCEL);
  EXPECT_NE(ReadAll(file).find("<unify>Full Outer Join</unify><table name=\"staff\"><pattern>"), std::string::npos);
}

TEST_F(UnifyEditorTest, TheCatalogElementIsNamedAsTheServiceComparesIt) {
  // Sources the service describes take the name of their listing ("main" is
  // an initial catalog); others are named by their provider, whatever the
  // file called them, once their page is stored again. A destination says
  // "schema", on a page not shown too.
  const fs::path file = rules_ / "staff.xml";
  const auto destination = [](const char* provider, const char* element) {
    return std::string("<destination><Provider>") + provider + "</Provider><Dsn>nowhere</Dsn><" + element + ">cat</" +
           element + "><unify>Cross Join</unify><table name=\"t\"/></destination>";
  };
  std::ofstream(file) << "<unifyrule><Provider>MSDASQL.1</Provider><Dsn>sales</Dsn><Schema>main</Schema>"
                         "<unify>Full Outer Join</unify><table name=\"staff\"/>" +
                             destination("SQLOLEDB.1", "Schema") + destination("OraOLEDB.Oracle.1", "Catalog") +
                             destination("OraOLEDB.Oracle.1", "Schema") + "</unifyrule>";
  QueueTarget("who", "DBTYPE_STR");
  ASSERT_EQ(OpenEditor([&](IModalDialog& editor) {
              ASSERT_NO_FATAL_FAILURE(MapRow(editor, "name"));
              for (const char* page : {"Destination 1", "Destination 2", "Default"})
                ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kDestination, page)) << page;
              ASSERT_TRUE(editor.Press(CUnifyRuleEditor::kSave));
              ASSERT_TRUE(editor.Press(CServiceDataDlg::kClose));
            }),
            IDCANCEL);
  const std::string saved = ReadAll(file);
  EXPECT_NE(saved.find("<Dsn>sales</Dsn><Catalog>main</Catalog>"), std::string::npos) << saved;
  EXPECT_NE(saved.find(destination("SQLOLEDB.1", "Catalog")), std::string::npos) << saved;
  EXPECT_NE(saved.find(destination("OraOLEDB.Oracle.1", "schema") + destination("OraOLEDB.Oracle.1", "schema")),
            std::string::npos)
      << saved;
  EXPECT_EQ(saved.find("<Schema>"), std::string::npos) << saved;
}

// A source the service cannot read (its file moved, its connection removed):
// the reason is shown, and nothing is offered for saving, which would drop
// every mapping of the rule.
TEST_F(UnifyEditorTest, AnUnreadableSourceIsReportedAndItsRuleNotOfferedForSaving) {
  const fs::path file = rules_ / "staff.xml";
  const std::string rule =
      "<?xml version=\"1.0\"?><unifyrule><Provider>MSDASQL.1</Provider><Dsn>moved</Dsn><Catalog>main</Catalog>"
      "<unify>Full Outer Join</unify><table name=\"staff\"><pattern><lid type=\"DBTYPE_STR\">who</lid>"
      "<rid type=\"DBTYPE_STR\">name</rid></pattern></table></unifyrule>";
  std::ofstream(file) << rule;
  // A connection whose database file has gone since it was made.
  const std::string moved = MakeSqlite("moved", "CREATE TABLE staff (id INTEGER, name TEXT);");
  {
    std::ofstream(instance_->Home() / "config" / "moved.xml") << testing::SqliteConnectionFile("moved", moved);
  }
  ASSERT_TRUE(Call(*client_, "ReLoadConfig").ok);
  fs::rename(moved, moved + ".elsewhere");

  for (const std::string dsn : {"moved", "removed"}) {
    host_.messageBoxes.clear();
    host_.modalSteps.push_back([&](IModalDialog& editor) {
      EXPECT_TRUE(RecordingHost::FieldOf(editor, CServiceDataDlg::kList).columns.empty());
      EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kColumns).rows.empty());
      for (std::string_view id : {CUnifyRuleEditor::kSave, CUnifyRuleEditor::kNewDestination})
        EXPECT_FALSE(RecordingHost::FieldOf(editor, id).enabled) << id;
      EXPECT_FALSE(editor.Press(CUnifyRuleEditor::kSave));
      EXPECT_FALSE(editor.Press(CUnifyRuleEditor::kNewDestination));
      // The rule can still be looked at and deleted.
      EXPECT_TRUE(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kDelete).enabled);
      EXPECT_TRUE(editor.Press(CServiceDataDlg::kClose));
    });
    EXPECT_EQ(RunUnifyRuleEditor("MSDASQL.1", dsn, "main", "staff"), IDCANCEL) << dsn;
    ASSERT_EQ(host_.messageBoxes.size(), 1u) << dsn;  // the reason; closing asks nothing
    EXPECT_EQ(host_.messageBoxes[0].style & 0xF0, MB_ICONHAND) << dsn;
    const std::string& text = host_.messageBoxes[0].text;
    EXPECT_TRUE(text.starts_with("The columns of staff cannot be read: ")) << text;
    EXPECT_NE(text.find("cannot be edited"), std::string::npos) << text;
    EXPECT_EQ(ReadAll(file), rule) << dsn;
  }
}

TEST_F(UnifyEditorTest, TableNamesThatLeaveTheFolderAreRefused) {
  for (const std::string table : {"../staff", "a/b", "a\\b", ".", "..", "x..y", ""}) {
    host_.messageBoxes.clear();
    EXPECT_EQ(RunUnifyRuleEditor("MSDASQL.1", "sales", "main", table), IDCANCEL) << table;
    EXPECT_TRUE(host_.modalCaptions.empty()) << table;
    ASSERT_EQ(host_.messageBoxes.size(), 1u) << table;
    EXPECT_EQ(host_.messageBoxes[0].style & 0xF0, MB_ICONHAND) << table;
  }
  // The editor made directly refuses the same way, before anything is shown.
  host_.messageBoxes.clear();
  CUnifyRuleEditor direct("MSDASQL.1", "sales", "main", "../staff");
  EXPECT_EQ(direct.FilePath(), "");
  EXPECT_EQ(direct.DoModal(), IDCANCEL);
  EXPECT_EQ(host_.MessageTexts(),
            std::vector<std::string>{"The table name \"../staff\" cannot name a unify rule file."});
  EXPECT_FALSE(fs::exists(instance_->Home() / "staff.xml"));
  EXPECT_EQ(std::distance(fs::directory_iterator(rules_), fs::directory_iterator()), 1);  // other.xml alone
  EXPECT_TRUE(CUnifyRuleEditor::IsFileSafeTableName("staff.2024 (old)"));
  EXPECT_EQ(CUnifyRuleEditor::RuleFilePath("/srv/home", "t"), "/srv/home/unifier/t.xml");
  EXPECT_EQ(CUnifyRuleEditor::RuleFilePath("C:\\home\\", "t"), "C:/home/unifier/t.xml");
  EXPECT_EQ(CUnifyRuleEditor::RuleFilePath("/srv/home", "../t"), "");
}

// ---- A PostgreSQL schema -------------------------------------------------------

// A PostgreSQL connection saved with a schema that is not on the login's
// search path, beside the SQLite source: the editor reads a table of the
// schema, offers its columns to a destination and writes the schema it was
// given, and the service joins by that destination.
void MapEditorRow(IModalDialog& editor, std::string_view column) {
  ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kColumns, RowIndexOf(editor, CUnifyRuleEditor::kColumns, column)));
  ASSERT_TRUE(editor.Press(CUnifyRuleEditor::kColumns));
}

class SchemaUnifyTest : public testing::SnapinServerTest {
 protected:
  void SetUp() override {
    pg_ = admin::testing::Env("QUOR_TEST_PG");
    if (pg_.empty()) {
      if (admin::testing::Env("CI").size()) FAIL() << "QUOR_TEST_PG is not set: the test command must start PostgreSQL";
      GTEST_SKIP() << "QUOR_TEST_PG not set";
    }
    schema_ = "sales_" + std::to_string(::getpid());
    dropSchema_ = true;
    ASSERT_EQ(Psql("SET client_min_messages TO warning; DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " +
                   schema_ + "; CREATE TABLE " + schema_ + ".regions (id INTEGER PRIMARY KEY, region TEXT); " +
                   "INSERT INTO " + schema_ + ".regions VALUES (1, 'North'), (3, 'South')"),
              "");
    shop_ = MakeSqlite("shop", "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);"
                               "INSERT INTO customers VALUES (1, 'Ann'), (2, 'Bo'), (3, 'Cy');");
    const auto item = [&](std::string_view key) { return oledb::testing::OdbcItem(pg_, key); };
    const auto pgFile = [&](std::string_view dsn, const std::string& schemaElement) {
      return "<OLEDBSetting><Provider>MSDASQL.1</Provider><DataSource>" + std::string(dsn) +
             "</DataSource><ExtendedProperties>" +
             CVeltService::EscapeXml("DRIVER=" + item("DRIVER") + ";Server=" + item("Server") + ";Port=" +
                                     item("Port") + ";Database=" + item("Database")) +
             "</ExtendedProperties><UserName>" + item("UID") + "</UserName><Password>" + item("PWD") +
             "</Password>" + schemaElement + "</OLEDBSetting>";
    };
    InstanceOptions options;
    options.homeFiles = {{"config/shop.xml", testing::SqliteConnectionFile("shop", shop_)},
                         {"config/areas.xml", pgFile("areas", "<Schema>" + schema_ + "</Schema>")},
                         // Saved without a schema: every schema's tables, named with it.
                         {"config/everywhere.xml", pgFile("everywhere", "")}};
    ASSERT_NO_FATAL_FAILURE(StartServer(options));
    if (IsSkipped()) return;
    Module::SetService(client_.get());
  }
  void TearDown() override {
    testing::SnapinServerTest::TearDown();
    if (dropSchema_) Psql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }
  std::string Psql(const std::string& sql) const {
    return oledb::testing::Capture(oledb::testing::PsqlCommand(pg_) + " -c \"" + sql + "\" 2>&1");
  }

  // Gives shop's customers a destination on `dsn`'s regions (the schema
  // picked, then the table), cust_id mapped onto id, saved; checks the
  // target names offered and the destination as saved. `schemas`: the
  // schemas the connection must offer, when known exactly.
  void SaveRegionsDestination(const std::string& dsn, const std::vector<std::string>* schemas) {
    std::vector<std::string> offered;
    host_.modalSteps.push_back([&](IModalDialog& target) {
      offered = RecordingHost::FieldOf(target, CTargetFieldDialog::kName).options;
      EXPECT_TRUE(target.SetValue(CTargetFieldDialog::kName, "id"));
      EXPECT_TRUE(target.Press(CTargetFieldDialog::kOk));
    });
    host_.modalSteps.push_back([&](IModalDialog& target) {
      EXPECT_TRUE(target.Press(CTargetFieldDialog::kOk));  // the source keeps its name
    });
    host_.modalSteps.push_front([&](IModalDialog& editor) {
      ASSERT_TRUE(editor.Press(CUnifyRuleEditor::kNewDestination));
      ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kDsn, dsn));
      if (schemas) {
        EXPECT_EQ(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kCatalog).options, *schemas);
      }
      ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kCatalog, schema_))
          << ::testing::PrintToString(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kCatalog).options);
      EXPECT_EQ(RecordingHost::FieldOf(editor, CUnifyRuleEditor::kTable).options, std::vector<std::string>{"regions"});
      ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kTable, "regions"));
      ASSERT_NO_FATAL_FAILURE(MapEditorRow(editor, "id"));
      ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kDestination, "Default"));
      ASSERT_NO_FATAL_FAILURE(MapEditorRow(editor, "id"));
      ASSERT_TRUE(editor.Press(CUnifyRuleEditor::kSave));
      ASSERT_TRUE(editor.Press(CServiceDataDlg::kClose));
    });
    EXPECT_EQ(RunUnifyRuleEditor("MSDASQL.1", "shop", "main", "customers"), IDCANCEL);
    EXPECT_TRUE(host_.modalSteps.empty());
    host_.modalSteps.clear();  // none may outlive what it refers to
    EXPECT_EQ(offered, (std::vector<std::string>{"id", "region"}));
    const std::string saved = ReadAll(instance_->Home() / "unifier" / "customers.xml");
    EXPECT_NE(saved.find("<destination><Provider>MSDASQL.1</Provider><Dsn>" + dsn + "</Dsn><schema>" + schema_ +
                         "</schema><unify>Left Inner Join</unify><table name=\"regions\">"),
              std::string::npos)
        << saved;
  }

  // Reloaded, the Query of customers and `dsn`'s regions (named by `catalog`
  // and `table`) joins by the destination's kind: the customers with a region.
  void ExpectRegionsJoined(const std::string& dsn, const std::string& catalog, const std::string& table) {
    ASSERT_TRUE(Call(*client_, "ReLoadUnifyTable").ok);
    const CallOutcome joined = Call(
        *client_, "Query",
        {{"sqlstmt", "<query><get><content>record</content><target><provider>MSDASQL.1</provider><dsn>shop</dsn>"
                     "<catalog>main</catalog><table>customers</table></target><target><provider>MSDASQL.1</provider>"
                     "<dsn>" + dsn + "</dsn><catalog>" + catalog + "</catalog><table>" + table +
                         "</table></target></get></query>"}});
    ASSERT_TRUE(joined.ok) << joined.fault;
    EXPECT_NE(joined.decoded.find("unify=\"Left Inner Join\""), std::string::npos) << joined.decoded;
    EXPECT_EQ(ColumnTexts(joined.decoded, "region"), (std::vector<std::string>{"North", "South"})) << joined.decoded;
  }

  std::string pg_, schema_, shop_;
  bool dropSchema_ = false;
};

TEST_F(SchemaUnifyTest, ADestinationInASchemaOffersItsColumnsAndIsSavedWithItsSchema) {
  // A table of the schema opens with its columns.
  std::vector<std::string> regionColumns;
  host_.modalSteps.push_back([&](IModalDialog& editor) {
    for (const auto& row : RecordingHost::FieldOf(editor, CUnifyRuleEditor::kColumns).rows)
      regionColumns.push_back(row.at(0));
    EXPECT_TRUE(editor.Press(CServiceDataDlg::kClose));
  });
  EXPECT_EQ(RunUnifyRuleEditor("MSDASQL.1", "areas", schema_, "regions"), IDCANCEL);
  EXPECT_TRUE(host_.messageBoxes.empty()) << ::testing::PrintToString(host_.MessageTexts());
  EXPECT_EQ(regionColumns, (std::vector<std::string>{"id", "region"}));

  // A destination on it: the schema and its table listed, the table's
  // columns offered for the target name.
  const std::vector<std::string> schemas{schema_};
  ASSERT_NO_FATAL_FAILURE(SaveRegionsDestination("areas", &schemas));
  ExpectRegionsJoined("areas", schema_, "regions");
}

// On a connection saved without a schema the table is listed as
// "schema.regions": a destination picks the schema, then the table, and is
// saved as the connection with that schema saves it; the service finds it
// by the schema the Query names the table in.
TEST_F(SchemaUnifyTest, ADestinationOnAConnectionWithoutASchemaIsSavedWithItsSchemaAndJoins) {
  ASSERT_NO_FATAL_FAILURE(SaveRegionsDestination("everywhere", nullptr));
  // The Query names the table with its schema.
  ExpectRegionsJoined("everywhere", "", schema_ + ".regions");
}

// The table opened itself on that connection: its rule is saved with the
// schema and the table's own name, and found by them when the Query names
// the table with its schema first.
TEST_F(SchemaUnifyTest, ATableOfAConnectionWithoutASchemaIsSavedWithItsSchemaAndJoins) {
  host_.modalSteps.push_back([&](IModalDialog& target) {
    EXPECT_TRUE(target.SetValue(CTargetFieldDialog::kName, "id"));
    EXPECT_TRUE(target.Press(CTargetFieldDialog::kOk));
  });
  host_.modalSteps.push_back([&](IModalDialog& target) { EXPECT_TRUE(target.Press(CTargetFieldDialog::kOk)); });
  host_.modalSteps.push_front([&](IModalDialog& editor) {
    ASSERT_TRUE(editor.Press(CUnifyRuleEditor::kNewDestination));
    ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kDsn, "shop"));
    ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kCatalog, "main"));
    ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kTable, "customers"));
    ASSERT_NO_FATAL_FAILURE(MapEditorRow(editor, "id"));
    ASSERT_TRUE(editor.SetValue(CUnifyRuleEditor::kDestination, "Default"));
    ASSERT_NO_FATAL_FAILURE(MapEditorRow(editor, "id"));
    ASSERT_TRUE(editor.Press(CUnifyRuleEditor::kSave));
    ASSERT_TRUE(editor.Press(CServiceDataDlg::kClose));
  });
  const std::string listed = schema_ + ".regions";
  EXPECT_EQ(RunUnifyRuleEditor("MSDASQL.1", "everywhere", "", listed), IDCANCEL);
  EXPECT_TRUE(host_.modalSteps.empty());
  const std::string saved = ReadAll(instance_->Home() / "unifier" / (listed + ".xml"));
  EXPECT_NE(saved.find("<Provider>MSDASQL.1</Provider><Dsn>everywhere</Dsn><Schema>" + schema_ +
                       "</Schema><unify>Full Outer Join</unify><table name=\"regions\">"),
            std::string::npos)
      << saved;

  // The destination's kind: the regions that have a customer, not Bo.
  ASSERT_TRUE(Call(*client_, "ReLoadUnifyTable").ok);
  const CallOutcome joined = Call(
      *client_, "Query",
      {{"sqlstmt", "<query><get><content>record</content><target><provider>MSDASQL.1</provider><dsn>everywhere"
                   "</dsn><catalog></catalog><table>" + listed + "</table></target><target><provider>MSDASQL.1"
                   "</provider><dsn>shop</dsn><catalog>main</catalog><table>customers</table></target></get>"
                   "</query>"}});
  ASSERT_TRUE(joined.ok) << joined.fault;
  EXPECT_NE(joined.decoded.find("unify=\"Left Inner Join\""), std::string::npos) << joined.decoded;
  EXPECT_EQ(ColumnTexts(joined.decoded, "name"), (std::vector<std::string>{"Ann", "Cy"})) << joined.decoded;
}

// ---- The target field dialog ------------------------------------------------------

class TargetFieldTest : public testing::HostedDialogTest {};

TEST_F(TargetFieldTest, TheTypeListIsSortedAndMatchesTheInitialType) {
  const std::vector<std::string>& names = CTargetFieldDialog::TypeNames();
  ASSERT_EQ(names.size(), 23u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "DBTYPE_BOOL");
  EXPECT_EQ(names.back(), "DBTYPE_WSTR");

  const auto shown = [](std::string_view type) {
    CTargetFieldDialog dialog("n", type);
    dialog.Open();
    const PageField field = RecordingHost::FieldOf(dialog, CTargetFieldDialog::kType);
    EXPECT_EQ(field.options, CTargetFieldDialog::TypeNames());
    return field.value;
  };
  EXPECT_EQ(shown("DBTYPE_WSTR"), "DBTYPE_WSTR");
  EXPECT_EQ(shown("dbtype_dbtime"), "DBTYPE_DBTIME");
  EXPECT_EQ(shown("DBTYPE_I"), "DBTYPE_I1");
  EXPECT_EQ(shown("DBTYPE_BOOL"), "DBTYPE_BOOL");  // found when the search comes back to the first
  EXPECT_EQ(shown("VARCHAR"), "DBTYPE_BOOL");
  EXPECT_EQ(shown(""), "DBTYPE_BOOL");
}

TEST_F(TargetFieldTest, OkNeedsANameRetryStaysAndCancelEnds) {
  CTargetFieldDialog dialog("", "DBTYPE_I4");
  host_.messageBoxAnswers = {IDRETRY, IDCANCEL};
  host_.modalSteps.push_back([](IModalDialog& d) {
    EXPECT_EQ(d.Caption(), "Target Field");
    EXPECT_TRUE(d.Press(CTargetFieldDialog::kOk));
    EXPECT_FALSE(d.Ended());  // Retry
    EXPECT_FALSE(d.SetValue(CTargetFieldDialog::kType, "DBTYPE_NONE"));
    EXPECT_TRUE(d.Press(CTargetFieldDialog::kOk));
    EXPECT_TRUE(d.Ended());  // Cancel
  });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  EXPECT_EQ(host_.MessageTexts(), (std::vector<std::string>{"Target Name is required.", "Target Name is required."}));
  EXPECT_EQ(host_.messageBoxes[0].style & 0xF, MB_RETRYCANCEL);
  EXPECT_EQ(dialog.TargetType(), "DBTYPE_I4");  // unchanged

  // A name is taken as typed, blanks and all, and cut at 260 characters.
  CTargetFieldDialog named("old", "DBTYPE_I4");
  host_.modalSteps.push_back([](IModalDialog& d) {
    EXPECT_EQ(Value(d, CTargetFieldDialog::kName), "old");
    EXPECT_TRUE(d.SetValue(CTargetFieldDialog::kName, " new name "));
    EXPECT_TRUE(d.SetValue(CTargetFieldDialog::kType, "DBTYPE_STR"));
    EXPECT_TRUE(d.Press(CTargetFieldDialog::kOk));
  });
  EXPECT_EQ(named.DoModal(), IDOK);
  EXPECT_EQ(named.TargetName(), " new name ");
  EXPECT_EQ(named.TargetType(), "DBTYPE_STR");
  CTargetFieldDialog longName(std::string(300, 'x'), "DBTYPE_STR");
  EXPECT_EQ(longName.TargetName().size(), CTargetFieldDialog::kMaxChars);

  // Clear: OK with neither name nor type; Cancel keeps the initial values.
  CTargetFieldDialog cleared("n", "DBTYPE_STR");
  host_.modalSteps.push_back([](IModalDialog& d) { EXPECT_TRUE(d.Press(CTargetFieldDialog::kClear)); });
  EXPECT_EQ(cleared.DoModal(), IDOK);
  EXPECT_EQ(cleared.TargetName(), "");
  EXPECT_EQ(cleared.TargetType(), "");
  CTargetFieldDialog cancelled("n", "DBTYPE_STR");
  host_.modalSteps.push_back([](IModalDialog& d) {
    EXPECT_TRUE(d.SetValue(CTargetFieldDialog::kName, "other"));
    EXPECT_TRUE(d.Press(CTargetFieldDialog::kCancel));
  });
  EXPECT_EQ(cancelled.DoModal(), IDCANCEL);
  EXPECT_EQ(cancelled.TargetName(), "n");
}

}  // namespace
}  // namespace quor::admin::snapin
