#include "window/Controls.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPushButton>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace controls {

namespace {

// The drawn font's measures: its line height and the width of this sample text.
constexpr double kDesignLineHeight = 14.0;
constexpr double kDesignSampleWidth = 469.0;
const char kSample[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789";

// The drawn places leave some room around their texts: a font up to an eighth larger
// fits them as drawn (a desktop whose font family runs a little larger than the drawn
// one keeps the drawn geometry). Beyond that, everything grows by the font's measure.
double factor(double measured, double design) { return measured <= design * 1.125 ? 1.0 : measured / design; }

}  // namespace

QPushButton* button(QWidget* parent, const QString& name, const QString& text, QRect geometry) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  if (geometry.isValid()) b->setGeometry(geometry);
  b->setAutoDefault(true);
  return b;
}

QSizeF fontGrowth(const QFont& font) {
  const QFontMetricsF metrics(font);
  return {factor(metrics.horizontalAdvance(QString::fromLatin1(kSample)), kDesignSampleWidth),
          factor(metrics.height(), kDesignLineHeight)};
}

QRect grown(const QRect& rect, QSizeF growth) {
  const auto x = [&](int v) { return int(std::lround(v * growth.width())); };
  const auto y = [&](int v) { return int(std::lround(v * growth.height())); };
  return QRect(QPoint(x(rect.left()), y(rect.top())), QPoint(x(rect.right() + 1) - 1, y(rect.bottom() + 1) - 1));
}

QSize grown(const QSize& size, QSizeF growth) {
  return {int(std::lround(size.width() * growth.width())), int(std::lround(size.height() * growth.height()))};
}

void DrawnPlaces::remember(const QWidget* window) {
  places_.clear();
  for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (!child->isWindow()) places_.append({child, child->geometry()});
}

void DrawnPlaces::apply(QSizeF growth) const {
  for (const auto& [child, place] : places_)
    if (child) child->setGeometry(grown(place, growth));
}

}  // namespace controls
