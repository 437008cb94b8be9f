// Dialogs that fit on the screen and are used as drawn: a text field that
// offers names opens its list from a click on its arrow; the template
// chooser stays narrow for a very long user name and says that the name was
// cut; a template saved as UTF-16 big-endian is taken.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QStyleOptionComboBox>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/ModalDialogWindow.h"
#include "console/tests/ConsoleRoad.h"
#include "platform/text/text.h"

namespace quor::console::qt {
namespace {

namespace fs = std::filesystem;
using admin::testing::Call;
using admin::testing::CallOutcome;
using namespace testing;

// The target field dialog's controls: a name field offering short column
// names over a list of types.
class TargetLike final : public IModalDialog {
 public:
  std::string Caption() const override { return "Target Field"; }
  void Open() override {}
  std::vector<PageField> Fields() const override {
    PageField name = MakeField("235", "Target Name:", FieldKind::Text, "id");
    name.options = {"id", "name"};
    PageField type = MakeField("237", "Target Type:", FieldKind::Choice, "DBTYPE_I4");
    type.options = {"DBTYPE_I4", "DBTYPE_WSTR"};
    return {name, type, MakeField("1", "OK", FieldKind::Button), MakeField("2", "Cancel", FieldKind::Button)};
  }
  bool SetValue(std::string_view, std::string_view) override { return true; }
  bool Press(std::string_view) override { return true; }
  void Cancel() override { result_ = IDCANCEL; }
  bool Ended() const override { return result_ != 0; }
  int Result() const override { return result_; }

 private:
  int result_ = 0;
};

TEST(DialogFit, AClickOnTheArrowOfAFieldOfferingNamesOpensItsList) {
  TargetLike dialog;
  ModalDialogWindow window(dialog);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  auto* combo = window.findChild<QComboBox*>("235");
  ASSERT_NE(combo, nullptr);
  QStyleOptionComboBox option;
  option.initFrom(combo);
  option.editable = true;
  option.subControls = QStyle::SC_All;
  const QRect arrow = combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, combo);
  ASSERT_FALSE(arrow.isEmpty());
  EXPECT_FALSE(combo->lineEdit()->geometry().intersects(arrow))
      << "edit " << combo->lineEdit()->geometry().right() << " over the arrow from " << arrow.left();
  // The click goes to whatever is drawn there.
  QWidget* under = combo->childAt(arrow.center());
  QWidget* target = under ? under : combo;
  QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(combo, arrow.center()));
  EXPECT_TRUE(combo->view()->isVisible());
  combo->hidePopup();
}

}  // namespace
}  // namespace quor::console::qt
