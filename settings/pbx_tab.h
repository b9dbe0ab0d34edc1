// One "PBX info <n>" tab: the controls of one channel. The eight tabs are
// eight instances of this class, told apart by their channel number.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <optional>
#include <string>

#include "settings/catalogue_client.h"

namespace tarvex::settings {

// What a channel's Save writes, gathered from the tab before any write.
struct ChannelValues {
  std::string pbxType;    // PBXType<n>: model identifier
  std::string pbxVendor;  // PBXVendor<n>: vendor identifier
  std::string pbxId;      // PBXID<n>
  std::string enable;     // PBXEnable<n>: "1" or "0"
  std::string conType;    // ConType<n>
  std::string ip, port, user, password;
};

class PbxTab : public QWidget {
  Q_OBJECT
 public:
  PbxTab(int channel, QWidget* parent = nullptr);
  int channel() const { return channel_; }

  // Visible lists show catalogue names; the hidden twins hold, at the same
  // positions, the identifiers.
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

  void ClearVendors();
  void AppendVendors(const CatalogueList& list);
  void ClearModels();
  void AppendModels(const CatalogueList& list);

  // Identifier at the selected index of the visible list, if any.
  std::optional<std::string> SelectedVendorId() const;
  std::optional<std::string> SelectedModelId() const;

  // Selects, in the visible list, the entry whose identifier equals `id`
  // exactly; with several equal entries the last one wins, with none the
  // selection stays as it was.
  void ReselectVendor(const std::string& id);
  void ReselectModel(const std::string& id);

  // Everything but the identifiers, which the caller checks first.
  ChannelValues Gather() const;

 signals:
  // The user picked a vendor from the list (not a selection made by code).
  void vendorPicked(int channel);

 private:
  int channel_;
};

}  // namespace tarvex::settings
