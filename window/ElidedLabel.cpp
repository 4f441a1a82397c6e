#include "window/ElidedLabel.h"

#include <QPainter>

void ElidedLabel::setFullText(const QString& text) {
  setText(text);
  setToolTip(text);
}

QSize ElidedLabel::minimumSizeHint() const {
  // Room for the start and the end of a name around the ellipsis.
  const QMargins m = contentsMargins();
  return {fontMetrics().averageCharWidth() * 8 + m.left() + m.right(), fontMetrics().height() + m.top() + m.bottom()};
}

QSize ElidedLabel::sizeHint() const {
  // The whole text when it is short; a long one is shortened rather than widening the window.
  const QSize full = QLabel::sizeHint();
  const int shortText = fontMetrics().averageCharWidth() * 16;
  return {qMax(minimumSizeHint().width(), qMin(full.width(), shortText)), minimumSizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
  painter.drawText(contentsRect(), int(alignment()), shown);
}
