#pragma once

#include <QList>
#include <QPair>
#include <QPointer>
#include <QRect>
#include <QSizePolicy>
#include <QSizeF>
#include <QString>
#include <QWidget>

class QFont;
class QPushButton;

// Small helpers for the controls of the windows.
namespace controls {

// Gives a control its object name and its place in its parent.
template <class Widget>
Widget* placed(Widget* widget, const QString& name, QRect geometry) {
  widget->setObjectName(name);
  widget->setGeometry(geometry);
  return widget;
}

// Hidden, the control keeps its room in its layout, so that showing and hiding groups of
// controls never moves the others.
template <class Widget>
Widget* keepingRoom(Widget* widget) {
  QSizePolicy policy = widget->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  widget->setSizePolicy(policy);
  return widget;
}

// A push button that presses with Enter or Space while it has the focus. Windows that
// are not dialogs have no default button, so Enter anywhere else (in the address field,
// say) never presses it.
QPushButton* button(QWidget* parent, const QString& name, const QString& text, QRect geometry = {});

// The windows with fixed positions were drawn for the desktop's usual font (a line 14 px
// high). A larger font (a larger system font, a higher font DPI) grows those positions and
// sizes by these factors, width and height apart; 1 for the usual font (and up to an
// eighth larger, which the drawn places hold), so that it keeps the drawn geometry exactly. A scale factor of the whole screen (QT_SCALE_FACTOR)
// leaves them at 1: it scales the pixels, not the layout.
QSizeF fontGrowth(const QFont& font);
QRect grown(const QRect& rect, QSizeF growth);
QSize grown(const QSize& size, QSizeF growth);
inline bool grows(QSizeF growth) { return growth.width() > 1.0 || growth.height() > 1.0; }

// The places of a window's controls as drawn for the desktop's usual font, to put them
// back grown for the present font (when the window is built, and again when the font
// changes).
class DrawnPlaces {
 public:
  // Takes the present places of the window's direct child widgets as the drawn ones.
  void remember(const QWidget* window);
  // Puts each control at its drawn place grown by `growth`.
  void apply(QSizeF growth) const;

 private:
  QList<QPair<QPointer<QWidget>, QRect>> places_;
};

}  // namespace controls
