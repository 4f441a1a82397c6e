// The windows on a desktop: every text fits at the desktop's font and at twice its size,
// also at the main window's minimum size; room given to the main window goes to the memo
// and the file names; every button is reached with Tab in a sensible order and Enter never
// starts an upgrade from the address field; the controls carry accessible names.
#include "discovery/ORVCOrvaneDevice.h"
#include "runs/RunReport.h"
#include "window/ElidedLabel.h"
#include "window/FleetView.h"
#include "window/HistoryView.h"
#include "window_kit.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTableView>
#include <QTest>
#include <utility>

namespace window_desktop_test {

using namespace windowkit;

namespace {

QString describe(const QWidget* w) {
  return QStringLiteral("%1 (%2) %3x%4").arg(w->objectName(), QString::fromLatin1(w->metaObject()->className()))
      .arg(w->width())
      .arg(w->height());
}

// What is cut off or overlaps in `window`, one line each; empty when everything fits.
// A control's text must fit its width and height (a button its size hint, which holds its
// text and frame); a file name may be shortened in the middle but keeps room for a few
// characters; visible controls lie inside their parent and never over one another.
QStringList misfits(QWidget* window) {
  QStringList found;
  QList<QWidget*> shown;
  for (QWidget* w : window->findChildren<QWidget*>())
    if (w->isVisibleTo(window) && !w->isWindow() && w->parentWidget()->isVisibleTo(window)) shown << w;
  for (QWidget* w : shown) {
    const QFontMetrics metrics = w->fontMetrics();
    auto need = [&](bool fits, const QString& what) {
      if (!fits) found << describe(w) + QStringLiteral(": ") + what;
    };
    if (auto* b = qobject_cast<QPushButton*>(w)) {
      need(b->width() >= b->sizeHint().width() && b->height() >= b->sizeHint().height(),
           QStringLiteral("needs %1x%2").arg(b->sizeHint().width()).arg(b->sizeHint().height()));
    } else if (auto* e = qobject_cast<ElidedLabel*>(w)) {
      need(e->width() >= e->minimumSizeHint().width() && e->height() >= metrics.height(),
           QStringLiteral("no room for a shortened name"));
    } else if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty() && !l->wordWrap()) {
      need(l->contentsRect().width() >= metrics.horizontalAdvance(l->text()) &&
               l->contentsRect().height() >= metrics.height(),
           QStringLiteral("cuts \"%1\"").arg(l->text()));
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
      need(g->width() >= metrics.horizontalAdvance(g->title()) + 2 * metrics.averageCharWidth(),
           QStringLiteral("cuts its title"));
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      need(edit->width() >= metrics.horizontalAdvance(edit->text()) + 8 && edit->height() >= metrics.height() + 4,
           QStringLiteral("cuts \"%1\"").arg(edit->text()));
    } else if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
      // Every column but the last (which takes what is left) holds its title and entries.
      if (auto* tree = qobject_cast<QTreeWidget*>(view))
        for (int i = 0; i + 1 < tree->columnCount(); ++i) {
          const QString title = tree->headerItem()->text(i);
          need(tree->header()->sectionSize(i) >= tree->header()->fontMetrics().horizontalAdvance(title) + 6,
               QStringLiteral("cuts the column \"%1\"").arg(title));
          for (int row = 0; row < tree->topLevelItemCount(); ++row) {
            const QString entry = tree->topLevelItem(row)->text(i);
            need(tree->header()->sectionSize(i) >= tree->fontMetrics().horizontalAdvance(entry) + 6,
                 QStringLiteral("cuts \"%1\"").arg(entry));
          }
        }
    }
    need(w->parentWidget()->rect().contains(w->geometry()), QStringLiteral("lies outside its parent"));
  }
  for (QWidget* a : shown)
    for (QWidget* b : shown)
      if (a < b && a->parentWidget() == b->parentWidget() && a->geometry().intersects(b->geometry()))
        found << describe(a) + QStringLiteral(" overlaps ") + describe(b);
  return found;
}

// Lets the layouts follow changed texts up to the window (one level per round).
void settle() {
  for (int round = 0; round < 6; ++round) {
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QApplication::processEvents();
  }
}

std::string misfitText(QWidget* window) { return misfits(window).join(QLatin1Char('\n')).toStdString(); }

// The application font at `factor` times the desktop's size while the test runs.
class DesktopWindows : public WindowFixture, public ::testing::WithParamInterface<double> {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    systemFont_ = QApplication::font();
    systemPalette_ = QApplication::palette();
  }
  void TearDown() override {
    WindowFixture::TearDown();
    QApplication::setFont(systemFont_);
    QApplication::setPalette(systemPalette_);
  }
  void useFontTimes(double factor) {
    QFont font = systemFont_;
    font.setPointSizeF(font.pointSizeF() * factor);
    QApplication::setFont(font);
  }
  // The main window as a chosen gateway with an I2C device shows it: every group, the
  // longest address, a long file name, the device line and a plan.
  void showEverything() {
    form->showBinGroup(true);
    form->showWebGroup(true);
    form->showI2CGroups(true, true);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    ctl<QLineEdit>("EIPAdress")->setText(QStringLiteral("255.255.255.255"));
    ctl<QLineEdit>("EI2CAddress")->setText(QStringLiteral("127"));
    static_cast<ElidedLabel*>(ctl<QLabel>("LBinFile"))
        ->setFullText(QStringLiteral("gateway-firmware-release-candidate-3.11-build-4711.bin"));
    ctl<QLabel>("LBinFileLength")->setText(QStringLiteral("1048576 Bytes"));
    ctl<QLabel>("LOldVersion")->setText(QStringLiteral("3.10 / 2.1"));
    ctl<QPlainTextEdit>("MBootLoaderState")->setPlainText(QStringLiteral("Start upgrade."));
    settle();
  }

  // The scan dialogs' lists with the widest entries they can have.
  void fillLists() {
    scanUdp->LVDevices->addTopLevelItem(new QTreeWidgetItem(
        QStringList{"00-1A-2B-3C-4D-01", "192.168.100.200", "18.3", "3.10", "2.1", "Gateway hall"}));
    scanI2c->LVDevices->addTopLevelItem(
        new QTreeWidgetItem(QStringList{"0x7F (127)", "18.3", "3.10", "2.1", "Meter"}));
  }

  QFont systemFont_;
  QPalette systemPalette_;
};

TEST_P(DesktopWindows, EveryTextFitsAtTheOpeningAndTheMinimumSize) {
  useFontTimes(GetParam());
  createWindows();
  showEverything();
  // At the desktop's font the client area opens at its design size; a larger font makes
  // the window larger rather than cutting its texts.
  const QSize client = form->centralWidget()->size();
  if (GetParam() == 1.0) {
    EXPECT_EQ(client, QSize(638, 311));
  } else {
    EXPECT_TRUE(client.width() >= 638 && client.height() >= 311) << client.width() << "x" << client.height();
  }
  if (GetParam() >= 2.0) {
    EXPECT_TRUE(client.width() > 638 && client.height() > 311) << client.width() << "x" << client.height();
  }
  EXPECT_EQ(misfitText(form.get()), "") << "opened";
  form->resize(1, 1);
  settle();
  EXPECT_EQ(form->size(), form->minimumSize());
  EXPECT_EQ(misfitText(form.get()), "") << "at the minimum size";

  TAboutForm linked(form.get(), QStringLiteral("https://example.invalid/support"),
                    QStringLiteral("help@example.invalid"));
  fillLists();
  const std::pair<QWidget*, int> dialogs[] = {{scanUdp.get(), 576}, {scanI2c.get(), 434}, {&linked, 192}};
  for (auto [dialog, designWidth] : dialogs) {
    EXPECT_EQ(misfitText(dialog), "") << dialog->objectName().toStdString();
    // The dialogs' places grow with the font as their texts do.
    if (GetParam() >= 2.0) {
      EXPECT_GT(dialog->width(), designWidth * 3 / 2) << dialog->objectName().toStdString();
    }
  }
}

// An eighth larger: as large as the drawn places of the dialogs hold without growing.
INSTANTIATE_TEST_SUITE_P(FontSizes, DesktopWindows, ::testing::Values(1.0, 1.125, 2.0), [](const auto& info) {
  return info.param == 1.0 ? "DesktopFont" : info.param < 2.0 ? "AnEighthLarger" : "TwiceTheFont";
});

class DesktopMainWindow : public DesktopWindows {};

TEST_F(DesktopMainWindow, RoomGivenToTheWindowGoesToTheMemoAndTheFileNames) {
  createWindows();
  showEverything();
  struct Sizes {
    QSize memo, name, button, caption, start;
  };
  auto measure = [this] {
    return Sizes{ctl<QWidget>("MBootLoaderState")->size(), ctl<QWidget>("LBinFile")->size(),
                 ctl<QWidget>("BOpenFileBin")->size(), ctl<QWidget>("LOldVersionDef")->size(),
                 ctl<QWidget>("BStart")->size()};
  };
  const Sizes before = measure();
  form->resize(form->width() + 300, form->height() + 200);
  settle();
  const Sizes after = measure();
  EXPECT_GT(after.memo.width(), before.memo.width() + 50);
  EXPECT_GE(after.memo.height(), before.memo.height() + 200);
  EXPECT_GT(after.name.width(), before.name.width() + 100);
  EXPECT_EQ(after.button, before.button);
  EXPECT_EQ(after.caption, before.caption);
  EXPECT_EQ(after.start.height(), before.start.height());
  EXPECT_EQ(misfitText(form.get()), "");
}

TEST_F(DesktopMainWindow, DesktopFontAndColoursChangedWhileRunningAreFollowed) {
  createWindows();
  showEverything();
  fillLists();
  const double startSize = ctl<QPushButton>("BStart")->font().pointSizeF();
  const QList<QWidget*> dialogs{scanUdp.get(), scanI2c.get(), about.get()};
  QList<int> widths;
  for (QWidget* dialog : dialogs) widths << dialog->width();
  useFontTimes(2.0);
  settle();
  EXPECT_DOUBLE_EQ(ctl<QPushButton>("BStart")->font().pointSizeF(), 2 * startSize);
  EXPECT_TRUE(ctl<QPushButton>("BStart")->font().bold());
  EXPECT_EQ(misfitText(form.get()), "");
  for (qsizetype i = 0; i < dialogs.size(); ++i) {
    EXPECT_EQ(misfitText(dialogs[i]), "") << dialogs[i]->objectName().toStdString();
    EXPECT_GT(dialogs[i]->width(), widths[i] * 3 / 2) << dialogs[i]->objectName().toStdString();
  }

  // A chosen device gives the memo its normal colours, which follow a dark theme; the
  // light red of a failure stays, with dark text on it.
  ORVCOrvaneDevice device;
  device.ipAddressText = QStringLiteral("127.0.0.1");
  form->networkDeviceChosen(device);
  QPalette dark = QApplication::palette();
  dark.setColor(QPalette::Base, QColor(30, 30, 30));
  dark.setColor(QPalette::Text, QColor(230, 230, 230));
  QApplication::setPalette(dark);
  settle();
  auto memo = [this] { return ctl<QPlainTextEdit>("MBootLoaderState")->palette(); };
  EXPECT_EQ(memo().color(QPalette::Base), QColor(30, 30, 30));
  EXPECT_EQ(memo().color(QPalette::Text), QColor(230, 230, 230));
  form->runEnded(RunSummary{}, UpgradeJob{}, false);
  dark.setColor(QPalette::Base, QColor(20, 20, 20));
  QApplication::setPalette(dark);
  settle();
  EXPECT_EQ(memo().color(QPalette::Base), QColor(255, 80, 80));
  EXPECT_EQ(memo().color(QPalette::Text), QColor(Qt::black));
}

// The names of the widgets that Tab visits from `first` until it comes back.
QStringList tabChain(QWidget* first) {
  QStringList chain;
  first->setFocus(Qt::TabFocusReason);
  for (int i = 0; i < 40; ++i) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus || (i > 0 && focus == first)) break;
    chain << focus->objectName();
    QTest::keyClick(focus, Qt::Key_Tab);
  }
  return chain;
}

TEST_F(DesktopMainWindow, TabReachesEveryButtonInOrderAndEnterInTheAddressStartsNothing) {
  createWindows();
  globalSelection().IPAddress = QStringLiteral("127.0.0.1");
  showEverything();
  ctl<QLineEdit>("EIPAdress")->setText(QStringLiteral("127.0.0.1"));
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  for (const char* name : kUserButtons) ASSERT_TRUE(ctl<QPushButton>(name)->isEnabled()) << name;

  const QStringList chain = tabChain(ctl<QWidget>("EIPAdress"));
  EXPECT_EQ(chain, (QStringList{"EIPAdress", "BScan", "EI2CAddress", "BScanI2CBus", "BOpenFileBin", "BClearBinFile",
                                "BOpenFileWeb", "BClearWebFile", "BOpenFileBi2", "BClearBi2File", "BStart",
                                "MBootLoaderState"}));
  for (QPushButton* b : form->findChildren<QPushButton*>()) {
    if (b->isVisible() && b->isEnabled()) {
      EXPECT_TRUE(chain.contains(b->objectName())) << b->objectName().toStdString();
    }
  }

  // Enter in the address field takes the address; it never presses Start.
  ctl<QPlainTextEdit>("MBootLoaderState")->clear();
  ctl<QLineEdit>("EIPAdress")->setFocus();
  QTest::keyClick(ctl<QLineEdit>("EIPAdress"), Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_EQ(form->lastSession(), nullptr);
  EXPECT_TRUE(memoLines(*form).isEmpty());

  // A button with the focus presses with Enter, as with Space.
  globalSelection().BinFileName = QStringLiteral("chosen.bin");
  ctl<QPushButton>("BClearBinFile")->setFocus(Qt::TabFocusReason);
  QTest::keyClick(ctl<QPushButton>("BClearBinFile"), Qt::Key_Return);
  EXPECT_EQ(globalSelection().BinFileName, "0");
  globalSelection().WebFileName = QStringLiteral("chosen.web");
  ctl<QPushButton>("BClearWebFile")->setFocus(Qt::TabFocusReason);
  QTest::keyClick(ctl<QPushButton>("BClearWebFile"), Qt::Key_Space);
  EXPECT_EQ(globalSelection().WebFileName, "0");

  // F10 opens the menu bar; F1 the About box, which Escape closes.
  QTest::keyClick(form.get(), Qt::Key_F10);
  ASSERT_NE(form->menuBar()->activeAction(), nullptr);
  EXPECT_EQ(form->menuBar()->activeAction()->text(), "Connection");
  QTest::keyClick(form->menuBar(), Qt::Key_Escape);
  QTest::keyClick(form->menuBar(), Qt::Key_Escape);
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  QTest::keyClick(form.get(), Qt::Key_F1);
  EXPECT_TRUE(about->isVisible());
  ASSERT_TRUE(QTest::qWaitForWindowActive(about.get()));
  QTest::keyClick(about.get(), Qt::Key_Escape);
  EXPECT_FALSE(about->isVisible());
}

TEST_F(DesktopMainWindow, ButtonsListsMemoBarAndEditsCarryAccessibleNames) {
  createWindows();
  QWidget* fleet = form->fleetForm();
  QWidget* history = form->historyForm();
  TAboutForm linked(form.get(), QStringLiteral("https://example.invalid/"), QStringLiteral("help@example.invalid"));
  QStringList names;
  for (QWidget* window : {static_cast<QWidget*>(form.get()), static_cast<QWidget*>(scanUdp.get()),
                          static_cast<QWidget*>(scanI2c.get()), fleet, history, static_cast<QWidget*>(&linked)}) {
    const QList<QWidget*> all = window->findChildren<QWidget*>();
    for (QWidget* w : all) {
      const bool needsName = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                             qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QProgressBar*>(w) ||
                             qobject_cast<QAbstractItemView*>(w);
      // Qt's own parts (the line edit inside a spin box, say) are named by their owner.
      if (!needsName || w->window() != window || w->objectName().isEmpty() ||
          w->objectName().startsWith(QLatin1String("qt_")))
        continue;
      // What a screen reader announces. The main window names each control itself (its
      // captions, like "Change *.bin file...", read badly); elsewhere a check box's
      // caption may serve.
      QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(w);
      ASSERT_NE(a11y, nullptr) << describe(w).toStdString();
      EXPECT_FALSE(a11y->text(QAccessible::Name).isEmpty()) << describe(w).toStdString();
      if (window != form.get()) continue;
      EXPECT_FALSE(w->accessibleName().isEmpty()) << describe(w).toStdString();
      EXPECT_EQ(a11y->text(QAccessible::Name), w->accessibleName()) << describe(w).toStdString();
      names << w->accessibleName();
    }
  }
  for (const char* name : {"Status messages", "Upgrade progress", "Start the upgrade", "Choose the .bin file",
                           "Clear the .bi2 file", "Device IP address"})
    EXPECT_TRUE(names.contains(QString::fromLatin1(name))) << name;
  EXPECT_EQ(names.removeDuplicates(), 0) << "two controls of the main window share a name";
  EXPECT_EQ(scanUdp->LVDevices->accessibleName(), "List of connected devices");
  EXPECT_EQ(scanI2c->LVDevices->accessibleName(), "List of I2C devices found");
  EXPECT_EQ(fleet->findChild<QTableView*>(QStringLiteral("TVFleet"))->accessibleName(), "Fleet devices");
}

}  // namespace

}  // namespace window_desktop_test
