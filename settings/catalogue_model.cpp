/*
 * Shows a shared, read-only catalogue list to Qt views as a flat two-column table with one row per
 * entry. Reset swaps the list between beginResetModel and endResetModel so attached views discard
 * their rows and read again.
 */
#include "settings/catalogue_model.h"

namespace tarvex::settings {

int CatalogueModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(list_->size());
}

int CatalogueModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant CatalogueModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || (role != Qt::DisplayRole && role != Qt::EditRole))
    return {};
  const CatalogueEntry& e = (*list_)[static_cast<size_t>(index.row())];
  // kNameColumn shows the name, and every other column shows the id.
  return QString::fromStdString(index.column() == kNameColumn ? e.name : e.id);
}

void CatalogueModel::Reset(std::shared_ptr<const CatalogueList> list) {
  beginResetModel();
  list_ = std::move(list);
  endResetModel();
}

}  // namespace tarvex::settings
