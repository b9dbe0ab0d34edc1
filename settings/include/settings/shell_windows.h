// The small windows around the settings form, drawn from the core's
// descriptions (settings_core/shell.h): the splash shown while the settings
// load, the About box, and the status light used for the serial port's
// lines.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QWidget>

namespace tarvex::settings {

// Frame of a window with a fixed size: title, system menu and close button,
// no maximise button. The hints are customised so that the window manager
// is told, not left to offer one.
inline constexpr Qt::WindowFlags kFixedSizeFrame = Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                                                   Qt::MSWindowsFixedSizeDialogHint;

// Opens an address in the desktop's default browser; failures are ignored.
void OpenAddress(const QString& address);

// Form2: borderless blue "TARVEX / Loading..." box, always on top, centred.
class SplashWindow : public QWidget {
  Q_OBJECT
 public:
  explicit SplashWindow(QWidget* parent = nullptr);
  // Shows the splash and paints it at once.
  void ShowNow();
};

// A label that reacts to a click (the About box's web-site link).
class LinkLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// frmAbout: product name, version, maker's web site.
class AboutBox : public QDialog {
  Q_OBJECT
 public:
  explicit AboutBox(QWidget* parent = nullptr);
  QLabel* versionLabel() const { return version_; }
  LinkLabel* siteLink() const { return link_; }

 public slots:
  void OkClick();  // "Ok"
  void Label3Click();   // the web-site link

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* version_;
  LinkLabel* link_;
};

// A round red status light (the ComLed of the serial port's lines).
class StatusLed : public QWidget {
  Q_OBJECT
 public:
  explicit StatusLed(QWidget* parent = nullptr);
  bool isLit() const { return lit_; }
  void setLit(bool lit);
  QSize sizeHint() const override { return {18, 18}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool lit_ = false;
};

}  // namespace tarvex::settings
