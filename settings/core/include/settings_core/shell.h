// The windows around the settings form, described once: the application's
// title, the splash shown while the settings load, the About box, the
// addresses that About and Help open, and the program's start.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::settings {

inline constexpr std::string_view kAppTitle = "Tarvex Collector Settings";  // task bar, message boxes
inline constexpr std::string_view kMakerSite = "https://www.halvorn.com";
inline constexpr std::string_view kHelpPage = "https://www.halvorn.com/article.php?id=2&page=Knowledgebase";

// Form2, the splash: no border, always on top, centred on the screen;
// FormLogic shows it when the load starts and hides it when the load ends,
// completed or not.
struct SplashSpec {
  static constexpr std::string_view name = "Form2";
  static constexpr int width = 206, height = 68;
  static constexpr unsigned background = 0x0000FF;  // RGB: blue
  static constexpr unsigned textColour = 0xFFFFFF;  // white
  static constexpr std::string_view title = "TARVEX";  // large bold, 20 pt
  static constexpr int titlePoints = 20;
  static constexpr std::string_view loading = "Loading...";  // small, 8 pt, below
  static constexpr int loadingPoints = 8;
};

// frmAbout: dialog border, centred, modal; its labels top to bottom, the
// version label and the "Ok" button at the bottom. The site link is blue
// with a hand cursor and opens its own caption.
struct AboutSpec {
  static constexpr std::string_view name = "frmAbout";
  static constexpr std::string_view caption = "About";
  static constexpr int width = 346, height = 135;
  static constexpr std::string_view product = "TARVEX";  // large bold, 18 pt
  static constexpr int productPoints = 18;
  static constexpr std::string_view line = "PBX Report Service on the Cloud";
  static constexpr std::string_view site = kMakerSite;
  static constexpr std::string_view notice = "Copyright \u00A9 Halvorn. All rights reserved.";
  static constexpr std::string_view versionStart = "Ver :";  // until the box is shown
  static constexpr std::string_view ok = "Ok";
};

// The version label once the box is shown: "Ver : " and this program's
// version string ("unknown" for a build without a version stamp).
std::string AboutVersionCaption();

// The program's start, before any window: the one-copy rule, then the
// check that the store can be written.
struct Startup {
  bool endSilently = false;  // another copy runs: end at once with status 0
  std::string problem;       // not empty: show it and end with status 1
};
Startup CheckStartup();

}  // namespace tarvex::settings
