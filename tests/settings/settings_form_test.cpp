// The settings form as a user meets it: the load of stored values, the
// catalogue lists, the Save buttons and the serial settings dialog, on real
// widgets against a loopback catalogue.
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QTimer>
#include <QLabel>
#include <QTabBar>
#include <map>

#include "settings/port_owner.h"
#include "settings/serial_setup_dialog.h"
#include "settings/shell_windows.h"
#include "config/comport_ini.h"
#include "config/settings_catalogue.h"
#include "platform/version.h"
#include "tests/settings/form_fixture.h"

namespace tarvex::test {
namespace {

using settings::PbxTab;

// Vendor identifiers mix text and a JSON number; the number 12 appears as the text "12" in
// cmVendorsID and in the model path.
const char* kVendors = R"([{"Name":"Avaya","id":"av"},{"Name":"Panasonic","id":12},{"Name":"Siemens","id":"sie"}])";

class SettingsFormTest : public FormTest {
 protected:
  SettingsFormTest() {
    catalogue_.Set("pbxvendors", kVendors);
    catalogue_.Set("pbxmodels/av", R"([{"Name":"IP Office 500","id":"101"},{"Name":"Definity","id":"102"}])");
    // Model identifiers for vendor 12 are JSON numbers too.
    catalogue_.Set("pbxmodels/12", R"([{"Name":"KX-TDA100","id":201},{"Name":"KX-NS500","id":202}])");
    catalogue_.Set("pbxmodels/sie", R"([{"Name":"HiPath 3000","id":"301"}])");
  }
};

QStringList Items(const QComboBox* box) {
  QStringList items;
  for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
  return items;
}

// With an empty store every one of the eight tabs gets the same vendor list, and nothing else is
// chosen or typed.
TEST_F(SettingsFormTest, FreshStoreFillsTheVendorListsAndSelectsNothingElse) {
  ASSERT_TRUE(StartAndLoad());
  EXPECT_TRUE(VisibleMessages().isEmpty());
  EXPECT_EQ(form()->windowTitle(), "TARVEX Collector Settings");
  // The form opens at a fixed 757 by 575 size with eight tabs, the first current.
  EXPECT_EQ(form()->size(), QSize(757, 575));
  EXPECT_EQ(form()->pagetab->count(), 8);
  EXPECT_EQ(form()->pagetab->currentIndex(), 0);
  EXPECT_TRUE(form()->accountKeyEdit->text().isEmpty());
  EXPECT_EQ(form()->terminalView->toPlainText(), "Waiting...");
  EXPECT_EQ(form()->Label11->text(), "Last Data Recevied :");
  EXPECT_FALSE(form()->debugLogCheck->isChecked());
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    PbxTab* t = tab(n);
    EXPECT_EQ(form()->pagetab->tabText(n - 1), QString("PBX info %1").arg(n));
    EXPECT_EQ(Items(t->cmVendors), QStringList({"Avaya", "Panasonic", "Siemens"}));
    EXPECT_EQ(Items(t->cmVendorsID), QStringList({"av", "12", "sie"}));
    EXPECT_EQ(t->cmVendors->currentIndex(), -1);
    EXPECT_EQ(t->cmModels->count(), 0);
    EXPECT_EQ(t->cmConType->currentText(), "COM PORT");
    // Each tab starts on the serial type with the plain IP and PORT labels and the login fields
    // enabled.
    EXPECT_EQ(Items(t->cmConType), QStringList({"COM PORT", "TCP/IP", "TCP/IP LISTEN"}));
    EXPECT_EQ(t->ipLabel->text(), "IP");
    EXPECT_EQ(t->portLabel->text(), "PORT");
    EXPECT_TRUE(t->edtCon_User->isEnabled());
    EXPECT_TRUE(t->edtConPass->isEnabled());
    // cmPBXID offers 20 entries but is fixed to the tab's own number and disabled.
    EXPECT_EQ(t->cmPBXID->count(), 20);
    EXPECT_EQ(t->cmPBXID->currentText(), QString::number(n));
    EXPECT_FALSE(t->cmPBXID->isEnabled());
    EXPECT_FALSE(t->cmVendors->isEditable());
    // The ID combo boxes hold the identifiers behind the visible names and are never shown.
    EXPECT_FALSE(t->cmVendorsID->isVisibleTo(t));
    EXPECT_FALSE(t->cmModelsID->isVisibleTo(t));
    EXPECT_FALSE(t->chkEnable->isChecked());
    EXPECT_EQ(t->edtConPass->echoMode(), QLineEdit::Password);
    for (QLineEdit* field : {t->edtIP, t->edtPort, t->edtCon_User, t->edtConPass}) EXPECT_TRUE(field->text().isEmpty());
  }
  // One vendor request, no model request: no channel has a stored vendor.
  EXPECT_EQ(catalogue_.targets(), std::vector<std::string>{"/api/pbxvendors"});
  EXPECT_FALSE(windows().splash()->isVisible()) << "the splash is hidden after the load";
  EXPECT_FALSE(windows().portOwner()->isVisible()) << "the serial-port owner is never shown";
}

TEST_F(SettingsFormTest, SplashShowsWhileASlowCatalogueAnswersAndTheWindowKeepsReacting) {
  // The 1500 ms delay keeps the load running long enough to see the splash. The 50 ms ticker
  // records the longest gap between its ticks, which would grow towards the delay if the load
  // blocked the event loop.
  catalogue_.SetDelay(std::chrono::milliseconds(1500));
  QElapsedTimer sinceTick;
  qint64 longestGap = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
  Start();
  // Started after Start so the window's creation is not counted as a gap.
  sinceTick.start();
  ticker.start(50);
  ASSERT_TRUE(QTest::qWaitFor([&] { return windows().splash()->isVisible(); }, 5000));
  EXPECT_EQ(windows().splash()->size(), QSize(206, 68));
  EXPECT_FALSE(loadDone());
  EXPECT_FALSE(form()->pagetab->isEnabled()) << "nothing half-loaded can be saved";
  ASSERT_TRUE(WaitLoaded());
  ticker.stop();
  EXPECT_FALSE(windows().splash()->isVisible());
  EXPECT_TRUE(form()->pagetab->isEnabled());
  // The 500 ms bound is a third of the catalogue delay.
  EXPECT_LT(longestGap, 500) << "the window stopped reacting for " << longestGap << " ms";
}

TEST_F(SettingsFormTest, ClosingTheFormEndsTheProgram) {
  ASSERT_TRUE(StartAndLoad());
  // The hidden windows (serial-port owner, splash, About box) keep nothing
  // running: the event loop ends with the form.
  QTimer::singleShot(0, form(), [this] { form()->close(); });
  QTimer guard;  // ends the loop if closing the form does not
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  guard.start(5000);
  // The close is queued with a zero delay so it runs inside exec. exec returns 0 only if closing
  // the form ends the loop, and 7 if the guard fired after 5 s.
  EXPECT_EQ(QApplication::exec(), 0);
}

TEST_F(SettingsFormTest, LoadPutsStoredValuesIntoTheRightControls) {
  WriteSetting("AccID", "ACME-0042");
  WriteSetting("DebugLog", "1");
  // Channel 2: telnet, everything set.
  WriteSetting("PBXVendor2", "av");
  // Channel 2 stores model 102, the second of vendor av's two models, so the load selects index 1.
  WriteSetting("PBXType2", "102");
  WriteSetting("ConType2", "1");
  WriteSetting("ConIP2", "pbx2.example.test");
  WriteSetting("ConPort2", "2300");
  WriteSetting("ConUser2", "smdr");
  WriteSetting("ConPassword2", "s3cret pass");
  WriteSetting("PBXEnable2", "1");
  // Channel 5: numeric identifiers, serial, disabled.
  WriteSetting("PBXVendor5", "12");
  // Channel 5 uses the numeric identifiers 12 and 202, matched against JSON numbers in the
  // replies.
  WriteSetting("PBXType5", "202");
  WriteSetting("ConType5", "0");
  WriteSetting("PBXEnable5", "0");
  // Channel 7: a model the catalogue no longer lists.
  WriteSetting("PBXVendor7", "sie");
  WriteSetting("PBXType7", "999");
  WriteSetting("ConIP7", "10.1.2.3");
  WriteSetting("PBXEnable7", "01");  // enabled for the service too

  ASSERT_TRUE(StartAndLoad());
  EXPECT_TRUE(VisibleMessages().isEmpty());
  EXPECT_EQ(form()->accountKeyEdit->text(), "ACME-0042");
  EXPECT_TRUE(form()->debugLogCheck->isChecked());

  EXPECT_EQ(tab(2)->cmVendors->currentText(), "Avaya");
  EXPECT_EQ(Items(tab(2)->cmModels), QStringList({"IP Office 500", "Definity"}));
  EXPECT_EQ(tab(2)->cmModels->currentText(), "Definity");
  EXPECT_EQ(tab(2)->cmConType->currentText(), "TCP/IP");
  EXPECT_EQ(tab(2)->edtIP->text(), "pbx2.example.test");
  EXPECT_EQ(tab(2)->edtPort->text(), "2300");
  EXPECT_EQ(tab(2)->edtCon_User->text(), "smdr");
  EXPECT_EQ(tab(2)->edtConPass->text(), "s3cret pass");
  EXPECT_TRUE(tab(2)->chkEnable->isChecked());

  EXPECT_EQ(tab(5)->cmVendors->currentText(), "Panasonic");
  EXPECT_EQ(tab(5)->cmModels->currentText(), "KX-NS500");
  EXPECT_EQ(tab(5)->cmConType->currentText(), "COM PORT");
  EXPECT_FALSE(tab(5)->chkEnable->isChecked());

  EXPECT_EQ(tab(7)->cmVendors->currentText(), "Siemens");
  // Model 999 is not the one model listed, so the list fills but stays unselected.
  EXPECT_EQ(tab(7)->cmModels->count(), 1);
  EXPECT_EQ(tab(7)->cmModels->currentIndex(), -1) << "an unknown model leaves nothing selected";
  EXPECT_EQ(tab(7)->edtIP->text(), "10.1.2.3");
  EXPECT_TRUE(tab(7)->chkEnable->isChecked());

  for (int n : {1, 3, 4, 6, 8}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(tab(n)->cmVendors->currentIndex(), -1);
    EXPECT_EQ(tab(n)->cmModels->count(), 0);
    EXPECT_TRUE(tab(n)->edtIP->text().isEmpty());
  }
  // A vendor request, then one model request per stored vendor, in channel
  // order; the numeric identifier is used as the text it was stored as.
  EXPECT_EQ(catalogue_.targets(), (std::vector<std::string>{"/api/pbxvendors", "/api/pbxmodels/av",
                                                           "/api/pbxmodels/12", "/api/pbxmodels/sie"}));
}

TEST_F(SettingsFormTest, RequestsCarryTheCatalogueHeaders) {
  ASSERT_TRUE(StartAndLoad());
  auto requests = catalogue_.requests();
  // Only the vendor list is requested because no channel has a stored vendor.
  ASSERT_EQ(requests.size(), 1u);
  // Both headers are fixed values the catalogue server records for each request.
  EXPECT_EQ(requests[0].userAgent, "Mozilla/3.0 (compatible; Indy Library)");
  EXPECT_EQ(requests[0].accept, "text/html, */*");
}

// Vendor "dup" sits at indexes 0 and 2 and model "7" at indexes 0 and 1; the load picks index 2
// and index 1, the later match each time.
TEST_F(SettingsFormTest, ReselectionPicksTheLastEqualIdentifier) {
  catalogue_.Set("pbxvendors", R"([{"Name":"Alpha","id":"dup"},{"Name":"Beta","id":"x"},{"Name":"Gamma","id":"dup"}])");
  catalogue_.Set("pbxmodels/dup", R"([{"Name":"M1","id":"7"},{"Name":"M2","id":"7"},{"Name":"M3","id":"8"}])");
  WriteSetting("PBXVendor4", "dup");
  WriteSetting("PBXType4", "7");
  ASSERT_TRUE(StartAndLoad());
  EXPECT_EQ(tab(4)->cmVendors->currentText(), "Gamma");
  EXPECT_EQ(tab(4)->cmModels->currentText(), "M2");
}

TEST_F(SettingsFormTest, SaveOnTabThreeWritesOnlyChannelThreeAndTheAccount) {
  // Another channel's stored values must survive untouched.
  const std::map<std::string, std::string> others = {
      {"PBXVendor1", "sie"}, {"PBXType1", "301"}, {"ConType1", "1"}, {"ConIP1", "192.0.2.1"},
      {"PBXEnable1", "1"},   {"ConPassword6", "keep me"}, {"DebugLog", "0"}};
  for (const auto& [k, v] : others) WriteSetting(k, v);
  ASSERT_TRUE(StartAndLoad());
  const auto before = ReadAllSettings();

  PickVendor(3, 1);  // Panasonic, id 12
  // Index 1 is the vendor with identifier 12, so the models are those of pbxmodels/12 and
  // PickModel(3, 0) selects identifier 201.
  ASSERT_EQ(Items(tab(3)->cmModels), QStringList({"KX-TDA100", "KX-NS500"}));
  PickModel(3, 0);
  // Type index 1 is TCP/IP, which saves the address and port without the listen checks.
  tab(3)->cmConType->setCurrentIndex(1);
  // The address is stored as typed, spaces included, while the account key below is trimmed before
  // it is written.
  tab(3)->edtIP->setText(" 127.0.0.1 ");
  tab(3)->edtPort->setText("2300");
  tab(3)->edtCon_User->setText("smdr");
  tab(3)->edtConPass->setText("pw");
  tab(3)->chkEnable->setChecked(true);
  form()->accountKeyEdit->setText("  \tACME-0042 \t ");
  QTest::mouseClick(tab(3)->saveButton, Qt::LeftButton);
  EXPECT_EQ(TakeMessage(), "Saved..");

  // Besides channel 3's values, a save writes the FirstSetting3, FirstSetting, Login and
  // PackageLevel flags and the trimmed AccID.
  const std::map<std::string, std::string> written = {
      {"PBXType3", "201"},     {"PBXVendor3", "12"},     {"PBXID3", "3"},   {"PBXEnable3", "1"},
      {"ConType3", "1"},       {"ConIP3", " 127.0.0.1 "}, {"ConPort3", "2300"}, {"ConUser3", "smdr"},
      {"ConPassword3", "pw"},  {"FirstSetting3", "1"},  {"FirstSetting", "1"}, {"Login", "1"},
      {"PackageLevel", "4"},   {"AccID", "ACME-0042"}};
  // Overlaying the writes on the earlier snapshot means any other changed or removed key fails the
  // comparison.
  auto expected = before;
  for (const auto& [k, v] : written) expected[k] = v;
  EXPECT_EQ(ReadAllSettings(), expected);
  EXPECT_EQ(form()->accountKeyEdit->text(), "ACME-0042") << "the trimmed key goes back into the field";
}

// A PBX that calls the collector: the address is the PBX's, the port the
// one listened on, and there is no login.
void ExpectListenFields(PbxTab* t, bool listen) {
  EXPECT_EQ(t->ipLabel->text(), listen ? "PBX IP" : "IP");
  EXPECT_EQ(t->portLabel->text(), listen ? "LISTEN PORT" : "PORT");
  EXPECT_EQ(t->edtIP->toolTip().contains("only address allowed to connect"), listen) << t->edtIP->toolTip().toStdString();
  EXPECT_EQ(t->edtPort->toolTip().contains("listens"), listen);
  // Listen disables the login fields without clearing them.
  EXPECT_EQ(t->edtCon_User->isEnabled(), !listen);
  EXPECT_EQ(t->edtConPass->isEnabled(), !listen);
  EXPECT_EQ(t->userLabel->isEnabled(), !listen);
  EXPECT_TRUE(t->edtIP->isEnabled());
  EXPECT_TRUE(t->edtPort->isEnabled());
}

// Channel 6 is stored as type 2, which loads as TCP/IP LISTEN; its user name is still loaded into
// the disabled field.
TEST_F(SettingsFormTest, ListenTypeLoadsSavesAndTakesNoLogin) {
  WriteSetting("PBXVendor6", "av");
  WriteSetting("PBXType6", "101");
  WriteSetting("ConType6", "2");
  WriteSetting("ConIP6", "192.168.1.20");
  WriteSetting("ConPort6", "5000");
  WriteSetting("ConUser6", "kept");
  ASSERT_TRUE(StartAndLoad());
  EXPECT_TRUE(VisibleMessages().isEmpty());
  EXPECT_EQ(tab(6)->cmConType->currentText(), "TCP/IP LISTEN");
  EXPECT_EQ(tab(6)->edtIP->text(), "192.168.1.20");
  EXPECT_EQ(tab(6)->edtPort->text(), "5000");
  EXPECT_EQ(tab(6)->edtCon_User->text(), "kept");
  {
    SCOPED_TRACE("loaded as listen");
    ExpectListenFields(tab(6), true);
  }
  {
    SCOPED_TRACE("other tabs");
    ExpectListenFields(tab(5), false);
  }

  // Chosen from the list on tab 3, as a user does.
  PickVendor(3, 0);
  PickModel(3, 0);
  while (tab(3)->cmConType->currentIndex() < 2) QTest::keyClick(tab(3)->cmConType, Qt::Key_Down);
  {
    SCOPED_TRACE("chosen as listen");
    ExpectListenFields(tab(3), true);
  }
  // Only the address and port are filled; the login fields stay empty since listen takes none.
  tab(3)->edtIP->setText("::1");
  tab(3)->edtPort->setText("5001");
  tab(3)->chkEnable->setChecked(true);
  const auto before = ReadAllSettings();
  QTest::mouseClick(tab(3)->saveButton, Qt::LeftButton);
  EXPECT_EQ(TakeMessage(), "Saved..");
  auto after = ReadAllSettings();
  EXPECT_EQ(after["ConType3"], "2");
  EXPECT_EQ(after["ConIP3"], "::1");
  EXPECT_EQ(after["ConPort3"], "5001");
  EXPECT_EQ(after["PBXEnable3"], "1");
  // Saving tab 3 leaves channel 6's stored values as they were.
  for (const char* untouched : {"ConType6", "ConIP6", "ConPort6", "ConUser6"}) EXPECT_EQ(after[untouched], before.at(untouched));

  // Back to TCP/IP: the login fields come back with what they held.
  tab(6)->cmConType->setCurrentIndex(1);
  {
    SCOPED_TRACE("back to telnet");
    ExpectListenFields(tab(6), false);
  }
  // The loaded user name survives the switch to listen and back.
  EXPECT_EQ(tab(6)->edtCon_User->text(), "kept");
}

TEST_F(SettingsFormTest, ListenTypeNeedsThePbxAddressAndAPort) {
  struct Case {
    int type;
    const char* ip;
    const char* port;
    const char* messagePart;  // nullptr: saved
  };
  // Only type 2 is checked. The address must be an IP address, not a host name, and the port a
  // whole number from 1 to 65535; types 0 and 1 save anything.
  const Case cases[] = {
      {2, "", "5000", "The PBX's IP address is required"},
      {2, "  ", "5000", "The PBX's IP address is required"},
      {2, "pbx.example.test", "5000", "'pbx.example.test' is not an IP address"},
      {2, "192.168.1.300", "5000", "is not an IP address"},
      {2, "192.168.1.20", "", "the port to listen on must be a number from 1 to 65535."},
      {2, "192.168.1.20", "0", "from 1 to 65535, not '0'"},
      {2, "192.168.1.20", "65536", "not '65536'"},
      {2, "192.168.1.20", "50 00", "not '50 00'"},
      {2, "fe80::1", "65535", nullptr},
      {2, " 10.0.0.9 ", "1", nullptr},
      // The other types save what is typed, as they always did.
      {1, "", "", nullptr},
      {0, "not an address", "x", nullptr},
  };
  ASSERT_TRUE(StartAndLoad());
  PickVendor(3, 0);
  PickModel(3, 0);
  // Each case sets type, address and port on tab 3 and saves. A nullptr messagePart expects
  // "Saved.." and the stored values; otherwise it expects the message and an unchanged store.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " / " + c.port + " type " + std::to_string(c.type));
    tab(3)->cmConType->setCurrentIndex(c.type);
    tab(3)->edtIP->setText(c.ip);
    tab(3)->edtPort->setText(c.port);
    // The snapshot is taken per case, so a refused save is compared against whatever earlier cases
    // saved.
    const auto before = ReadAllSettings();
    QTest::mouseClick(tab(3)->saveButton, Qt::LeftButton);
    const std::string message = TakeMessage();
    if (!c.messagePart) {
      EXPECT_EQ(message, "Saved..");
      EXPECT_EQ(ReadSetting("ConType3"), std::to_string(c.type));
      EXPECT_EQ(ReadSetting("ConIP3"), c.ip);
      EXPECT_EQ(ReadSetting("ConPort3"), c.port);
      continue;
    }
    EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
    // A refused save names the type and the tab, then the reason, and ends by saying nothing was
    // saved.
    EXPECT_TRUE(message.starts_with("TCP/IP LISTEN on tab \"PBX info 3\": ")) << message;
    EXPECT_TRUE(message.ends_with(" Nothing was saved.")) << message;
    EXPECT_EQ(ReadAllSettings(), before);
  }
}

// With nothing picked, the save message names the vendor. A picked vendor alone leaves the model
// index at -1, so the next save message names the model.
TEST_F(SettingsFormTest, SaveWithoutVendorOrModelWritesNothing) {
  ASSERT_TRUE(StartAndLoad());
  const auto before = ReadAllSettings();
  form()->accountKeyEdit->setText("ACME");

  QTest::mouseClick(tab(1)->saveButton, Qt::LeftButton);  // no vendor
  std::string message = TakeMessage();
  EXPECT_NE(message.find("vendor"), std::string::npos) << message;
  EXPECT_NE(message, "Saved..");

  PickVendor(1, 0);  // vendor, but no model yet
  QTest::mouseClick(tab(1)->saveButton, Qt::LeftButton);
  message = TakeMessage();
  EXPECT_NE(message.find("model"), std::string::npos) << message;
  EXPECT_EQ(ReadAllSettings(), before);
}

TEST_F(SettingsFormTest, AccountKeyWithControlCharactersIsRefused) {
  ASSERT_TRUE(StartAndLoad());
  PickVendor(1, 0);
  PickModel(1, 0);
  const auto before = ReadAllSettings();
  // A line break in the key is refused before anything is written.
  form()->accountKeyEdit->setText("ACME\r\nX-Injected: 1");
  QTest::mouseClick(tab(1)->saveButton, Qt::LeftButton);
  EXPECT_NE(TakeMessage().find("control characters"), std::string::npos);
  EXPECT_EQ(ReadAllSettings(), before);
}

TEST_F(SettingsFormTest, PickingAnotherVendorEmptiesAndRefillsTheModels) {
  ASSERT_TRUE(StartAndLoad());
  PickVendor(2, 0);
  ASSERT_EQ(Items(tab(2)->cmModels), QStringList({"IP Office 500", "Definity"}));
  PickModel(2, 1);
  ASSERT_EQ(tab(2)->cmModels->currentText(), "Definity");

  // Going from index 0 to 2 by key presses passes index 1, so its models are requested on the way.
  // The check asks only that index 2's models were requested and are the ones shown.
  PickVendor(2, 2);
  EXPECT_EQ(Items(tab(2)->cmModels), QStringList({"HiPath 3000"}));
  EXPECT_EQ(Items(tab(2)->cmModelsID), QStringList({"301"}));
  EXPECT_EQ(tab(2)->cmModels->currentIndex(), -1);
  EXPECT_EQ(tab(1)->cmModels->count(), 0) << "other tabs keep their lists";
  // Stepping through Panasonic on the way asked for its models too; the
  // later pick wins whichever reply comes last.
  auto targets = catalogue_.targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/pbxmodels/sie"), targets.end());
}

TEST_F(SettingsFormTest, VendorIdentifiersArePercentEncodedInTheModelPath) {
  catalogue_.Set("pbxvendors", R"([{"Name":"Odd","id":"a b/../?x=1"}])");
  // The stored reply path is the percent-encoded form: space, slash, question mark and equals sign
  // are encoded and the dots stay, so the identifier stays one path segment.
  catalogue_.Set("pbxmodels/a%20b%2F..%2F%3Fx%3D1", R"([{"Name":"Only","id":"1"}])");
  ASSERT_TRUE(StartAndLoad());
  PickVendor(1, 0);
  EXPECT_EQ(catalogue_.targets().back(), "/api/pbxmodels/a%20b%2F..%2F%3Fx%3D1");
  EXPECT_EQ(Items(tab(1)->cmModels), QStringList({"Only"}));
}

// One broken reply case; messagePart is a fragment the load's message must contain.
struct BrokenCatalogue {
  const char* name;
  const char* vendorsBody;
  int vendorsStatus;
  const char* modelsBody;  // for vendor "av", stored for channel 1
  int modelsStatus;
  const char* messagePart;
};

class BrokenCatalogueTest : public SettingsFormTest, public ::testing::WithParamInterface<BrokenCatalogue> {};

// The load must end not completed with one message, yet leave the splash hidden and the tabs
// usable.
TEST_P(BrokenCatalogueTest, EndsTheLoadWithAMessageAndLeavesTheFormUsable) {
  const BrokenCatalogue& c = GetParam();
  catalogue_.Set("pbxvendors", c.vendorsBody, c.vendorsStatus);
  // Channel 1's stored vendor av is what brings the model reply into play.
  catalogue_.Set("pbxmodels/av", c.modelsBody, c.modelsStatus);
  WriteSetting("PBXVendor1", "av");
  WriteSetting("ConIP2", "10.0.0.5");  // needs no catalogue

  EXPECT_FALSE(StartAndLoad());
  std::string message = TakeMessage();
  EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
  EXPECT_EQ(tab(2)->edtIP->text(), "10.0.0.5") << "what needs no catalogue is loaded all the same";
  EXPECT_TRUE(form()->pagetab->isEnabled());
  EXPECT_TRUE(tab(2)->saveButton->isEnabled());
  EXPECT_FALSE(windows().splash()->isVisible());
}

// The first five cases break the vendor reply or leave out the stored vendor; the last two break
// only the model reply for channel 1's vendor.
INSTANTIATE_TEST_SUITE_P(
    Replies, BrokenCatalogueTest,
    ::testing::Values(
        BrokenCatalogue{"VendorsStatus500", "oops", 500, "[]", 200, "HTTP status 500"},
        BrokenCatalogue{"VendorsNotJson", "<html>maintenance</html>", 200, "[]", 200, "not JSON"},
        BrokenCatalogue{"VendorsNotArray", R"({"Name":"x","id":"1"})", 200, "[]", 200, "not a JSON array"},
        BrokenCatalogue{"VendorWithoutId", R"([{"Name":"Avaya"}])", 200, "[]", 200, "\"id\""},
        BrokenCatalogue{"StoredVendorMissing", R"([{"Name":"Other","id":"zz"}])", 200, "[]", 200,
                        "PBXVendor1"},
        BrokenCatalogue{"ModelsStatus404", kVendors, 200, "gone", 404, "HTTP status 404"},
        BrokenCatalogue{"ModelsMalformed", kVendors, 200, R"([{"id":"1"}])", 200, "\"Name\""}),
    [](const ::testing::TestParamInfo<BrokenCatalogue>& p) { return std::string(p.param.name); });

TEST_F(SettingsFormTest, UnreachableCatalogueEndsTheLoadWithAMessage) {
  // An address where the request cannot connect ends the load with a message.
  WriteSetting("CatalogueURL", "http://127.0.0.1:1/api/");
  EXPECT_FALSE(StartAndLoad());
  EXPECT_NE(TakeMessage().find("could not be reached"), std::string::npos);
}

// A stored number that does not parse fails the load and is reported by key, while its control
// shows no value.
TEST_F(SettingsFormTest, MalformedStoredNumberIsReportedAndShownAsNoValue) {
  WriteSetting("ConType4", "serial");
  WriteSetting("DebugLog", "1");
  EXPECT_FALSE(StartAndLoad());
  std::string message = TakeMessage();
  EXPECT_NE(message.find("ConType4: 'serial' is not a valid integer value"), std::string::npos) << message;
  EXPECT_EQ(tab(4)->cmConType->currentIndex(), -1) << "no connection type shown rather than a wrong one";
  EXPECT_TRUE(form()->debugLogCheck->isChecked()) << "the other values load";
}

TEST_F(SettingsFormTest, DebugSwitchSaveWritesOnlyDebugLog) {
  ASSERT_TRUE(StartAndLoad());
  const auto before = ReadAllSettings();
  // Each round compares with the same first snapshot, so only DebugLog may differ, as "1" and then
  // "0".
  for (bool checked : {true, false}) {
    form()->debugLogCheck->setChecked(checked);
    QTest::mouseClick(form()->saveDebugLogButton, Qt::LeftButton);
    EXPECT_EQ(TakeMessage(), "Saved..");
    auto expected = before;
    expected["DebugLog"] = checked ? "1" : "0";
    EXPECT_EQ(ReadAllSettings(), expected);
  }
}

// The "Setup" dialog that the serial settings button opened, once visible.
settings::SerialSetupDialog* WaitForSetupDialog() {
  // found keeps the last visible dialog seen and stays nullptr if none appears within 5 s.
  settings::SerialSetupDialog* found = nullptr;
  (void)QTest::qWaitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<settings::SerialSetupDialog*>(w); d && d->isVisible()) found = d;
    return found != nullptr;
  }, 5000);
  return found;
}

TEST_F(SettingsFormTest, SerialSettingsDialogWritesTheTabsFileEvenOnCancel) {
  ASSERT_TRUE(StartAndLoad());
  const std::string ini2 = appDir_ / "comport2.ini";
  // Tab 2 is page index 1; its serial settings go to comport2.ini in the private program
  // directory.
  form()->pagetab->setCurrentIndex(1);

  QTest::mouseClick(tab(2)->comPortButton, Qt::LeftButton);
  settings::SerialSetupDialog* dialog = WaitForSetupDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Setup");
  // A tab with no file yet opens the dialog at COM1 and 9600.
  EXPECT_EQ(dialog->port->currentText(), "COM1");
  EXPECT_EQ(dialog->baudRate->currentText(), "9600");
  dialog->baudRate->setCurrentText("19200");  // then thrown away
  QTest::mouseClick(dialog->cancelButton, Qt::LeftButton);
  // The test waits until the file has content. Cancel still writes the dialog's defaults and sets
  // FirstSetting2 but not FirstSetting.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ReadFile(ini2).size() > 0; }, 5000));
  EXPECT_EQ(ReadFile(ini2),
            "[ComPort1]\r\nPort=COM1\r\nBaudRate=9600\r\nStopBits=1\r\nDataBits=8\r\nParity=None\r\n"
            "FlowControl=None\r\n");
  EXPECT_EQ(ReadSetting("FirstSetting2"), "1");
  EXPECT_TRUE(ReadSetting("FirstSetting").empty());

  // OK applies the choices to the one serial-port object, which the next
  // dialog (on any tab) starts from.
  form()->pagetab->setCurrentIndex(4);
  QTest::mouseClick(tab(5)->comPortButton, Qt::LeftButton);
  dialog = WaitForSetupDialog();
  ASSERT_NE(dialog, nullptr);
  dialog->port->setCurrentText("/dev/ttyUSB3");
  dialog->baudRate->setCurrentText("19200");
  dialog->dataBits->setCurrentText("7");
  dialog->parity->setCurrentText("Even");
  // After OK the choices land in comport5.ini and in the port owner's shared settings, while
  // comport2.ini keeps 9600.
  QTest::mouseClick(dialog->okButton, Qt::LeftButton);
  const std::string ini5 = appDir_ / "comport5.ini";
  ASSERT_TRUE(QTest::qWaitFor([&] { return ReadFile(ini5).size() > 0; }, 5000));
  SerialSettings loaded;
  LoadComPortIni(ini5, loaded);
  EXPECT_EQ(loaded.port, "/dev/ttyUSB3");
  EXPECT_EQ(loaded.baudRate, 19200);
  EXPECT_EQ(loaded.dataBits, 7);
  EXPECT_EQ(loaded.parity, Parity::Even);
  EXPECT_EQ(windows().portOwner()->comPort1Settings().port, "/dev/ttyUSB3");
  EXPECT_EQ(ReadSetting("FirstSetting5"), "1");
  EXPECT_NE(ReadFile(ini2).find("BaudRate=9600"), std::string::npos) << "tab 2's file is left alone";
}

// Records the addresses handed to the desktop's browser.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  // Each address the desktop hands over, in order.
  QList<QUrl> urls;
 public slots:
  // Called by name through QDesktopServices::setUrlHandler, so it must stay a slot.
  void open(const QUrl& url) { urls << url; }
};

TEST_F(SettingsFormTest, AboutBoxShowsTheStampedVersionAndHelpOpensTheBrowser) {
  ASSERT_TRUE(StartAndLoad());
  UrlRecorder recorder;
  // While registered, https addresses go to the recorder instead of a browser; it is removed after
  // both clicks.
  QDesktopServices::setUrlHandler("https", &recorder, "open");

  QTest::mouseClick(form()->aboutButton, Qt::LeftButton);
  settings::AboutBox* about = windows().frmAbout();
  ASSERT_TRUE(QTest::qWaitFor([&] { return about->isVisible(); }, 5000));
  EXPECT_EQ(about->windowTitle(), "About");
  EXPECT_EQ(about->size(), QSize(346, 135));
  // The test program carries the project's version stamp, as tarvexsettings does.
  EXPECT_EQ(about->versionLabel()->text().toStdString(), "Ver : " + VersionString(ReadFileVersion(ModulePath())));
  EXPECT_EQ(about->versionLabel()->text().toStdString(), std::string("Ver : ") + TARVEX_PROJECT_VERSION);
  QTest::mouseClick(about->siteLink(), Qt::LeftButton);
  QTest::mouseClick(about->findChild<QPushButton*>("okButton"), Qt::LeftButton);
  EXPECT_FALSE(about->isVisible());

  QTest::mouseClick(form()->helpButton, Qt::LeftButton);
  QDesktopServices::unsetUrlHandler("https");
  // The site link gives the first address and the help button the second, whose path and query are
  // checked.
  ASSERT_EQ(recorder.urls.size(), 2);
  EXPECT_EQ(recorder.urls[0].toString(), about->siteLink()->text());
  EXPECT_EQ(recorder.urls[1].path(), "/article.php");
  EXPECT_EQ(recorder.urls[1].query(), "id=2&page=Knowledgebase");
}

}  // namespace
}  // namespace tarvex::test

#include "settings_form_test.moc"
