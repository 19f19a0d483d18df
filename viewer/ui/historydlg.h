#pragma once
// View > History...: the past connections a history file holds, searched with the
// filter box's language and a time range, and whether this window keeps its own
// changes in that file (off unless switched on). The dialog only reads; the frame
// writes the history.
#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QTreeWidget;

namespace kv {

class CHistoryDlg : public QDialog {
    Q_OBJECT
public:
    CHistoryDlg(const QString& file, bool record, QWidget* parent = nullptr);

    QString File() const;
    bool Record() const;

    // Lists what the file holds that the filter and the range choose, at most
    // kMaxRows rows; the status line says how many, or why nothing could be read.
    void Search();

    static constexpr int kMaxRows = 10000;

    QLineEdit* FileBox() const { return m_file; }
    QLineEdit* FilterBox() const { return m_filter; }
    QLineEdit* SinceBox() const { return m_since; }
    QLineEdit* UntilBox() const { return m_until; }
    QCheckBox* RecordBox() const { return m_record; }
    QTreeWidget* Results() const { return m_results; }
    QLabel* Status() const { return m_status; }

private:
    QLineEdit* m_file = nullptr;
    QCheckBox* m_record = nullptr;
    QLineEdit* m_filter = nullptr;
    QLineEdit* m_since = nullptr;
    QLineEdit* m_until = nullptr;
    QTreeWidget* m_results = nullptr;
    QLabel* m_status = nullptr;
};

} // namespace kv
