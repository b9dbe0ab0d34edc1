// Runs one update check of the service's updater from outside the service,
// as its hourly timer would: the check, the download and the apply, one
// after the other. The activity log's lines go to standard output, one a
// line, for the driver (service_update_test.py) to read.
//
// usage: update_check_once APP_DIR SITE PUBLIC_KEY INSTALLED_VERSION
#include <iostream>

#include "core/service_config.h"
#include "tests/support/recording_sink.h"
#include "tests/support/value_timer.h"
#include "update/update.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: update_check_once APP_DIR SITE PUBLIC_KEY INSTALLED_VERSION\n";
    return 2;
  }
  tarvex::ServiceConfig config;
  config.appPath = argv[1];
  config.updateSite = argv[2];
  config.updatePublicKey = argv[3];
  config.version = argv[4];
  config.probeTarget = "127.0.0.1";
  config.updateAllowHttp = true;  // the test's site is a loopback http:// server
  tarvex::test::RecordedLog log;
  tarvex::test::ValueTimer downloadUpdate, downloadProgress;
  int code = 0;
  try {
    tarvex::Updater updater(config, log.log, downloadUpdate, downloadProgress);
    updater.AppUpdateTimerTimer();
    if (downloadUpdate.Enabled()) updater.DownloadUpdateTimerTimer();
    if (downloadProgress.Enabled()) updater.DownloadProgressTimerTimer();
  } catch (const std::exception& e) {
    std::cout << "error: " << e.what() << "\n";
    code = 1;
  }
  for (const std::string& line : log.sink.Messages()) std::cout << line << "\n";
  return code;
}
