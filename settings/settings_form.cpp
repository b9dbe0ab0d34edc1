/*
 * Builds the settings window in Qt and serves it to the form logic through the FormView calls. The
 * constructor creates the common controls from their spec table, keeps them by control id, and
 * adds one PbxTab per channel; all the tabs share one vendor model. Attach must follow: it creates
 * the connection test and the logic, then wires every control's signals to the logic with a
 * ControlRef. Each FormView call resolves its ControlRef through Control, where channel 0 means a
 * common control and any other number a page. The first show centres the window and then queues
 * the logic's Shown call.
 */
#include "settings/settings_form.h"

#include <QGroupBox>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include "settings/connection_test.h"
#include "settings/control_widgets.h"
#include "settings/message_box.h"
#include "settings/port_owner.h"
#include "settings/serial_setup_dialog.h"
#include "config/settings_catalogue.h"

namespace tarvex::settings {
namespace {

using I = ControlId;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// qobject_cast gives null when the widget is not a W, so each typed pointer below relies on the
// spec table giving that id the matching widget kind.
template <typename W>
W* As(QWidget* w) {
  return qobject_cast<W*>(w);
}

}  // namespace

SettingsForm::SettingsForm()
    : QWidget(nullptr, Qt::Window | kFixedSizeFrame | Qt::WindowMinimizeButtonHint),
      vendors_(new CatalogueModel(this)) {
  setObjectName(QString::fromUtf8(kFormName.data(), static_cast<qsizetype>(kFormName.size())));
  setWindowTitle(QString::fromUtf8(kFormCaption.data(), static_cast<qsizetype>(kFormCaption.size())));
  setFixedSize(kClientWidth, kClientHeight);  // single border, not resizable

  const std::span<const ControlSpec> specs = CommonControls();
  // CreateControls returns the widgets in spec order, so widgets[i] belongs to specs[i]; the map
  // then finds them by id.
  const std::vector<QWidget*> widgets = CreateControls(specs, 0, this);
  for (std::size_t i = 0; i < specs.size(); ++i) common_[specs[i].id] = widgets[i];
  accountKeyEdit = As<QLineEdit>(common_.at(I::Edit1));
  pagetab = As<QTabWidget>(common_.at(I::Pagetab));
  // The five lights are taken as consecutive ids: i = 2 gives ComLed1 + 2, the third light, stored
  // at comLeds[2].
  for (int i = 0; i < 5; ++i) comLeds[i] = As<StatusLed>(common_.at(static_cast<I>(static_cast<int>(I::ComLed1) + i)));
  openButton = As<QPushButton>(common_.at(I::OpenButton));
  Label11 = As<QLabel>(common_.at(I::Label11));
  terminalView = As<QPlainTextEdit>(common_.at(I::Memo1));
  debugLogCheck = As<QCheckBox>(common_.at(I::CheckBox3));
  saveDebugLogButton = As<QPushButton>(common_.at(I::SaveDebugLogButton));
  aboutButton = As<QPushButton>(common_.at(I::AboutButton));
  helpButton = As<QPushButton>(common_.at(I::HelpButton));

  for (int n = 1; n <= kChannelCount; ++n) {
    // Channels count from 1 while the array counts from 0: channel 3 goes to tabs_[2] and to the
    // third tab.
    tabs_[n - 1] = new PbxTab(n, vendors_, pagetab);
    pagetab->addTab(tabs_[n - 1], Q(PageCaption(n)));
  }
  pagetab->setCurrentIndex(0);
}

SettingsForm::~SettingsForm() {
  // The logic and the connection test go before the widgets they use.
  logic_.reset();
  // Deleting a child removes it from this widget's children, so the QWidget destructor does not
  // delete it a second time.
  delete connectionTest_;
}

void SettingsForm::Attach(PortOwner* portOwner, SplashWindow* splash, AboutBox* about) {
  splash_ = splash;
  about_ = about;
  connectionTest_ = new ConnectionTest(portOwner->core(), terminalView, Label11, comLeds, this);
  // The logic keeps this form as its view, so FormView calls may come in from here on.
  logic_ = std::make_unique<FormLogic>(static_cast<FormView&>(*this), portOwner->core(), connectionTest_->session());
  // Common controls get channel 0 and each page control gets its tab's channel, so the same id on
  // two pages reaches the logic as two references.
  for (const auto& [id, w] : common_) Wire({id, 0}, w);
  for (PbxTab* t : tabs_)
    for (const ControlSpec& spec : PageControls()) Wire({spec.id, t->channel()}, t->control(spec.id));
}

// Events go to the logic with the control's reference.
void SettingsForm::Wire(const ControlRef& ref, QWidget* w) {
  // The logic pointer is captured raw; because this form is the context, each connection ends when
  // the form is destroyed.
  FormLogic* logic = logic_.get();
  if (auto* button = As<QPushButton>(w)) {
    connect(button, &QPushButton::clicked, this, [logic, ref] { logic->Clicked(ref); });
  } else if (auto* field = As<QLineEdit>(w)) {
    connect(field, &QLineEdit::textChanged, this, [logic, ref] { logic->Changed(ref); });
  } else if (auto* box = As<QCheckBox>(w)) {
    connect(box, &QCheckBox::stateChanged, this, [logic, ref] { logic->Changed(ref); });
  } else if (auto* list = As<QComboBox>(w)) {
    // activated is emitted for the user's choice only, never for setCurrentIndex.
    connect(list, &QComboBox::activated, this, [logic, ref] { logic->Picked(ref); });
    // currentIndexChanged comes for program and user changes alike, so a user's choice gives both
    // Changed and Picked, while SetIndex gives Changed alone.
    connect(list, &QComboBox::currentIndexChanged, this, [logic, ref] { logic->Changed(ref); });
  }
}

void SettingsForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Later shows, such as a restore from minimized, neither move the window nor call Shown again.
  if (shown_) return;
  shown_ = true;
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
  // A zero timer runs the call from the event loop after this show has been handled; logic_ is
  // empty if Attach was never called.
  QTimer::singleShot(0, this, [this] {
    if (logic_) logic_->Shown();
  });
}

// ---- FormView ----

QWidget* SettingsForm::Control(const ControlRef& ref) const {
  // at throws for an id not among the common controls; channel n goes to the page at tab(n).
  return ref.channel == 0 ? common_.at(ref.id) : tab(ref.channel)->control(ref.id);
}

void SettingsForm::Post(std::function<void()> work) {
  // Because the call is queued, the work runs later from this form's event loop and never inside
  // the caller.
  QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

std::string SettingsForm::Text(const ControlRef& field) const {
  return As<QLineEdit>(Control(field))->text().toStdString();
}

void SettingsForm::SetText(const ControlRef& field, const std::string& text) {
  As<QLineEdit>(Control(field))->setText(Q(text));
}

void SettingsForm::SetPlaceholder(const ControlRef& field, const std::string& text) {
  As<QLineEdit>(Control(field))->setPlaceholderText(Q(text));
}

void SettingsForm::SetTip(const ControlRef& control, const std::string& text) { Control(control)->setToolTip(Q(text)); }

void SettingsForm::SetCaption(const ControlRef& control, const std::string& text) {
  QWidget* w = Control(control);
  // Labels, any button kind including check boxes, and group boxes take a caption; other widgets
  // ignore it.
  if (auto* label = As<QLabel>(w)) label->setText(Q(text));
  else if (auto* button = As<QAbstractButton>(w)) button->setText(Q(text));
  else if (auto* group = As<QGroupBox>(w)) group->setTitle(Q(text));
}

int SettingsForm::Index(const ControlRef& list) const { return As<QComboBox>(Control(list))->currentIndex(); }

void SettingsForm::SetIndex(const ControlRef& list, int index) { As<QComboBox>(Control(list))->setCurrentIndex(index); }

void SettingsForm::SetCatalogue(const ControlRef& list, std::shared_ptr<const CatalogueList> entries) {
  // The visible list and its twin show the columns of one model; the
  // vendor model is shared by all pages.
  if (list.id == I::cmVendors) vendors_->Reset(std::move(entries));
  else tab(list.channel)->models()->Reset(std::move(entries));
}

Check SettingsForm::CheckState(const ControlRef& box) const {
  switch (As<QCheckBox>(Control(box))->checkState()) {
    case Qt::Checked: return Check::Checked;
    // Qt's partial state stands for the form's Grey.
    case Qt::PartiallyChecked: return Check::Grey;
    default: return Check::Unchecked;
  }
}

void SettingsForm::SetCheck(const ControlRef& box, Check state) {
  auto* check = As<QCheckBox>(Control(box));
  // Grey goes through ShowGrey; the other two states map straight onto Qt's.
  if (state == Check::Grey) return ShowGrey(check);
  check->setCheckState(state == Check::Checked ? Qt::Checked : Qt::Unchecked);
}

void SettingsForm::Enable(const ControlRef& control, bool enabled) { Control(control)->setEnabled(enabled); }

// The tab index counts from 0 and the channel from 1: the third tab, index 2, is channel 3.
int SettingsForm::ActiveChannel() const { return pagetab->currentIndex() + 1; }

void SettingsForm::ShowMessage(MessageKind kind, const std::string& text) {
  if (kind == MessageKind::Error) ShowError(this, Q(text));
  else settings::ShowMessage(this, Q(text));
}

void SettingsForm::ShowSplash(bool shown) {
  // Before Attach there is no splash to show or hide.
  if (!splash_) return;
  if (shown) splash_->ShowNow();
  else splash_->hide();
}

void SettingsForm::OpenSerialSetup(int channel, const SerialSettings& current) {
  auto* dialog = new SerialSetupDialog(current, this);
  // The dialog deletes itself once closed, so its result is read in the finished handler while it
  // still exists.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::ApplicationModal);
  connect(dialog, &QDialog::finished, this, [this, dialog, channel](int result) {
    // An accepted dialog passes its settings, and a cancel or close passes nullopt, so the logic
    // learns which channel's setup ended either way.
    logic_->SerialSetupClosed(channel, result == QDialog::Accepted ? std::optional(dialog->Result()) : std::nullopt);
  });
  dialog->show();
}

void SettingsForm::ShowAbout() {
  if (!about_) return;
  // The about box is its own top-level window: application modality blocks the form while it is
  // open, and raise brings it forward if it is already shown.
  about_->setWindowModality(Qt::ApplicationModal);
  about_->show();
  about_->raise();
}

void SettingsForm::OpenAddress(const std::string& address) { settings::OpenAddress(Q(address)); }

}  // namespace tarvex::settings
