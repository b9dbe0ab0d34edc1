/*
 * Provides the Qt helper windows around the settings form: a frameless stay-on-top splash styled
 * from SplashSpec, an about dialog built from AboutSpec, a label that acts as a link, and a round
 * status light. The splash and the about box each centre themselves on their screen with
 * CentreOnScreen before showing. Neither keeps the application running when it is the last window
 * closed. The about box refreshes its version caption on every show, and a click on its link label
 * opens the label's text as an address through the desktop services.
 */
#include "settings/shell_windows.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "settings_core/shell.h"

namespace tarvex::settings {
namespace {

QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Splits a 0xRRGGBB value: 0x336699 gives red 0x33, green 0x66 and blue 0x99.
QColor Rgb(unsigned rgb) { return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

void CentreOnScreen(QWidget* w) {
  // A window not yet placed may have no screen, so the primary one is used; with no screen at all
  // the window stays where it is.
  QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect area = screen->availableGeometry();
  // Example: an available area of 1920 by 1040 has its centre at (960, 520), so a 400 by 200
  // window goes to (760, 420).
  w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
}

}  // namespace

void OpenAddress(const QString& address) { QDesktopServices::openUrl(QUrl(address)); }

SplashWindow::SplashWindow(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  using S = SplashSpec;
  setObjectName(Q(S::name));
  // Closing the splash does not count toward ending the application when its last window closes.
  setAttribute(Qt::WA_QuitOnClose, false);
  setFixedSize(S::width, S::height);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Rgb(S::background));
  pal.setColor(QPalette::WindowText, Rgb(S::textColour));
  setPalette(pal);

  auto* title = new QLabel(Q(S::title), this);
  title->setObjectName("Label1");
  QFont big = title->font();
  big.setPointSize(S::titlePoints);
  big.setBold(true);
  title->setFont(big);
  auto* loading = new QLabel(Q(S::loading), this);
  loading->setObjectName("Label2");
  QFont small = loading->font();
  small.setPointSize(S::loadingPoints);
  loading->setFont(small);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 4, 8, 4);
  layout->setSpacing(0);
  layout->addWidget(title, 0, Qt::AlignHCenter);
  layout->addWidget(loading, 0, Qt::AlignHCenter);
}

void SplashWindow::ShowNow() {
  CentreOnScreen(this);
  show();
  raise();
  // repaint paints at once rather than on a later pass of the event loop, so the splash shows even
  // while the caller keeps the loop busy.
  repaint();
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  // Only a left release inside the label counts, so pressing and then dragging off the label
  // cancels the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

AboutBox::AboutBox(QWidget* parent)
    : QDialog(parent, Qt::Dialog | kFixedSizeFrame) {
  using A = AboutSpec;
  setObjectName(Q(A::name));
  setWindowTitle(Q(A::caption));
  setAttribute(Qt::WA_QuitOnClose, false);
  setFixedSize(A::width, A::height);
  setModal(true);

  auto* product = new QLabel(Q(A::product), this);
  product->setObjectName("Label1");
  QFont big = product->font();
  big.setPointSize(A::productPoints);
  big.setBold(true);
  product->setFont(big);
  auto* line = new QLabel(Q(A::line), this);
  line->setObjectName("Label2");
  link_ = new LinkLabel(Q(A::site), this);
  link_->setObjectName("Label3");
  link_->setStyleSheet("color: blue;");
  link_->setCursor(Qt::PointingHandCursor);
  auto* notice = new QLabel(Q(A::notice), this);
  notice->setObjectName("Label4");
  version_ = new QLabel(Q(A::versionStart), this);
  version_->setObjectName("Label5");
  auto* ok = new QPushButton(Q(A::ok), this);
  ok->setObjectName("okButton");
  ok->setDefault(true);

  auto* text = new QVBoxLayout;
  text->setSpacing(2);
  text->addWidget(product);
  text->addWidget(line);
  text->addWidget(link_, 0, Qt::AlignLeft);
  text->addWidget(notice);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(version_);
  bottom->addStretch();
  bottom->addWidget(ok);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 8, 12, 8);
  layout->addLayout(text);
  layout->addStretch();
  layout->addLayout(bottom);

  connect(ok, &QPushButton::clicked, this, &AboutBox::OkClick);
  connect(link_, &LinkLabel::clicked, this, &AboutBox::Label3Click);
}

void AboutBox::showEvent(QShowEvent* event) {
  // The caption is read on every show, so it follows whatever AboutVersionCaption returns at that
  // moment.
  version_->setText(QString::fromStdString(AboutVersionCaption()));
  CentreOnScreen(this);
  QDialog::showEvent(event);
}

void AboutBox::OkClick() { accept(); }

// The address opened is the label's own shown text.
void AboutBox::Label3Click() { OpenAddress(link_->text()); }

StatusLed::StatusLed(QWidget* parent) : QWidget(parent) { setFixedSize(18, 18); }

void StatusLed::setLit(bool lit) {
  // An unchanged state skips the repaint.
  if (lit_ == lit) return;
  lit_ = lit;
  update();
}

void StatusLed::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The rectangle is inset by 1.5 so the 1-pixel outline stays inside: on 18 by 18 the circle
  // spans 1.5 to 16.5, which is 15 pixels across.
  QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
  // The gradient's centre sits up and to the left of the circle's by a fifth of its size, which
  // gives a highlight: the centre (9, 9) moves to (6, 6), with radius 10.
  QRadialGradient g(r.center() - QPointF(r.width() / 5, r.height() / 5), r.width() / 1.5);
  if (lit_) {
    g.setColorAt(0, QColor(255, 190, 190));
    g.setColorAt(1, QColor(230, 0, 0));
  } else {
    g.setColorAt(0, QColor(150, 60, 60));
    g.setColorAt(1, QColor(80, 0, 0));
  }
  p.setBrush(g);
  p.setPen(QPen(QColor(60, 60, 60), 1));
  p.drawEllipse(r);
}

}  // namespace tarvex::settings
