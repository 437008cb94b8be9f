// Dialogs that fit on the screen and are used as drawn: a text field that
// offers names opens its list from a click on its arrow; the template
// chooser stays narrow for a very long user name and says that the name was
// cut; a template saved as UTF-16 big-endian is taken.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTreeWidget>
#include <QToolTip>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/Dialogs.h"
#include "console/ModalDialogWindow.h"
#include "console/tests/ModalDriver.h"
#include "console/tests/ConsoleRoad.h"
#include "platform/text/text.h"

namespace quor::console::qt {
namespace {

namespace fs = std::filesystem;
using admin::testing::Call;
using admin::testing::CallOutcome;
using namespace testing;

// A dialog drawn only to be looked at: every change taken, ended by Cancel.
class LookedAt : public IModalDialog {
 public:
  void Open() override {}
  bool SetValue(std::string_view, std::string_view) override { return true; }
  bool Press(std::string_view) override { return true; }
  void Cancel() override { result_ = IDCANCEL; }
  bool Ended() const override { return result_ != 0; }
  int Result() const override { return result_; }

 private:
  int result_ = 0;
};

// The target field dialog's controls: a name field offering short column
// names over a list of types.
class TargetLike final : public LookedAt {
 public:
  std::string Caption() const override { return "Target Field"; }
  std::vector<PageField> Fields() const override {
    PageField name = MakeField("235", "Target Name:", FieldKind::Text, "id");
    name.options = {"id", "name"};
    PageField type = MakeField("237", "Target Type:", FieldKind::Choice, "DBTYPE_I4");
    type.options = {"DBTYPE_I4", "DBTYPE_WSTR"};
    return {name, type, MakeField("1", "OK", FieldKind::Button), MakeField("2", "Cancel", FieldKind::Button)};
  }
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


// A table view whose first column holds a 260-character user name.
class LongCellTable final : public LookedAt {
 public:
  std::string Caption() const override { return "QUORVESK"; }
  std::vector<PageField> Fields() const override {
    PageField grid = MakeField("218", {}, FieldKind::Grid);
    grid.columns = {"VOUSER", "NAME", "VOURI", "LOCK_STATUS"};
    grid.rows = {{std::string(260, 'u'), "Desktop.000", "urn:vocontent:vodb000:u-Desktop.000", "0"}};
    return {grid, MakeField("230", "Close", FieldKind::Button)};
  }
};

TEST(DialogFit, ALongCellLeavesTheOtherColumnsInView) {
  LongCellTable dialog;
  ModalDialogWindow window(dialog);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  auto* grid = window.findChild<QTreeWidget*>("218");
  ASSERT_NE(grid, nullptr);
  int total = 0;
  for (int column = 0; column < grid->columnCount(); ++column) total += grid->columnWidth(column);
  EXPECT_LE(total, grid->viewport()->width()) << "first column " << grid->columnWidth(0);
  EXPECT_LE(window.width(), QGuiApplication::primaryScreen()->availableGeometry().width());
  // The cut cell reads whole on hover.
  EXPECT_TRUE(grid->topLevelItem(0)->toolTip(0).remove(u'\n').contains(QString(260, u'u')));
}

// A question naming a 260-character user: the box is as wide as its lines
// and shows the whole name, not cut at its edge.
TEST(DialogFit, AMessageBoxFitsAVeryLongName) {
  const QString name(260, u'x');
  ModalDriver driver;
  bool fits = false;
  QString shown;
  driver.Then([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    QApplication::processEvents();
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr);
    shown = label->text();
    fits = label->sizeHint().width() <= label->width() && box->width() <= 800;
    // Ctrl+C copies the text as given, without the lines it was broken into.
    QTest::keySequence(box, QKeySequence::Copy);
    QMetaObject::invokeMethod(box, "reject", Qt::QueuedConnection);
  });
  ShowMessageBox(nullptr, "Are you sure you want to remove user " + name.toStdString() + "?", "Warning",
                 MB_YESNO | MB_ICONEXCLAMATION);
  EXPECT_TRUE(fits);
  EXPECT_TRUE(QString(shown).remove(u'\n').contains(name + u'?'));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Are you sure you want to remove user " + name + "?");
}

class DialogFitRoad : public ConsoleRoad {
 protected:
  void AddUser(QTreeWidgetItem* users) {
    std::unique_ptr<QMenu> menu = window_->ScopeMenu(users);
    QAction* add = ActionNamed(menu.get(), "&Add User");
    ASSERT_NE(add, nullptr);
    add->trigger();
    ASSERT_TRUE(driver_.WaitDone());
  }
};

TEST_F(DialogFitRoad, TheTemplateChooserFitsALongNameAndABigEndianTemplateIsTaken) {
  QUOR_START_SERVICE();
  soap::testing::TempDir templates;
  const std::string document = "<desktop><title>Caf\xC3\xA9</title></desktop>";
  {
    const std::u16string wide = u"\uFEFF" + text::Widen(document);
    std::ofstream out(templates.Path() / "big.000", std::ios::binary);
    for (char16_t c : wide) out.put(static_cast<char>(c >> 8)).put(static_cast<char>(c & 0xFF));
  }
  ASSERT_NO_FATAL_FAILURE(SignIn());
  QTreeWidgetItem* users = ChildNamed(window_->RootItem(), "Users");
  ASSERT_NE(users, nullptr);
  WorkingDirectory inTemplates(templates.Path());

  // A pasted name of 5,000 characters: cut, and the chooser says so.
  driver_.Then([](QWidget* input) {
    ASSERT_EQ(input->objectName(), "212");
    input->findChild<QLineEdit*>("223")->insert(QString(5000, u'n'));
    PressLater(input, "1");
  });
  int width = 0;
  QString prompt, tip;
  driver_.Then([&](QWidget* chooser) {
    ASSERT_EQ(chooser->objectName(), "218");
    QApplication::processEvents();
    width = chooser->width();
    auto* label = chooser->findChild<QLabel*>("prompt");
    ASSERT_NE(label, nullptr);
    prompt = label->text();
    tip = label->toolTip();
    PressLater(chooser, "2");
  });
  ASSERT_NO_FATAL_FAILURE(AddUser(users));
  EXPECT_LE(width, 800);
  EXPECT_TRUE(prompt.contains("cut to 260 characters")) << prompt.toStdString();
  EXPECT_TRUE(QString(tip).remove(u'\n').contains(QString(260, u'n'))) << "the whole name on hover";
  // ... in lines that fit on the screen.
  const QFontMetrics tipMetrics(QToolTip::font());
  for (const QString& line : tip.split(u'\n'))
    EXPECT_LE(tipMetrics.horizontalAdvance(line), QGuiApplication::primaryScreen()->availableGeometry().width());

  driver_.Then([](QWidget* input) {
    Type(input, "223", "dave");
    PressLater(input, "1");
  });
  driver_.Then([](QWidget* chooser) {
    auto* entries = chooser->findChild<QListWidget*>("1003");
    ASSERT_NE(entries, nullptr);
    const auto found = entries->findItems("big.000", Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1);
    entries->setCurrentItem(found.front());
    PressLater(chooser, "1");
  });
  ASSERT_NO_FATAL_FAILURE(AddUser(users));
  const auto admin = instance_->SignIn("administrator", kAdminPassword);
  ASSERT_TRUE(admin);
  const CallOutcome uri = Call(*admin, "GetVOURI", {{"vouser", "dave"}, {"name", "Desktop.000"}});
  ASSERT_TRUE(uri.ok) << uri.fault;
  const CallOutcome content = Call(*admin, "GetVOContentbyURI", {{"uri", "urn:vocontent:vodb000:dave-Desktop.000"}});
  ASSERT_TRUE(content.ok) << content.fault;
  EXPECT_EQ(content.decoded, "<root>" + admin::testing::XmlText(document) + "</root>");
  admin->EndSession();
}

}  // namespace
}  // namespace quor::console::qt
