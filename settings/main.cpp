/*
 * Hands the whole program, its arguments and exit status, to RunSettingsApp.
 */
#include "settings/settings_app.h"

int main(int argc, char** argv) { return tarvex::settings::RunSettingsApp(argc, argv); }
