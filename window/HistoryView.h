#pragma once

#include <QDate>
#include <QJsonObject>
#include <QList>
#include <QWidget>
#include <functional>

class QComboBox;
class QDateEdit;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QTableWidget;

// The history window: the runs recorded in history.jsonl, newest first, narrowed by
// device (address, name or MAC), by date (from a day on) and by result; the rows shown
// can be exported as CSV.
class THistoryForm : public QWidget {
  Q_OBJECT

 public:
  explicit THistoryForm(QWidget* parent = nullptr);

  // Reads the history file again.
  void reload();
  void setDeviceFilter(const QString& text);
  void setSinceFilter(const QDate& day);  // invalid: every day
  void setResultFilter(const QString& result);  // empty: every result
  // The records the filters let through, newest first.
  QList<QJsonObject> shownRecords() const;
  bool exportCsv(const QString& path);

  using SaveChooser = std::function<QString(const QString& caption, const QString& name, const QString& filter)>;
  SaveChooser saveDialog;

  QTableWidget* TVHistory = nullptr;
  QLineEdit* EDevice = nullptr;
  QDateEdit* DSince = nullptr;
  QComboBox* CBResult = nullptr;
  QPushButton* BExport = nullptr;
  QPushButton* BReload = nullptr;
  QLabel* LState = nullptr;

 private:
  void applyFilters();
  QLayout* buildFilterRow();
  void buildTable();
  QLayout* buildBottomRow();
  void connectControls();

  QList<QJsonObject> records_;  // newest first
  QList<QJsonObject> shown_;
};
