#include "window/About.h"

#include "common/Version.h"
#include "window/Controls.h"

#include <QAction>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QShowEvent>
#include <QUrl>

#ifndef ORVANE_WEB_URL
#define ORVANE_WEB_URL ""
#endif
#ifndef ORVANE_SUPPORT_MAIL
#define ORVANE_SUPPORT_MAIL ""
#endif

// At global scope: the resource initialiser of the static UI library must be referenced
// for the linker to keep the icons.
static void initResources() { Q_INIT_RESOURCE(orvane_app); }

QString TAboutForm::defaultWebAddress() { return QStringLiteral(ORVANE_WEB_URL); }
QString TAboutForm::defaultSupportMail() { return QStringLiteral(ORVANE_SUPPORT_MAIL); }

TAboutForm::TAboutForm(QWidget* centreOn, const QString& webAddress, const QString& supportMail)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      centreOn_(centreOn),
      webAddress_(webAddress.trimmed()),
      supportMail_(supportMail.trimmed()) {
  initResources();
  setObjectName(QStringLiteral("AboutForm"));
  setWindowTitle(QStringLiteral("About"));
  setAttribute(Qt::WA_QuitOnClose, false);

  auto label = [this](const char* name, const QString& text, QRect geometry) {
    auto* l = new QLabel(text, this);
    l->setObjectName(QString::fromLatin1(name));
    l->setGeometry(geometry);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    return l;
  };
  // Drawn at 192 x 115 for the desktop's usual font; a larger font grows it (placeForFont).
  LabelTitre = label("LabelTitre", QStringLiteral("Orvane firmware upgrader"), {0, 6, 192, 22});
  LabelVersion = label("LabelVersion", QStringLiteral("Version ?"), {0, 30, 192, 16});
  LabelVersion->setText(QString::fromLatin1(orvane::kProgramVersionText));
  LabelCopyright = label("LabelCopyright", QStringLiteral("For Orvane devices"), {0, 48, 192, 16});
  HttpLabel = label("HttpLabel", QString(), {8, 78, 140, 18});
  MailImage = new QLabel(this);
  MailImage->setObjectName(QStringLiteral("MailImage"));
  MailImage->setGeometry(152, 72, 32, 32);
  places_.remember(this);
  // The mail icon keeps the picture's own size, in the middle of its place.
  MailImage->setAlignment(Qt::AlignCenter);

  HttpLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QPalette linkPalette = HttpLabel->palette();
  linkPalette.setColor(QPalette::WindowText, QColor(0, 0, 128));  // navy
  HttpLabel->setPalette(linkPalette);
  HttpLabel->setCursor(Qt::PointingHandCursor);
  HttpLabel->setToolTip(webAddress_);
  HttpLabel->setAccessibleName(QStringLiteral("Web site"));
  HttpLabel->setAccessibleDescription(webAddress_);
  HttpLabel->installEventFilter(this);
  HttpLabel->setVisible(!webAddress_.isEmpty());

  MailImage->setPixmap(QPixmap(QStringLiteral(":/orvane/mail32.xpm")));
  MailImage->setCursor(Qt::PointingHandCursor);
  MailImage->setToolTip(supportMail_);
  MailImage->setAccessibleName(QStringLiteral("Write to support"));
  MailImage->setAccessibleDescription(supportMail_);
  MailImage->installEventFilter(this);
  MailImage->setVisible(!supportMail_.isEmpty());
  // The link and the mail icon are reached with Tab and open with Enter or Space; Escape
  // closes the box.
  for (QLabel* l : {HttpLabel, MailImage}) l->setFocusPolicy(Qt::StrongFocus);
  auto* close = new QAction(this);
  close->setShortcut(QKeySequence(Qt::Key_Escape));
  close->setShortcutContext(Qt::WindowShortcut);
  addAction(close);
  connect(close, &QAction::triggered, this, &QWidget::close);

  placeForFont();

  QIcon icon;
  icon.addPixmap(QPixmap(QStringLiteral(":/orvane/mail16.xpm")));
  icon.addPixmap(QPixmap(QStringLiteral(":/orvane/mail32.xpm")));
  setWindowIcon(icon);
}

void TAboutForm::placeForFont() {
  // The title: bold, a little larger than the desktop's font; the link underlined.
  QFont title = font();
  title.setBold(true);
  title.setPointSizeF(title.pointSizeF() * 1.1);
  LabelTitre->setFont(title);
  QFont link = font();
  link.setUnderline(true);
  HttpLabel->setFont(link);

  const QSizeF growth = controls::fontGrowth(font());
  places_.apply(growth);
  // The box is at least as wide as its title and the version line need; the centred lines
  // span it, the mail icon keeps its place at the right.
  QSize size = controls::grown(QSize(192, 115), growth);
  const int needed = 16 + qMax(QFontMetrics(title).horizontalAdvance(LabelTitre->text()),
                               fontMetrics().horizontalAdvance(LabelVersion->text()));
  if (needed > size.width()) {
    const int wider = needed - size.width();
    size.setWidth(needed);
    for (QLabel* l : {LabelTitre, LabelVersion, LabelCopyright}) l->resize(size.width(), l->height());
    HttpLabel->resize(HttpLabel->width() + wider, HttpLabel->height());
    MailImage->move(MailImage->x() + wider, MailImage->y());
  }
  setFixedSize(size);
  HttpLabel->setText(QFontMetrics(link).elidedText(webAddress_, Qt::ElideRight, HttpLabel->width()));
}

void TAboutForm::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The desktop changed its font while the program runs.
  if (event->type() == QEvent::FontChange && LabelTitre) placeForFont();
}

void TAboutForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous() || !centreOn_) return;
  QRect frame = frameGeometry();
  frame.moveCenter(centreOn_->frameGeometry().center());
  move(frame.topLeft());
}

bool TAboutForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && (watched == HttpLabel || watched == MailImage)) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
      watched == HttpLabel ? HttpLabelClick() : MailImageClick();
      return true;
    }
  }
  if (event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    if (watched == HttpLabel) {
      HttpLabelClick();
      return true;
    }
    if (watched == MailImage) {
      MailImageClick();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TAboutForm::HttpLabelClick() {
  if (webAddress_.isEmpty()) return;
  // An address given without a scheme is a web address.
  QUrl url = QUrl::fromUserInput(webAddress_);
  QDesktopServices::openUrl(url);
}

void TAboutForm::MailImageClick() {
  if (supportMail_.isEmpty()) return;
  QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + supportMail_));
}
