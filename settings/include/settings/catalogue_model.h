// A catalogue list (vendors or models) held once for the drop-down lists
// that show it: column 0 the names (the visible list), column 1 the
// identifiers (its hidden twin). Row i of both columns is element i of the
// reply, so the twins cannot drift apart, and the eight pages' vendor lists
// share one model instead of eight copies: a list of any length is put in
// place in one step, without adding items one by one.
#pragma once

#include <QAbstractTableModel>
#include <memory>

#include "settings_core/catalogue_client.h"

namespace tarvex::settings {

class CatalogueModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  static constexpr int kNameColumn = 0;
  static constexpr int kIdColumn = 1;

  explicit CatalogueModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // Replaces the whole list (views see one reset).
  void Reset(std::shared_ptr<const CatalogueList> list);

 private:
  std::shared_ptr<const CatalogueList> list_ = std::make_shared<CatalogueList>();
};

}  // namespace tarvex::settings
