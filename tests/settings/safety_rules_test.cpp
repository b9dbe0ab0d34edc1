// What the settings application refuses before it can harm the collector:
// catalogue identifiers that cannot be stored, account keys that climb out
// of their folder, and a terminal that would grow without end. Real widgets
// against a loopback catalogue, a real pseudo-terminal.
#include <map>

#include "config/comport_ini.h"
#include "config/settings_catalogue.h"
#include "settings/port_owner.h"
#include "settings_core/connection_session.h"
#include "tests/settings/form_fixture.h"
#include "tests/support/pty_pair.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

QStringList Items(const QComboBox* box) {
  QStringList items;
  for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
  return items;
}

// One catalogue reply pair. offeredVendors and offeredModels are the combo texts expected after
// the load, and named holds fragments the load's message must contain; an empty named means the
// load completes with no message.
struct IdCase {
  const char* name;
  const char* vendors;     // the vendor reply; the stored vendor is "av"
  const char* models;      // the model reply for "av"
  QStringList offeredVendors;
  QStringList offeredModels;
  std::vector<std::string> named;  // what the load's message names
};

class CatalogueIdTest : public FormTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(CatalogueIdTest, IdentifiersThatCannotBeStoredAreNotOfferedAndNamed) {
  const IdCase& c = GetParam();
  catalogue_.Set("pbxvendors", c.vendors);
  catalogue_.Set("pbxmodels/av", c.models);
  WriteSetting("PBXVendor1", "av");
  const bool completed = StartAndLoad();
  EXPECT_EQ(Items(tab(1)->cmVendors), c.offeredVendors);
  EXPECT_EQ(Items(tab(1)->cmModels), c.offeredModels);
  // cmModelsID holds each offered model's identifier at the same index, so a refused model must be
  // dropped from both lists.
  EXPECT_EQ(Items(tab(1)->cmModelsID).size(), c.offeredModels.size()) << "the twins stay in step";
  // Only a load that did not complete leaves a message box to take.
  const std::string message = completed ? std::string() : TakeMessage();
  EXPECT_EQ(completed, c.named.empty()) << message;
  for (const std::string& n : c.named) {
    EXPECT_NE(message.find(n), std::string::npos) << n << " in: " << message;
    EXPECT_NE(message.find("not offered"), std::string::npos) << message;
  }
}

// The cases mark the accepted range. 2147483647 and the text "-7" are kept. 99999999999 is too
// large, and 1e+16, 3.0 and the text "3.0" are not plain whole numbers, so each of these is
// refused and named.
INSTANTIATE_TEST_SUITE_P(
    Replies, CatalogueIdTest,
    ::testing::Values(
        IdCase{"WholeNumbersAndDecimalText", R"([{"Name":"Avaya","id":"av"}])",
               R"([{"Name":"M1","id":42},{"Name":"M2","id":"-7"},{"Name":"M3","id":2147483647}])",
               {"Avaya"}, {"M1", "M2", "M3"}, {}},
        IdCase{"ModelFloatsAndTooLarge", R"([{"Name":"Avaya","id":"av"}])",
               R"([{"Name":"Exp","id":1e+16},{"Name":"Good","id":5},{"Name":"Fraction","id":3.0},)"
               R"({"Name":"Big","id":99999999999}])",
               {"Avaya"}, {"Good"}, {"\"Exp\" with the identifier 1e+16", "\"Fraction\" with the identifier 3.0",
                                     "\"Big\" with the identifier 99999999999"}},
        IdCase{"ModelTextThatIsNoNumber", R"([{"Name":"Avaya","id":"av"}])",
               R"([{"Name":"Word","id":"x1"},{"Name":"Spelled","id":"3.0"},{"Name":"Ok","id":"8"}])",
               {"Avaya"}, {"Ok"}, {"\"Word\" with the identifier x1", "\"Spelled\" with the identifier 3.0"}},
        IdCase{"VendorNumbers", R"([{"Name":"Avaya","id":"av"},{"Name":"Huge","id":1e+16},{"Name":"Twelve","id":12}])",
               R"([])", {"Avaya", "Twelve"}, {}, {"vendor \"Huge\" with the identifier 1e+16"}}),
    [](const ::testing::TestParamInfo<IdCase>& p) { return std::string(p.param.name); });

class SafetyRulesTest : public FormTest {
 protected:
  SafetyRulesTest() {
    catalogue_.Set("pbxvendors", R"([{"Name":"Avaya","id":"av"}])");
    catalogue_.Set("pbxmodels/av", R"([{"Name":"IP Office 500","id":"101"}])");
  }
};

// Channel 2 has a stored vendor and model so its Save gets as far as the account key check.
TEST_F(SafetyRulesTest, AccountKeysThatLeaveTheirFolderAreRefusedAndNothingIsWritten) {
  WriteSetting("PBXVendor2", "av");
  WriteSetting("PBXType2", "101");
  WriteSetting("AccID", "ACME-1");
  ASSERT_TRUE(StartAndLoad());
  form()->pagetab->setCurrentIndex(1);
  const auto before = ReadAllSettings();
  // Each key holds "/" or "..", even after trimming as in " /etc "; the whole store is compared
  // after every attempt.
  for (const char* key : {"ACME/1", "../ACME", "AC..ME", "..", " /etc "}) {
    SCOPED_TRACE(key);
    form()->accountKeyEdit->setText(key);
    QTest::mouseClick(tab(2)->saveButton, Qt::LeftButton);
    const std::string message = TakeMessage();
    EXPECT_NE(message.find("must not contain \"/\" or \"..\""), std::string::npos) << message;
    EXPECT_NE(message.find("Nothing was saved"), std::string::npos) << message;
    EXPECT_EQ(ReadAllSettings(), before);
  }
  // A single dot is an ordinary character of a key.
  form()->accountKeyEdit->setText("ACME.1");
  QTest::mouseClick(tab(2)->saveButton, Qt::LeftButton);
  EXPECT_EQ(TakeMessage(), "Saved..");
  EXPECT_EQ(ReadSetting("AccID"), "ACME.1");
}

TEST_F(SafetyRulesTest, TerminalAndRelayBufferKeepOnlyTheNewestText) {
  PtyPair pty;
  // Channel 1 is serial and its comport ini names the pseudo-terminal, so Open reads what the test
  // writes.
  WriteSetting("ConType1", "0");
  SerialSettings s;
  s.port = pty.PortPath();
  SaveComPortIni(ComPortIniPath(appDir_.path().string() + "/", 1), s);
  ASSERT_TRUE(StartAndLoad());
  QTest::mouseClick(form()->openButton, Qt::LeftButton);
  // The first indicator lights once the port is open, so writes start only after that.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form()->comLeds[0]->isLit(); }, 5000));

  // 640 KiB of numbered call lines, then a last line to wait for.
  const std::size_t limit = settings::TerminalBuffer::kLimit;
  std::string block;
  // Each line is 44 bytes, so a block is 90112 bytes; blocks go out until at least two and a half
  // times the limit has been sent.
  for (int i = 0; i < 2048; ++i) block += "CALL " + std::to_string(100000 + i) + " 0123456789 ABCDEFGHIJ 00:01:02\r\n";
  std::size_t sent = 0;
  while (sent < 2 * limit + limit / 2) {
    pty.Write(block);
    sent += block.size();
    // The pause lets the application read between blocks.
    QTest::qWait(20);
  }
  pty.Write("LAST LINE");
  auto text = [&] { return form()->terminalView->toPlainText(); };
  ASSERT_TRUE(QTest::qWaitFor([&] { return text().endsWith("LAST LINE"); }, 20000)) << text().right(80).toStdString();
  // Both the terminal view and the port owner's relay buffer must stay at or below their limits
  // while still ending with the last text written.
  EXPECT_LE(static_cast<std::size_t>(text().size()), limit);
  EXPECT_GE(static_cast<std::size_t>(text().size()), limit / 2) << "the newest text stays";
  EXPECT_TRUE(text().startsWith("CALL ")) << "whole lines are dropped: " << text().left(40).toStdString();
  EXPECT_LE(static_cast<std::size_t>(windows().portOwner()->relay().size()), settings::SerialPortOwner::kRelayLimit);
  EXPECT_TRUE(windows().portOwner()->relay().endsWith("LAST LINE"));
}

}  // namespace
}  // namespace tarvex::test
