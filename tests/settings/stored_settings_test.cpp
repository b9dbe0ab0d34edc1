// What an administrator entered stays as entered: a catalogue that fails,
// values that cannot be loaded, a store edited by hand, a huge catalogue,
// all on the real windows against a loopback catalogue.
#include <sys/inotify.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QImage>
#include <QScrollBar>
#include <QTimer>
#include <cstring>

#include "settings/serial_setup_dialog.h"
#include "config/settings_catalogue.h"
#include "tests/settings/form_fixture.h"

namespace tarvex::test {
namespace {

// Channel 2 as an administrator saved it: a telnet PBX, enabled.
const std::map<std::string, std::string> kChannel2 = {
    {"PBXVendor2", "av"},  {"PBXType2", "102"},     {"ConType2", "1"},      {"ConIP2", "10.0.0.5"},
    {"ConPort2", "2300"},  {"ConUser2", "smdr"},    {"ConPassword2", "pw"}, {"PBXEnable2", "1"}};

// Each test fills the store or the loopback catalogue first and only then calls StartAndLoad or
// Start, because the form reads both when it starts.
class StoredSettingsTest : public FormTest {
 protected:
  // Vendor "av" has models 101 and 102, so kChannel2's type 102 loads as Definity; "sie" has only
  // model 301, which the missing-vendor test expects after picking index 0.
  StoredSettingsTest() {
    catalogue_.Set("pbxvendors", R"([{"Name":"Avaya","id":"av"},{"Name":"Siemens","id":"sie"}])");
    catalogue_.Set("pbxmodels/av", R"([{"Name":"IP Office 500","id":"101"},{"Name":"Definity","id":"102"}])");
    catalogue_.Set("pbxmodels/sie", R"([{"Name":"HiPath 3000","id":"301"}])");
  }
  // Writes the pairs one by one in the map's key order, through the same helper the tests use to
  // read them back.
  void Store(const std::map<std::string, std::string>& values) {
    for (const auto& [k, v] : values) WriteSetting(k, v);
  }
  // Replaces the store file with `lines`, after the fixture's loopback
  // addresses (with the same line ends).
  void WriteStoreFile(const std::string& lines, const std::string& eol = "\n") {
    // ProbeTarget and CatalogueURL are read back and written first so the form still reaches the
    // loopback catalogue; `eol` ends only these two lines, so `lines` must carry its own line
    // ends.
    WriteFile(store_.file(), "ProbeTarget=" + ReadSetting("ProbeTarget") + eol + "CatalogueURL=" +
                                 ReadSetting("CatalogueURL") + eol + lines);
  }
  // Tabs count from 1 in tab(n) but pagetab indices from 0: ClickSave(2) shows index 1 before
  // clicking that tab's Save.
  void ClickSave(int n) {
    form()->pagetab->setCurrentIndex(n - 1);
    QTest::mouseClick(tab(n)->saveButton, Qt::LeftButton);
  }
};

TEST_F(StoredSettingsTest, CatalogueDownLoadsTheFieldsAndSaveWritesNothing) {
  Store(kChannel2);
  // The vendor list answers HTTP 500, so the load fails although every stored value can be shown.
  catalogue_.Set("pbxvendors", "maintenance", 500);
  // Captured after Store, so the final comparison proves the refused save left every setting
  // untouched.
  const auto before = ReadAllSettings();
  EXPECT_FALSE(StartAndLoad());
  EXPECT_NE(TakeMessage().find("HTTP status 500"), std::string::npos);
  EXPECT_EQ(tab(2)->cmConType->currentText(), "TCP/IP");
  EXPECT_EQ(tab(2)->edtIP->text(), "10.0.0.5");
  EXPECT_EQ(tab(2)->edtPort->text(), "2300");
  EXPECT_EQ(tab(2)->edtCon_User->text(), "smdr");
  EXPECT_EQ(tab(2)->edtConPass->text(), "pw");
  EXPECT_TRUE(tab(2)->chkEnable->isChecked());
  ClickSave(2);
  EXPECT_NE(TakeMessage().find("Nothing was saved"), std::string::npos);
  EXPECT_EQ(ReadAllSettings(), before);
}

// The stored vendor "av" is missing from the list, so the load stops with advice naming the
// channel's tab.
TEST_F(StoredSettingsTest, FollowingTheMissingVendorAdviceKeepsTheChannelsConnection) {
  Store(kChannel2);
  catalogue_.Set("pbxvendors", R"([{"Name":"Siemens","id":"sie"}])");  // "av" is gone
  // Siemens is now the only vendor, so vendor index 0 and model index 0 give "sie" and 301.
  EXPECT_FALSE(StartAndLoad());
  std::string message = TakeMessage();
  EXPECT_NE(message.find("Pick the vendor and model on tab \"PBX info 2\" and press Save"), std::string::npos)
      << message;
  // Done as the message says.
  PickVendor(2, 0);
  PickModel(2, 0);
  ClickSave(2);
  EXPECT_EQ(TakeMessage(), "Saved..");
  // Only vendor and model may change; the telnet address, login, password and enable flag must
  // come back as stored.
  auto expected = kChannel2;
  expected["PBXVendor2"] = "sie";
  expected["PBXType2"] = "301";
  for (const auto& [k, v] : expected) EXPECT_EQ(ReadSetting(k), v) << k;
}

TEST_F(StoredSettingsTest, ValuesThatCannotBeLoadedStayAsStoredUntilSet) {
  // The ":dword" entries and the words where the form expects numbers cannot be loaded;
  // ConPort3=23 and the catalogue fields still can.
  WriteStoreFile(
            "PBXVendor3=av\nPBXType3=101\nConIP3:dword=5\nConType3=serial\nPBXEnable3=yes\nConPort3=23\n"
            "AccID:dword=7\n");
  EXPECT_FALSE(StartAndLoad());
  std::string message = TakeMessage();
  for (const char* name : {"AccID", "ConIP3", "ConType3", "PBXEnable3"})
    EXPECT_NE(message.find(name), std::string::npos) << name << " in: " << message;
  // An unloadable choice leaves the combo box with nothing selected and the tri-state check box
  // partly checked, rather than showing a guessed value.
  EXPECT_EQ(tab(3)->cmConType->currentIndex(), -1);
  EXPECT_EQ(tab(3)->chkEnable->checkState(), Qt::PartiallyChecked);
  EXPECT_EQ(tab(3)->edtPort->text(), "23");
  EXPECT_EQ(tab(3)->cmModels->currentText(), "IP Office 500") << "the catalogue part loaded";

  // Only the port is edited: the save must write ConPort3 and copy the unloadable lines through
  // byte for byte, and afterwards Login reads 1 although the store had no Login line.
  tab(3)->edtPort->setText("2300");
  ClickSave(3);
  EXPECT_EQ(TakeMessage(), "Saved..");
  std::string file = ReadFile(store_.file());
  for (const char* kept : {"ConIP3:dword=5\n", "ConType3=serial\n", "PBXEnable3=yes\n", "AccID:dword=7\n"})
    EXPECT_NE(file.find(kept), std::string::npos) << kept << " in:\n" << file;
  EXPECT_EQ(ReadSetting("ConPort3"), "2300");
  EXPECT_EQ(ReadSetting("Login"), "1");

  // Set on the form, they are saved.
  tab(3)->cmConType->setCurrentIndex(1);
  tab(3)->chkEnable->click();
  QTest::keyClicks(tab(3)->edtIP, "10.9.8.7");
  QTest::keyClicks(form()->accountKeyEdit, "ACME");
  ClickSave(3);
  EXPECT_EQ(TakeMessage(), "Saved..");
  EXPECT_EQ(ReadSetting("ConType3"), "1");
  EXPECT_EQ(ReadSetting("PBXEnable3"), "1");
  EXPECT_EQ(ReadSetting("ConIP3"), "10.9.8.7");
  EXPECT_EQ(ReadSetting("AccID"), "ACME");
}

TEST_F(StoredSettingsTest, HandEditedStoreKeepsItsBytesThroughASave) {
  // CR LF line ends, a comment, a name twice, and bytes that are not UTF-8
  // (E4 is a Latin-1 a-umlaut) in a password and in the account key.
  const std::string password = "p\xE4ss";
  // The second argument gives the fixture's two lines CR LF too, so every line of the file starts
  // with the same line end.
  WriteStoreFile(
            "# keep this comment\r\n"
            "AccID=ACME-\xE4\r\n"
            "Login=1\r\n"
            "PBXVendor2=av\r\nPBXType2=102\r\nConType2=1\r\n"
            "ConIP2=10.0.0.1\r\n"
            "ConPassword2=" + password + "\r\n"
            "PBXEnable2=1\r\n"
            "ConIP2=10.0.0.5\r\n",
            "\r\n");
  ASSERT_TRUE(StartAndLoad());
  EXPECT_EQ(tab(2)->edtIP->text(), "10.0.0.5") << "the last line of a name, as the service reads it";
  // The byte E4 is shown as the character it stands for in Latin-1, which Qt holds as UTF-8 C3 A4.
  EXPECT_EQ(tab(2)->edtConPass->text(), QString::fromUtf8("p\xC3\xA4ss")) << "shown byte for byte";
  EXPECT_EQ(form()->accountKeyEdit->text(), QString::fromUtf8("ACME-\xC3\xA4"));

  ClickSave(2);
  EXPECT_EQ(TakeMessage(), "Saved..");
  EXPECT_EQ(ReadSetting("ConPassword2"), password) << "a value nobody edited keeps its bytes";
  EXPECT_EQ(ReadSetting("AccID"), "ACME-\xE4");
  EXPECT_EQ(ReadSetting("ConIP2"), "10.0.0.5");
  EXPECT_EQ(ReadSetting("Login"), "1");
  const std::string file = ReadFile(store_.file());
  // The leading CR LF ties the comment to the line before it, so this also checks that the comment
  // stayed where it was.
  EXPECT_NE(file.find("\r\n# keep this comment\r\n"), std::string::npos) << file;
  // find and rfind agree only when exactly one ConIP2 line is left after the duplicate is merged.
  EXPECT_EQ(file.find("ConIP2="), file.rfind("ConIP2=")) << "one line per name:\n" << file;
  // Every newline is checked for a CR before it; the file never starts with a newline, so at - 1
  // stays in range.
  for (size_t at = file.find('\n'); at != std::string::npos; at = file.find('\n', at + 1))
    EXPECT_EQ(file[at - 1], '\r') << "every line ends with CR LF:\n" << file;

  // Edited, a value keeps the encoding it had where it can.
  tab(2)->edtConPass->setText(QString::fromUtf8("p\xC3\xA4ss2"));
  ClickSave(2);
  EXPECT_EQ(TakeMessage(), "Saved..");
  EXPECT_EQ(ReadSetting("ConPassword2"), password + "2");
}

// Counts the times the store file is put in place (renamed into its folder).
class StoreReplacements {
 public:
  // Non-blocking, so Count's read returns -1 once the queue is empty instead of waiting; only
  // renames into the folder (IN_MOVED_TO) are reported.
  explicit StoreReplacements(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
  }
  ~StoreReplacements() { ::close(fd_); }
  // Drains every queued event and adds to count_, so the result covers all renames since
  // construction, not just this call.
  int Count(const std::string& name) {
    // Aligned for inotify_event so the cast at the start of the buffer is valid.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len && name == event->name) ++count_;
        // Events have variable length: the fixed header plus len bytes of padded name; events with
        // len 0 carry no name and are skipped.
        p += sizeof(inotify_event) + event->len;
      }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

TEST_F(StoredSettingsTest, SaveOfAChannelIsOneReplacementOfTheStore) {
  Store(kChannel2);
  ASSERT_TRUE(StartAndLoad());
  // Set up after the load, so only the save's renames are counted.
  StoreReplacements replacements(store_.dir().path().string());
  tab(2)->edtPort->setText("2301");
  ClickSave(2);
  EXPECT_EQ(TakeMessage(), "Saved..");
  EXPECT_EQ(ReadSetting("ConPort2"), "2301");
  EXPECT_EQ(replacements.Count("settings"), 1) << "a service starting meanwhile reads all of the channel or none";
}

TEST_F(StoredSettingsTest, MillionVendorsFillWhileTheWindowKeepsReacting) {
  constexpr int kVendors = 1000000;
  std::string body = "[";
  // %07d pads to seven digits, so i = 999999 gives "v0999999", the last entry; each entry is about
  // 42 bytes, so the body is roughly 42 MB.
  for (int i = 0; i < kVendors; ++i) {
    char entry[64];
    std::snprintf(entry, sizeof entry, "%s{\"Name\":\"Vendor %07d\",\"id\":\"v%07d\"}", i ? "," : "", i, i);
    body += entry;
  }
  body += "]";
  ASSERT_LT(static_cast<std::int64_t>(body.size()), settings::kCatalogueReplyLimit);
  catalogue_.Set("pbxvendors", body);
  catalogue_.Set("pbxmodels/v0999999", R"([{"Name":"Last","id":"7"}])");
  WriteSetting("PBXVendor3", "v0999999");
  WriteSetting("PBXType3", "7");

  // The ticker fires every 20 ms while the catalogue loads; a gap over 500 ms between two timeouts
  // means the event loop was blocked that long.
  QElapsedTimer sinceTick;
  qint64 longestGap = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
  Start();
  sinceTick.start();
  ticker.start(20);
  ASSERT_TRUE(WaitLoaded());
  ticker.stop();
  EXPECT_LT(longestGap, 500) << "the window stopped reacting for " << longestGap << " ms";
  // All eight tabs get the full list in both the name combo box and the id combo box.
  for (int n = 1; n <= 8; ++n) {
    EXPECT_EQ(tab(n)->cmVendors->count(), kVendors);
    EXPECT_EQ(tab(n)->cmVendorsID->count(), kVendors);
  }
  EXPECT_EQ(tab(3)->cmVendors->currentText(), "Vendor 0999999");
  EXPECT_EQ(tab(3)->cmModels->currentText(), "Last");
  // Tab 1 has no stored vendor, so nothing is selected there.
  EXPECT_EQ(tab(1)->cmVendors->currentIndex(), -1);

  // Opening the list is as quick.
  form()->pagetab->setCurrentIndex(2);
  QElapsedTimer opening;
  opening.start();
  tab(3)->cmVendors->showPopup();
  EXPECT_LT(opening.elapsed(), 500) << "the vendor list took " << opening.elapsed() << " ms to open";
  EXPECT_TRUE(tab(3)->cmVendors->view()->isVisible());
  tab(3)->cmVendors->hidePopup();
}

TEST_F(StoredSettingsTest, AnswerPastTheLimitIsRefusedWithAMessage) {
  // The limit's count of spaces plus two brackets makes the reply two bytes too long.
  catalogue_.Set("pbxvendors", "[" + std::string(static_cast<size_t>(settings::kCatalogueReplyLimit), ' ') + "]");
  EXPECT_FALSE(StartAndLoad());
  std::string message = TakeMessage();
  EXPECT_NE(message.find("sent a reply longer than 64 MB"), std::string::npos) << message;
  EXPECT_EQ(tab(1)->cmVendors->count(), 0);
}

TEST_F(StoredSettingsTest, CatalogueAddressWithoutSchemeIsAskedOverHttps) {
  const std::string withoutScheme = catalogue_.baseUrl().substr(std::strlen("http://"));
  WriteSetting("CatalogueURL", withoutScheme);
  EXPECT_FALSE(StartAndLoad());
  std::string message = TakeMessage();
  EXPECT_NE(message.find("https://" + withoutScheme + "pbxvendors"), std::string::npos) << message;
  EXPECT_TRUE(catalogue_.targets().empty()) << "no request in plain HTTP";
}

TEST_F(StoredSettingsTest, FixedSizeWindowsOfferNoMaximiseButton) {
  ASSERT_TRUE(StartAndLoad());
  // Built on the form so it can be checked without opening it from a channel tab.
  settings::SerialSetupDialog setup(SerialSettings{}, form());
  for (QWidget* w : {static_cast<QWidget*>(form()), static_cast<QWidget*>(windows().frmAbout()),
                     static_cast<QWidget*>(&setup)}) {
    SCOPED_TRACE(w->objectName().toStdString());
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::CustomizeWindowHint)) << "the hints are the window's own";
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowCloseButtonHint));
  }
}

TEST_F(StoredSettingsTest, TerminalCornerIsNotBlackAndPasswordsShowStars) {
  ASSERT_TRUE(StartAndLoad());
  QPlainTextEdit* terminal = form()->terminalView;
  QImage image = terminal->grab().toImage();
  QScrollBar* vertical = terminal->verticalScrollBar();
  QScrollBar* horizontal = terminal->horizontalScrollBar();
  // The x of the vertical bar's centre and the y of the horizontal bar's centre meet in the square
  // between the two scroll bars.
  const QPoint corner(vertical->mapTo(terminal, vertical->rect().center()).x(),
                      horizontal->mapTo(terminal, horizontal->rect().center()).y());
  const QColor cornerColour = image.pixelColor(corner);
  EXPECT_NE(cornerColour, QColor(Qt::black)) << "the corner between the scroll bars";
  // Two pixels in from the viewport's bottom-right corner lies inside the text area, which must
  // stay black.
  EXPECT_EQ(image.pixelColor(terminal->viewport()->geometry().bottomRight() - QPoint(2, 2)), QColor(Qt::black))
      << "the text area";

  tab(1)->edtConPass->setText("secret");
  // One star for each of the six characters.
  EXPECT_EQ(tab(1)->edtConPass->displayText(), "******");
}

}  // namespace
}  // namespace tarvex::test
