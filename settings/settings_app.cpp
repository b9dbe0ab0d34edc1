#include "settings/settings_app.h"

#include <QApplication>
#include <cstdio>

#include "settings/message_box.h"
#include "settings/platform.h"
#include "settings/port_owner.h"
#include "settings/settings_form.h"
#include "settings/shell_windows.h"

namespace tarvex::settings {

SettingsWindows::SettingsWindows() {
  frmSettings_ = std::make_unique<SettingsForm>();
  portOwner_ = std::make_unique<PortOwner>();
  splash_ = std::make_unique<SplashWindow>();
  frmAbout_ = std::make_unique<AboutBox>();
  frmSettings_->Attach(portOwner_.get(), splash_.get(), frmAbout_.get());
}

SettingsWindows::~SettingsWindows() = default;

int RunSettingsApp(int argc, char** argv) {
  if (AcquireSingleInstance() == InstanceState::AlreadyRuns) return 0;

  QApplication app(argc, argv);
  QApplication::setApplicationName("tarvexsettings");

  if (std::string problem = SettingsStoreWriteProblem(); !problem.empty()) {
    // Also on standard error, for a start from a terminal.
    std::fprintf(stderr, "tarvexsettings: %s\n", problem.c_str());
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kAppTitle), QString::fromStdString(problem),
                    QMessageBox::Ok);
    box.setObjectName(QString::fromLatin1(kMessageBoxName));
    box.exec();
    return 1;
  }

  SettingsWindows windows;
  windows.frmSettings()->show();
  return QApplication::exec();
}

}  // namespace tarvex::settings
