/*
 * Builds one QApplication before all tests through a global gtest environment and gives the
 * settings tests helpers to find, read and dismiss visible message boxes. FormTest stores a
 * loopback probe target and the catalogue server's URL before any window exists. Start creates the
 * windows and wires loadFinished into two flags that WaitLoaded polls, so Start must come first.
 * PickVendor and PickModel move a tab's combo boxes by key presses, and the destructor dismisses
 * boxes before the windows go.
 */
#include "tests/settings/form_fixture.h"

#include <cstdlib>

#include "settings/message_box.h"

namespace tarvex::test {
namespace {

// One QApplication for the test program, on the offscreen platform unless
// the caller chose another (screenshots use a real X server).
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  // QApplication keeps references to argc and argv, so they are members that live as long as app_;
  // name_ is a writable buffer because argv needs char*.
  int argc_ = 1;
  char name_[16] = "settings_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

QList<QMessageBox*> VisibleMessages() {
  QList<QMessageBox*> boxes;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) boxes << box;
  return boxes;
}

std::string TakeMessage(int timeoutMs) {
  // On timeout nothing is clicked and the empty string comes back.
  if (!QTest::qWaitFor([] { return !VisibleMessages().isEmpty(); }, timeoutMs)) return {};
  QMessageBox* box = VisibleMessages().last();
  std::string text = box->text().toStdString();
  box->button(QMessageBox::Ok)->click();
  QTest::qWait(1);
  return text;
}

void CloseMessages() {
  for (QMessageBox* box : VisibleMessages()) box->button(QMessageBox::Ok)->click();
  QTest::qWait(1);
}

FormTest::FormTest() {
  WriteSetting("ProbeTarget", "127.0.0.1");
  WriteSetting("CatalogueURL", catalogue_.baseUrl());
}

FormTest::~FormTest() {
  CloseMessages();
  windows_.reset();
}

bool FormTest::StartAndLoad() {
  Start();
  return WaitLoaded();
}

void FormTest::Start() {
  windows_ = std::make_unique<settings::SettingsWindows>();
  // Connected before show so a load that ends early still sets the flags.
  QObject::connect(form(), &settings::SettingsForm::loadFinished, [this](bool completed) {
    loadDone_ = true;
    loadCompleted_ = completed;
  });
  form()->show();
}

bool FormTest::WaitLoaded() {
  EXPECT_TRUE(QTest::qWaitFor([this] { return loadDone_; }, 30000)) << "the load did not end";
  return loadCompleted_;
}

void FormTest::PickVendor(int n, int index) {
  form()->pagetab->setCurrentIndex(n - 1);
  QComboBox* vendors = tab(n)->cmVendors;
  bool filled = false;
  // filled is a local captured by reference, so the connection is removed before returning.
  auto c = QObject::connect(form(), &settings::SettingsForm::modelsFilled, [&](int ch) { filled |= ch == n; });
  // Chosen with the keyboard, as a user may: each step is a pick.
  while (vendors->currentIndex() < index) QTest::keyClick(vendors, Qt::Key_Down);
  while (vendors->currentIndex() > index) QTest::keyClick(vendors, Qt::Key_Up);
  EXPECT_TRUE(QTest::qWaitFor([&] { return filled || !VisibleMessages().isEmpty(); }, 20000));
  QObject::disconnect(c);
}

void FormTest::PickModel(int n, int index) {
  QComboBox* models = tab(n)->cmModels;
  while (models->currentIndex() < index) QTest::keyClick(models, Qt::Key_Down);
  while (models->currentIndex() > index) QTest::keyClick(models, Qt::Key_Up);
}

}  // namespace tarvex::test
