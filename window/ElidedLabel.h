#pragma once

#include <QLabel>

// A label that shows a long text (a file name) shortened in the middle instead of
// cutting it off, and the whole text as its tool tip. text() keeps the full text.
// In a layout it asks only for a few characters, so that a long text never widens its
// window; it takes whatever room the layout gives it.
class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;

  // Sets the text and the tool tip together.
  void setFullText(const QString& text);

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};
