// The Qt widget for each kind of control the form description names: one
// place that turns a ControlSpec into a widget at its place, with its
// caption, mnemonic, items and start state.
#pragma once

#include <QCheckBox>
#include <QWidget>
#include <span>
#include <vector>

#include "settings_core/form.h"

namespace tarvex::settings {

// Creates the controls of `specs` as children of `parent`, the channel's
// (0: the common area), in their tab order, and returns them in the order
// of `specs`.
std::vector<QWidget*> CreateControls(std::span<const ControlSpec> specs, int channel, QWidget* parent);

// A check box shown grey until it is set; it then takes two states again.
void ShowGrey(QCheckBox* box);

}  // namespace tarvex::settings
