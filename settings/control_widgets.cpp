#include "settings/control_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>

#include "settings/shell_windows.h"

namespace tarvex::settings {
namespace {

QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The caption with "&" before its mnemonic letter, as Qt marks it.
QString WithMnemonic(const ControlSpec& spec) {
  QString caption = Q(spec.caption);
  if (spec.mnemonic) {
    const qsizetype at = caption.indexOf(QChar(spec.mnemonic));
    if (at >= 0) caption.insert(at, u'&');
  }
  return caption;
}

QComboBox* DropDownList(const ControlSpec& spec, QWidget* parent) {
  // Drop-down lists accept only their items.
  auto* box = new QComboBox(parent);
  box->setEditable(false);
  // Sized by the description, never by measuring a long list's rows.
  box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  box->setMinimumContentsLength(12);
  // A list that drops down below the box shows a few rows at a time; the
  // style's own popup would measure every row of a long list first.
  box->setStyleSheet("combobox-popup: 0;");
  for (std::string_view item : spec.items) box->addItem(Q(item));
  return box;
}

QPlainTextEdit* Terminal(QWidget* parent) {
  auto* terminal = new QPlainTextEdit(parent);
  terminal->setReadOnly(true);
  terminal->setLineWrapMode(QPlainTextEdit::NoWrap);
  terminal->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  terminal->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // White on black in the text area only: the corner between the scroll
  // bars keeps the window's colour.
  QPalette colours = terminal->palette();
  colours.setColor(QPalette::Base, Qt::black);
  colours.setColor(QPalette::Text, Qt::white);
  terminal->setPalette(colours);
  terminal->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  terminal->setPlainText(Q(kTerminalStart));
  return terminal;
}

QWidget* CreateControl(const ControlSpec& spec, QWidget* parent) {
  switch (spec.kind) {
    case ControlKind::Group: return new QGroupBox(Q(spec.caption), parent);
    case ControlKind::Label: return new QLabel(Q(spec.caption), parent);
    case ControlKind::StepMarker: {
      auto* marker = new QLabel(Q(spec.caption), parent);
      QFont big = marker->font();
      big.setPointSize(26);
      big.setBold(true);
      marker->setFont(big);
      marker->setStyleSheet("color: #1f4e9a;");
      return marker;
    }
    case ControlKind::Edit: return new QLineEdit(parent);
    case ControlKind::Password: {
      auto* field = new QLineEdit(parent);
      field->setEchoMode(QLineEdit::Password);
      field->setStyleSheet("lineedit-password-character: 42;");  // '*'
      return field;
    }
    case ControlKind::DropDown: return DropDownList(spec, parent);
    case ControlKind::CheckBox: return new QCheckBox(WithMnemonic(spec), parent);
    case ControlKind::Button: return new QPushButton(WithMnemonic(spec), parent);
    case ControlKind::Pages: return new QTabWidget(parent);
    case ControlKind::Led: return new StatusLed(parent);
    case ControlKind::Terminal: return Terminal(parent);
  }
  return nullptr;
}

}  // namespace

std::vector<QWidget*> CreateControls(std::span<const ControlSpec> specs, int channel, QWidget* parent) {
  std::vector<QWidget*> widgets;
  QWidget* previous = nullptr;
  for (const ControlSpec& spec : specs) {
    QWidget* w = CreateControl(spec, parent);
    const ControlRef ref{spec.id, channel};
    w->setObjectName(QString::fromStdString(ControlName(ref)));
    w->setGeometry(spec.rect.x, spec.rect.y, spec.rect.width, spec.rect.height);
    if (auto* box = qobject_cast<QComboBox*>(w)) box->setCurrentIndex(InitialIndex(ref));
    if (auto* label = qobject_cast<QLabel*>(w); label && spec.centred) label->setAlignment(Qt::AlignCenter);
    if (spec.hidden) w->hide();
    if (spec.disabled) w->setEnabled(false);
    if (spec.tabStop) {
      if (previous) QWidget::setTabOrder(previous, w);
      previous = w;
    } else if (spec.kind != ControlKind::Label && spec.kind != ControlKind::Group &&
               spec.kind != ControlKind::StepMarker) {
      w->setFocusPolicy(Qt::NoFocus);
    }
    widgets.push_back(w);
  }
  // A label's mnemonic moves the focus to the control it names; the label
  // keeps its plain caption. Shortcuts of hidden pages do not fire.
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const ControlSpec& spec = specs[i];
    if (spec.kind != ControlKind::Label || spec.labelFor == spec.id || !spec.mnemonic) continue;
    for (std::size_t j = 0; j < specs.size(); ++j) {
      if (specs[j].id != spec.labelFor) continue;
      QWidget* buddy = widgets[j];
      const int key = Qt::Key_A + (QChar(spec.mnemonic).toUpper().unicode() - 'A');
      auto* shortcut = new QShortcut(QKeySequence(static_cast<int>(Qt::ALT) | key), widgets[i]);
      shortcut->setContext(Qt::WindowShortcut);
      QObject::connect(shortcut, &QShortcut::activated, buddy, [buddy] { buddy->setFocus(Qt::ShortcutFocusReason); });
    }
  }
  return widgets;
}

void ShowGrey(QCheckBox* box) {
  box->setTristate(true);
  box->setCheckState(Qt::PartiallyChecked);
  QObject::connect(box, &QCheckBox::stateChanged, box, [box](int state) {
    if (state != Qt::PartiallyChecked) box->setTristate(false);
  }, Qt::SingleShotConnection);
}

}  // namespace tarvex::settings
