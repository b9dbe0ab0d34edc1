#include "settings/settings_app.h"

#include <QApplication>
#include <cstdio>

#include "settings/message_box.h"
#include "settings/port_owner.h"
#include "settings/settings_form.h"
#include "settings/shell_windows.h"
#include "settings_core/shell.h"

namespace tarvex::settings {

SettingsWindows::SettingsWindows() {
  frmSettings_ = std::make_unique<SettingsForm>();
  portOwner_ = std::make_unique<PortOwner>();
  splash_ = std::make_unique<SplashWindow>();
  frmAbout_ = std::make_unique<AboutBox>();
  frmSettings_->Attach(portOwner_.get(), splash_.get(), frmAbout_.get());
}

// The form goes first: its logic and connection test use the serial-port
// object of the hidden window.
SettingsWindows::~SettingsWindows() { frmSettings_.reset(); }

int RunSettingsApp(int argc, char** argv) {
  const Startup startup = CheckStartup();
  if (startup.endSilently) return 0;

  QApplication app(argc, argv);
  QApplication::setApplicationName("tarvexsettings");

  if (const std::string& problem = startup.problem; !problem.empty()) {
    // Also on standard error, for a start from a terminal.
    std::fprintf(stderr, "tarvexsettings: %s\n", problem.c_str());
    QMessageBox box(QMessageBox::Critical, AppTitle(), QString::fromStdString(problem),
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
