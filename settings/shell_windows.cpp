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

#include "platform/version.h"

namespace tarvex::settings {
namespace {

void CentreOnScreen(QWidget* w) {
  QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect area = screen->availableGeometry();
  w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
}

}  // namespace

void OpenAddress(const QString& address) { QDesktopServices::openUrl(QUrl(address)); }

SplashWindow::SplashWindow(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName("Form2");
  setAttribute(Qt::WA_QuitOnClose, false);
  setFixedSize(206, 68);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0, 0, 255));
  pal.setColor(QPalette::WindowText, Qt::white);
  setPalette(pal);

  auto* title = new QLabel("TARVEX", this);
  title->setObjectName("Label1");
  QFont big = title->font();
  big.setPointSize(20);
  big.setBold(true);
  title->setFont(big);
  auto* loading = new QLabel("Loading...", this);
  loading->setObjectName("Label2");
  QFont small = loading->font();
  small.setPointSize(8);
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
  repaint();
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

AboutBox::AboutBox(QWidget* parent)
    : QDialog(parent, Qt::Dialog | kFixedSizeFrame) {
  setObjectName("frmAbout");
  setWindowTitle("About");
  setAttribute(Qt::WA_QuitOnClose, false);
  setFixedSize(346, 135);
  setModal(true);

  auto* product = new QLabel("TARVEX", this);
  product->setObjectName("Label1");
  QFont big = product->font();
  big.setPointSize(18);
  big.setBold(true);
  product->setFont(big);
  auto* line = new QLabel("PBX Report Service on the Cloud", this);
  line->setObjectName("Label2");
  link_ = new LinkLabel(QString::fromLatin1(kMakerSite), this);
  link_->setObjectName("Label3");
  link_->setStyleSheet("color: blue;");
  link_->setCursor(Qt::PointingHandCursor);
  auto* notice = new QLabel("Copyright \u00A9 Halvorn. All rights reserved.", this);
  notice->setObjectName("Label4");
  version_ = new QLabel("Ver :", this);
  version_->setObjectName("Label5");
  auto* ok = new QPushButton("Ok", this);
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
  std::string version;
  try {
    version = OwnVersionString();
  } catch (const std::exception&) {
    version = "unknown";  // a build without a version stamp
  }
  version_->setText(QString::fromStdString("Ver : " + version));
  CentreOnScreen(this);
  QDialog::showEvent(event);
}

void AboutBox::OkClick() { accept(); }

void AboutBox::Label3Click() { OpenAddress(link_->text()); }

StatusLed::StatusLed(QWidget* parent) : QWidget(parent) { setFixedSize(18, 18); }

void StatusLed::setLit(bool lit) {
  if (lit_ == lit) return;
  lit_ = lit;
  update();
}

void StatusLed::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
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
