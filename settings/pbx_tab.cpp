/*
 * Builds one channel page from the shared page description. The description's widgets are created
 * once and indexed by ControlId, then cast to the named members. The four catalogue lists are
 * bound to two models: the vendor model shared by all pages and this page's own model list. Each
 * visible list shows the name column and its hidden twin shows the identifier column of the same
 * rows.
 */
#include "settings/pbx_tab.h"

#include <QListView>

#include "settings/control_widgets.h"

namespace tarvex::settings {
namespace {

// Shows one column of a catalogue model, in rows of one height.
void ShowColumn(QComboBox* box, CatalogueModel* model, int column) {
  box->setModel(model);
  box->setModelColumn(column);
  // Uniform row heights let the view skip measuring each row.
  if (auto* list = qobject_cast<QListView*>(box->view())) list->setUniformItemSizes(true);
  // A new list must not pick its first entry by itself.
  QObject::connect(model, &QAbstractItemModel::modelReset, box, [box] { box->setCurrentIndex(-1); });
}

}  // namespace

PbxTab::PbxTab(int channel, CatalogueModel* vendors, QWidget* parent)
    : QWidget(parent), channel_(channel), models_(new CatalogueModel(this)) {
  setObjectName(QString("TabSheet%1").arg(channel));
  const std::span<const ControlSpec> specs = PageControls();
  const std::vector<QWidget*> widgets = CreateControls(specs, channel, this);
  // CreateControls returns widgets in the order of specs, so index i pairs each widget with its
  // spec's id.
  for (std::size_t i = 0; i < specs.size(); ++i) controls_[specs[i].id] = widgets[i];
  // at() throws when the description lacks an id, and qobject_cast yields null when the widget is
  // not of the member's type.
  auto get = [this]<typename W>(W*& member, ControlId id) { member = qobject_cast<W*>(controls_.at(id)); };
  get(cmVendors, ControlId::cmVendors);
  get(cmVendorsID, ControlId::cmVendorsID);
  get(cmModels, ControlId::cmModels);
  get(cmModelsID, ControlId::cmModelsID);
  get(cmPBXID, ControlId::cmPBXID);
  get(cmConType, ControlId::cmConType);
  get(chkEnable, ControlId::chkEnable);
  get(edtIP, ControlId::edtIP);
  get(edtPort, ControlId::edtPort);
  get(edtCon_User, ControlId::edtCon_User);
  get(edtConPass, ControlId::edtConPass);
  get(saveButton, ControlId::SaveButton);
  get(comPortButton, ControlId::ComPortButton);
  get(ipLabel, ControlId::IpLabel);
  get(portLabel, ControlId::PortLabel);
  get(userLabel, ControlId::UserLabel);
  get(passwordLabel, ControlId::PasswordLabel);
  // Vendors come from the model shared with every page; models come from this page's model, which
  // is owned as its child.
  ShowColumn(cmVendors, vendors, CatalogueModel::kNameColumn);
  ShowColumn(cmVendorsID, vendors, CatalogueModel::kIdColumn);
  ShowColumn(cmModels, models_, CatalogueModel::kNameColumn);
  ShowColumn(cmModelsID, models_, CatalogueModel::kIdColumn);
}

}  // namespace tarvex::settings
