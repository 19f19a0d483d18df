#pragma once
// The Copy Format dialog (131): edits the copy format, with a help text of its keys
// and a button that puts the default format back into the field.
#include <QDialog>

#include <string>

class QLineEdit;

namespace kv {

class CCopyFormatDlg : public QDialog {
    Q_OBJECT
public:
    CCopyFormatDlg(const std::string& format, const std::string& defaultFormat, QWidget* parent = nullptr);

    // The field's text: the new copy format after OK.
    std::string Format() const;
    QLineEdit* Field() const { return m_edit; }

private:
    std::string m_default;
    QLineEdit* m_edit;
};

} // namespace kv
