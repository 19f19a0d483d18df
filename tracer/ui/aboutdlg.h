#pragma once
// The about box (100): icon, program name and version, and the maker's line.
#include <QDialog>

// In the program's own namespace: Portlume has an about box of its own, laid out
// differently, under the same class name.
namespace kv::tracer {

inline constexpr const char* kAboutVersionText = "Hoplark Beta4";
inline constexpr const char* kAboutMakerText = "Kelvory network tools";

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

} // namespace kv::tracer
