// One "PBX info <n>" tab: the controls of one channel. The eight tabs are
// eight instances of this class, told apart by their channel number.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "settings/catalogue_model.h"
#include "settings/stored_text.h"

namespace tarvex::settings {

// What a channel's Save writes, gathered from the tab before any write.
// A value is nullopt when its stored value could not be loaded and its
// control has not been set since: Save then leaves the stored value as it is.
struct ChannelValues {
  std::string pbxId;                     // PBXID<n>
  std::optional<std::string> enable;     // PBXEnable<n>: "1" or "0"
  std::optional<std::string> conType;    // ConType<n>
  std::optional<std::string> ip, port, user, password;
};

class PbxTab : public QWidget {
  Q_OBJECT
 public:
  // `vendors` is the vendor list shared by all tabs.
  PbxTab(int channel, CatalogueModel* vendors, QWidget* parent = nullptr);
  int channel() const { return channel_; }

  // Visible lists show catalogue names; the hidden twins show, at the same
  // positions, the identifiers (columns of one model).
  QComboBox* cmVendors;
  QComboBox* cmVendorsID;
  QComboBox* cmModels;
  QComboBox* cmModelsID;
  QComboBox* cmPBXID;
  QComboBox* cmConType;
  QCheckBox* chkEnable;
  QLineEdit* edtIP;
  QLineEdit* edtPort;
  QLineEdit* edtCon_User;
  QLineEdit* edtConPass;
  QPushButton* saveButton;     // "Save"
  QPushButton* comPortButton;  // "Com Port Settings"
  // The captions of the four connection fields; IP and PORT name the PBX's
  // address and the port listened on while "TCP/IP LISTEN" is chosen.
  QLabel* ipLabel;
  QLabel* portLabel;
  QLabel* userLabel;
  QLabel* passwordLabel;

  CatalogueModel* models() const { return models_; }

  // Identifier at the selected index of the visible list, if any.
  std::optional<std::string> SelectedVendorId() const;
  std::optional<std::string> SelectedModelId() const;

  // Selects, in the visible list, the entry whose identifier equals `id`
  // exactly; with several equal entries the last one wins, with none the
  // selection stays as it was.
  void ReselectVendor(const std::string& id);
  void ReselectModel(const std::string& id);

  // Loads the channel's stored values that need no catalogue: connection
  // type, address, port, user, password and the Enable box. A value that
  // cannot be read or parsed leaves its control showing no value (no
  // connection type, a grey Enable box, an empty field) and is named in
  // the returned messages.
  std::vector<std::string> LoadStored();

  // Everything but the identifiers, which the caller checks first.
  ChannelValues Gather() const;

  // Why the chosen connection type cannot work with the fields as typed,
  // for a message that goes on "Nothing was saved."; empty when it can.
  // Only "TCP/IP LISTEN" is checked: the PBX's IP address and the port to
  // listen on (1 to 65535) are required there.
  std::string ConnectionProblem() const;

 signals:
  // The user picked a vendor from the list (not a selection made by code).
  void vendorPicked(int channel);

 private:
  // Captions, hints and enabled fields for the chosen connection type.
  void ShowConnectionType();

  int channel_;
  CatalogueModel* vendors_;
  CatalogueModel* models_;
  StoredText ip_, port_, user_, password_;
};

}  // namespace tarvex::settings
