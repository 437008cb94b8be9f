// What quor-console lists and how it names it, against a real quor-server:
// the access-list size of a Vesk object, and the Databases folder's
// connections when one is a second for a DSN, removed behind the console's
// back, or its database file moved.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QMenu>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "console/tests/ConsoleRoad.h"
#include "testing/OutsideSql.h"

namespace quor::console::qt {
namespace {

namespace fs = std::filesystem;
using admin::testing::Call;
using admin::testing::InstanceOptions;
using namespace testing;

class ConsoleListing : public ConsoleRoad {
 protected:
  // The service with SQLite connections "sales" and "hr", each one table.
  void StartWithConnections() {
    InstanceOptions options;
    for (const char* dsn : {"sales", "hr"}) {
      const fs::path db = data_.Path() / (std::string(dsn) + ".db");
      oledb::testing::Capture("sqlite3 -batch '" + db.string() + "' 'CREATE TABLE staff (id INTEGER);' 2>&1");
      options.homeFiles.push_back({"config/" + std::string(dsn) + ".xml", SqliteConnection(dsn, db)});
    }
    StartService(options);
    if (HasFatalFailure() || IsSkipped()) return;
    admin_ = instance_->SignIn("administrator", kAdminPassword);
    ASSERT_TRUE(admin_);
    ASSERT_NO_FATAL_FAILURE(SignIn());
    databases_ = ChildNamed(window_->RootItem(), "Databases");
    ASSERT_NE(databases_, nullptr);
    databases_->setExpanded(true);
    window_->ScopeTree()->setCurrentItem(databases_);
  }
  void TearDown() override {
    if (admin_) admin_->EndSession();
    ConsoleRoad::TearDown();
  }
  fs::path Config(const std::string& file) { return instance_->Home() / "config" / file; }

  soap::testing::TempDir data_;
  std::unique_ptr<admin::CVeltService> admin_;
  QTreeWidgetItem* databases_ = nullptr;
};

#define QUOR_START_CONNECTIONS()                  \
  do {                                            \
    StartWithConnections();                       \
    if (HasFatalFailure() || IsSkipped()) return; \
  } while (0)

// An object made for the administrator names it in both of its first ACL
// entries: one user, as the ACL editor lists it, from the first showing on.
TEST_F(ConsoleListing, AnObjectOfTheAdministratorCountsItsOneUserFromTheStart) {
  QUOR_START_SERVICE();
  auto admin = instance_->SignIn("administrator", kAdminPassword);
  ASSERT_TRUE(admin);
  ASSERT_TRUE(Call(*admin, "PutVOURI", {{"vouser", "administrator"}, {"name", "mine"}}).ok);
  admin->EndSession();
  ASSERT_NO_FATAL_FAILURE(SignIn());
  QTreeWidgetItem* users = ChildNamed(window_->RootItem(), "Users");
  ASSERT_NE(users, nullptr);
  users->setExpanded(true);
  QTreeWidgetItem* user = ChildNamed(users, "administrator");
  ASSERT_NE(user, nullptr);
  user->setExpanded(true);
  window_->ScopeTree()->setCurrentItem(ChildNamed(user, "Vesks"));
  QTreeWidgetItem* row = RowNamed(window_->ResultList(), "mine");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->text(4).toStdString(), "1 User");
}

// A second connection for a DSN in use is refused before anything else is
// asked, naming the connection that has it; no file is written.
TEST_F(ConsoleListing, ASecondConnectionForADsnInUseIsRefusedNamingTheFirst) {
  QUOR_START_CONNECTIONS();
  const auto files = [&] { return std::distance(fs::directory_iterator(Config("")), fs::directory_iterator()); };
  const auto before = files();
  driver_.Then([&](QWidget* link) {
    ASSERT_EQ(link->windowTitle(), "Data Link Properties");
    auto* provider = link->findChild<QComboBox*>("3001");
    ASSERT_NE(provider, nullptr);
    provider->setCurrentIndex(provider->findText("MSDASQL.1"));
    emit provider->activated(provider->currentIndex());
    Type(link, "3002", "SALES");
    Type(link, "3003", "DRIVER={SQLite3};Database=" + (data_.Path() / "hr.db").string());
    Type(link, "3004", "main");
    PressLater(link, "1");
  });
  // The refusal; any other dialog (the schema's, were the DSN taken) is
  // closed, so that the command ends either way.
  driver_.Then([](QWidget* next) {
    if (auto* box = qobject_cast<QMessageBox*>(next))
      QMetaObject::invokeMethod(box->button(QMessageBox::Ok), &QAbstractButton::click, Qt::QueuedConnection);
    else if (auto* dialog = qobject_cast<QDialog*>(next))
      QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
  });
  // The connection dialog again, with what was typed.
  QString kept;
  driver_.Then([&](QWidget* link) {
    ASSERT_EQ(link->windowTitle(), "Data Link Properties");
    if (auto* dsn = link->findChild<QLineEdit*>("3002")) kept = dsn->text();
    QMetaObject::invokeMethod(link, "reject", Qt::QueuedConnection);
  });
  std::unique_ptr<QMenu> menu = window_->ScopeMenu(databases_);
  QAction* add = ActionNamed(menu.get(), "&New Database Connection");
  ASSERT_NE(add, nullptr);
  add->trigger();
  ASSERT_TRUE(driver_.WaitDone());
  // The logon, the connection dialog, the refusal, the dialog again.
  ASSERT_EQ(driver_.Seen().size(), 4u);
  EXPECT_EQ(kept, "SALES");
  const std::string& refusal = driver_.Seen()[2];
  EXPECT_NE(refusal.find("sales [main]"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("DSN sales, the same as SALES"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find(Config("sales.xml").string()), std::string::npos) << refusal;
  EXPECT_EQ(files(), before);
}

// A table of a connection another administrator removed: the editor's reason
// names the connection rather than the service's bare argument fault.
TEST_F(ConsoleListing, ATableOfARemovedConnectionNamesTheConnection) {
  QUOR_START_CONNECTIONS();
  QTreeWidgetItem* sales = ChildNamed(databases_, "sales [main]");
  ASSERT_NE(sales, nullptr);
  sales->setExpanded(true);
  window_->ScopeTree()->setCurrentItem(ChildNamed(sales, "Tables"));
  QTreeWidget* list = window_->ResultList();
  QTreeWidgetItem* staff = RowNamed(list, "staff");
  ASSERT_NE(staff, nullptr);
  fs::remove(Config("sales.xml"));
  ASSERT_TRUE(Call(*admin_, "ReLoadConfig").ok);

  driver_.ThenMessageBox();
  driver_.Then([](QWidget* editor) { PressLater(editor, "230"); });
  emit list->itemActivated(staff, 0);
  ASSERT_TRUE(driver_.WaitDone());
  ASSERT_EQ(driver_.Seen().size(), 3u);
  const std::string& reason = driver_.Seen()[1];
  EXPECT_TRUE(reason.starts_with("The columns of staff cannot be read: ")) << reason;
  EXPECT_NE(reason.find("sales [main]"), std::string::npos) << reason;
}

// A connection whose database file moved stays listed after a refresh, its
// status saying why, and Remove takes its file away.
TEST_F(ConsoleListing, AConnectionWhoseFileMovedStaysListedAndIsRemoved) {
  QUOR_START_CONNECTIONS();
  fs::rename(data_.Path() / "hr.db", data_.Path() / "hr.db.moved");
  window_->RunRefresh();
  QTreeWidgetItem* hr = ChildNamed(databases_, "hr [main]");
  ASSERT_NE(hr, nullptr);
  const QList<QTreeWidgetItem*> rows = window_->ResultList()->findItems("hr", Qt::MatchExactly, 1);
  ASSERT_EQ(rows.size(), 1);
  const std::string status = rows.front()->text(3).toStdString();
  EXPECT_TRUE(status.starts_with("Unreachable: ")) << status;
  EXPECT_NE(status.find("does not exist"), std::string::npos) << status;

  driver_.ThenMessageBox(QMessageBox::Yes);
  driver_.ThenMessageBox();  // reloaded
  driver_.ThenMessageBox();
  std::unique_ptr<QMenu> menu = window_->ScopeMenu(hr);
  QAction* remove = ActionNamed(menu.get(), "&Remove");
  ASSERT_NE(remove, nullptr);
  remove->trigger();
  ASSERT_TRUE(driver_.WaitDone());
  EXPECT_FALSE(fs::exists(Config("hr.xml")));
  window_->ScopeTree()->setCurrentItem(databases_);
  window_->RunRefresh();
  EXPECT_EQ(ChildTexts(databases_), std::vector<std::string>{"sales [main]"});
}

}  // namespace
}  // namespace quor::console::qt
