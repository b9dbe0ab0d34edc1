// Drives the real settings windows headless (QT_QPA_PLATFORM=offscreen)
// against a loopback catalogue server, a private settings store and a
// private program directory.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <memory>
#include <string>

#include "settings/pbx_tab.h"
#include "settings/settings_app.h"
#include "settings/settings_form.h"
#include "config/settings_store.h"
#include "tests/settings/catalogue_server.h"
#include "tests/support/test_support.h"

namespace tarvex::test {

// The visible message boxes of the application, newest last.
QList<QMessageBox*> VisibleMessages();
// Waits for a message box, returns its text and closes it ("" if none came).
std::string TakeMessage(int timeoutMs = 10000);
// Closes every visible message box.
void CloseMessages();

class FormTest : public ::testing::Test {
 protected:
  FormTest();
  ~FormTest() override;

  // Creates the four windows, shows the form and waits until its load ends;
  // returns whether the load completed.
  bool StartAndLoad();
  // The same in two steps.
  void Start();
  bool WaitLoaded();
  bool loadDone() const { return loadDone_; }
  settings::SettingsForm* form() const { return windows_->frmSettings(); }
  settings::PbxTab* tab(int n) const { return form()->tab(n); }
  settings::SettingsWindows& windows() { return *windows_; }

  // Destroys the windows, as the program's end does.
  void CloseWindows() { windows_.reset(); }

  // Makes tab n active and picks the vendor at `index` as a user would,
  // then waits for its models.
  void PickVendor(int n, int index);
  void PickModel(int n, int index);

  PrivateSettings store_;
  TempDir appDir_;
  ScopedEnv appDirEnv_{"TARVEX_APP_DIR", appDir_.path().string()};
  CatalogueServer catalogue_;

 private:
  std::unique_ptr<settings::SettingsWindows> windows_;
  bool loadDone_ = false;
  bool loadCompleted_ = false;
};

}  // namespace tarvex::test
