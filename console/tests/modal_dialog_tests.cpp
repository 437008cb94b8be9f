// A snap-in's modal dialog drawn by ModalDialogWindow, with a dialog of the
// test's own: the window keeps its size while a choice refills its grid, a
// grid with nothing to show has no made-up header, and a text field that
// offers names takes both what is typed and what is picked, and leaves
// Return to the dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>

#include <string>
#include <vector>

#include "console/ModalDialogWindow.h"

namespace quor::console::qt {
namespace {

// Two pages of rows chosen by "page"; "name" offers names; "none" is a grid
// without columns, as when a table could not be read.
class PagedDialog final : public IModalDialog {
 public:
  std::string Caption() const override { return "paged"; }
  void Open() override {}
  std::vector<PageField> Fields() const override {
    PageField page = MakeField("page", "Page:", FieldKind::Choice, page_);
    page.options = {"first", "second"};
    PageField grid = MakeField("rows", {}, FieldKind::Grid);
    grid.columns = {"Original Name", "Original Type", "Target Name", "Target Type"};
    for (int i = 0; i < (page_ == "first" ? 3 : 5); ++i)
      grid.rows.push_back({page_ + std::to_string(i), "DBTYPE_WSTR", "", ""});
    PageField name = MakeField("name", "Name:", FieldKind::Text, name_);
    name.options = {"id", "email"};
    PageField none = MakeField("none", {}, FieldKind::Grid);
    return {page, grid, name, none, MakeField("1", "OK", FieldKind::Button), MakeField("2", "Close", FieldKind::Button)};
  }
  bool SetValue(std::string_view id, std::string_view value) override {
    if (id == "page" && (value == "first" || value == "second")) page_ = value;
    else if (id == "name") name_ = value;
    else return false;
    return true;
  }
  bool Press(std::string_view id) override {
    if (id == "1") result_ = IDOK;
    else if (id == "2") Cancel();
    else return false;
    return true;
  }
  void Cancel() override { result_ = IDCANCEL; }
  bool Ended() const override { return result_ != 0; }
  int Result() const override { return result_; }

  std::string page_ = "first", name_ = "cust_id";
  int result_ = 0;
};

TEST(ModalDialogWindow, KeepsItsWidthAcrossPagesAndShowsNoHeaderForNoColumns) {
  PagedDialog dialog;
  ModalDialogWindow window(dialog);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QApplication::processEvents();
  const int width = window.width();
  auto* page = window.findChild<QComboBox*>("page");
  ASSERT_NE(page, nullptr);
  auto* rows = window.findChild<QTreeWidget*>("rows");
  ASSERT_NE(rows, nullptr);
  for (int i = 0; i < 6; ++i) {
    page->setCurrentIndex(page->currentIndex() == 0 ? 1 : 0);
    QApplication::processEvents();
    ASSERT_EQ(rows->topLevelItemCount(), dialog.page_ == "first" ? 3 : 5);  // refilled
    EXPECT_EQ(window.width(), width) << "after switch " << i + 1;
  }

  auto* none = window.findChild<QTreeWidget*>("none");
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->isHeaderHidden());
  EXPECT_FALSE(rows->isHeaderHidden());
}

TEST(ModalDialogWindow, ATextFieldOffersItsNamesAndTakesWhatIsTyped) {
  PagedDialog dialog;
  ModalDialogWindow window(dialog);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  auto* name = window.findChild<QComboBox*>("name");
  ASSERT_NE(name, nullptr);
  ASSERT_TRUE(name->isEditable());
  ASSERT_EQ(name->count(), 2);
  EXPECT_EQ(name->itemText(0), "id");
  EXPECT_EQ(name->currentText(), "cust_id");  // the value, though it is not offered
  name->setCurrentIndex(1);
  EXPECT_EQ(dialog.name_, "email");
  name->lineEdit()->clear();
  QTest::keyClicks(name->lineEdit(), "contact");
  EXPECT_EQ(dialog.name_, "contact");
  EXPECT_EQ(name->currentText(), "contact");
  EXPECT_EQ(name->count(), 2);  // nothing typed is added to the list
  // Return there is the dialog's, as in a line edit: its default button,
  // also while a name is completed in the field and the whole text selected.
  name->lineEdit()->clear();
  QTest::keyClicks(name, "emai");
  name->lineEdit()->selectAll();
  QTest::keyClick(name, Qt::Key_Return);
  EXPECT_EQ(dialog.name_, "email");
  EXPECT_EQ(dialog.Result(), IDOK);
}

}  // namespace
}  // namespace quor::console::qt
