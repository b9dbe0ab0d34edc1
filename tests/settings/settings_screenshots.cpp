// Takes the documentation's screenshots of the settings application from
// its real windows on a real X server: run by docs/take-screenshots.sh
// under Xvfb. Each picture is the whole screen, taken with ImageMagick's
// import. The catalogue is a loopback server; the store a private file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings/port_owner.h"
#include "settings/serial_setup_dialog.h"
#include "settings/settings_app.h"
#include "settings/settings_form.h"
#include "settings/shell_windows.h"
#include "config/settings_store.h"
#include "tests/settings/catalogue_server.h"
#include "config/comport_ini.h"
#include "tests/support/child_process.h"
#include "tests/support/tcp_caller.h"
#include "tests/support/test_support.h"

using namespace tarvex;
using namespace std::chrono_literals;

namespace {

std::string outDir;

void Shot(const std::string& name) {
  QTest::qWait(700);  // let the window manager and Qt finish painting
  std::string cmd = "import -window root '" + outDir + "/" + name + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "screenshot %s failed\n", name.c_str());
  else std::printf("%s/%s\n", outDir.c_str(), name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::getenv("DISPLAY")) {
    std::fprintf(stderr, "usage: DISPLAY=... %s OUTPUT_DIR (run by docs/take-screenshots.sh)\n", argv[0]);
    return 2;
  }
  outDir = argv[1];
  test::PrivateSettings store;
  test::TempDir appDir;
  test::ScopedEnv appDirEnv("TARVEX_APP_DIR", appDir.path().string());
  test::CatalogueServer catalogue;
  catalogue.Set("pbxvendors", R"([{"Name":"Avaya","id":"av"},{"Name":"Mitel","id":"mi"},{"Name":"Panasonic","id":12},{"Name":"Siemens","id":"sie"}])");
  catalogue.Set("pbxmodels/12", R"([{"Name":"KX-TDA100","id":201},{"Name":"KX-TDE600","id":202},{"Name":"KX-NS500","id":203}])");
  catalogue.Set("pbxmodels/av", R"([{"Name":"IP Office 500","id":"101"}])");
  WriteSetting("ProbeTarget", "127.0.0.1");
  WriteSetting("CatalogueURL", catalogue.baseUrl());
  WriteSetting("AccID", "ACME-0042");
  WriteSetting("PBXVendor2", "12");
  WriteSetting("PBXType2", "202");
  WriteSetting("ConType2", "1");
  WriteSetting("ConIP2", "192.168.10.20");
  WriteSetting("ConPort2", "2300");
  WriteSetting("ConUser2", "smdr");
  WriteSetting("ConPassword2", "secret");
  WriteSetting("PBXEnable2", "1");
  WriteSetting("DebugLog", "1");
  // Channel 3: a serial PBX (pbxsim on a pseudo-terminal) for the live view.
  WriteSetting("PBXVendor3", "av");
  WriteSetting("PBXType3", "101");
  WriteSetting("ConType3", "0");
  WriteSetting("PBXEnable3", "1");
  const std::string pbxLink = appDir / "ttyPBX3";
  SerialSettings serial;
  serial.port = pbxLink;
  SaveComPortIni(appDir / "comport3.ini", serial);
  // Channel 4: a PBX that calls the collector (pbxsim on loopback).
  const int listenPort = test::FreePort();
  WriteSetting("PBXVendor4", "12");
  WriteSetting("PBXType4", "203");
  WriteSetting("ConType4", "2");
  WriteSetting("ConIP4", "127.0.0.1");
  WriteSetting("ConPort4", std::to_string(listenPort));
  WriteSetting("PBXEnable4", "1");
  catalogue.SetDelay(2500ms);  // long enough to see the splash

  QApplication app(argc, argv);
  settings::SettingsWindows windows;
  bool loaded = false;
  QObject::connect(windows.frmSettings(), &settings::SettingsForm::loadFinished, [&](bool) { loaded = true; });
  windows.frmSettings()->show();
  QTest::qWait(800);
  Shot("settings-splash.png");
  catalogue.SetDelay(0ms);
  if (!QTest::qWaitFor([&] { return loaded; }, 30000)) return 1;
  Shot("settings-tab1.png");

  windows.frmSettings()->pagetab->setCurrentIndex(1);
  Shot("settings-tab2-filled.png");

  QTest::mouseClick(windows.frmSettings()->aboutButton, Qt::LeftButton);
  Shot("settings-about.png");
  windows.frmAbout()->accept();

  QTest::mouseClick(windows.frmSettings()->tab(2)->comPortButton, Qt::LeftButton);
  Shot("settings-serial-setup.png");
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<settings::SerialSetupDialog*>(w)) d->reject();
  QTest::qWait(200);

  {
    // Live data: a simulated PBX printing call records on channel 3's line.
    test::ChildProcess pbx({test::BuiltProgram("pbxsim"), "--serial", "pty", "--link", pbxLink, "--rate", "8",
                            "--tag", "P3"},
                           {}, appDir.path().string());
    if (!test::WaitFor([&] { return QFile::exists(QString::fromStdString(pbxLink)); }, 10s)) {
      std::fprintf(stderr, "pbxsim did not start: %s\n", test::ReadFile(appDir / "err.txt").c_str());
      return 1;
    }
    windows.frmSettings()->pagetab->setCurrentIndex(2);
    QTest::mouseClick(windows.frmSettings()->openButton, Qt::LeftButton);
    QTest::qWait(6000);
    Shot("settings-live-serial.png");
  }  // the serial PBX stops: its arrivals would redraw the terminal

  // Channel 4 listens; the simulated PBX calls it from 127.0.0.1, and a
  // stranger on 127.0.0.2 is turned away.
  windows.frmSettings()->pagetab->setCurrentIndex(3);
  QTest::mouseClick(windows.frmSettings()->openButton, Qt::LeftButton);
  test::ChildProcess caller({test::BuiltProgram("pbxsim"), "--connect", "127.0.0.1:" + std::to_string(listenPort),
                             "--from", "127.0.0.1", "--rate", "1", "--tag", "P4"},
                            {}, appDir.path().string());
  QTest::qWait(3300);
  try {
    test::TcpCaller stranger("127.0.0.2", "127.0.0.1", listenPort);
    QTest::qWait(300);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the stranger could not call: %s\n", e.what());
  }
  Shot("settings-tcp-listen.png");
  return 0;
}
