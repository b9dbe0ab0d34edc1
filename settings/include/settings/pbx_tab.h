// One "PBX info <n>" page, drawn from the one page description: the eight
// pages are eight instances, told apart by their channel number. Widgets
// only; the form wires them to the core's logic.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <map>

#include "settings/catalogue_model.h"
#include "settings_core/form.h"

namespace tarvex::settings {

class PbxTab : public QWidget {
  Q_OBJECT
 public:
  // `vendors` is the vendor list shared by all pages.
  PbxTab(int channel, CatalogueModel* vendors, QWidget* parent = nullptr);
  int channel() const { return channel_; }

  // The page's control of that description entry.
  QWidget* control(ControlId id) const { return controls_.at(id); }
  CatalogueModel* models() const { return models_; }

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
  // The captions of the four connection fields.
  QLabel* ipLabel;
  QLabel* portLabel;
  QLabel* userLabel;
  QLabel* passwordLabel;

 private:
  int channel_;
  CatalogueModel* models_;
  std::map<ControlId, QWidget*> controls_;
};

}  // namespace tarvex::settings
