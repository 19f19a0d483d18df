#pragma once
// The Option dialog (130) of the tracer: packet size, number of probes, timeout and maximum TTL,
// and below them the hops a trace probes at once, the probes' protocol and their port,
// the flows each hop is probed with, the probes' TOS byte, and whether traces probe the
// path MTU.
#include <QDialog>

#include <functional>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace kv {

// The four values the dialog edits, in the order the settings hold them, and the
// hops probed at once (ParallelSettings, a section of its own), the protocol (a
// ProbeProtocol) and the destination port (0: the protocol's default), both
// ProtocolSettings in a section of their own, the flows (FlowSettings, a section
// of its own), the TOS byte (ProbeSettings::Tos, in section "Probe") and path MTU
// probing (MtuSettings, a section of its own).
struct OptionValues {
    int packetSize = 0;
    int probes = 0;
    int timeout = 0;
    int maxTtl = 0;
    int parallel = 1;
    int protocol = 0;
    int port = 0;
    int flows = 1;
    bool pathMtu = false;
    int tos = 0;
};

class CProbeOptionDlg : public QDialog {
    Q_OBJECT
public:
    explicit CProbeOptionDlg(QWidget* parent = nullptr);

    // Fills the fields; the values are also what fields that cannot be read keep.
    void Fill(const OptionValues& values);
    // The values after OK (the filled ones after Cancel).
    const OptionValues& Values() const { return m_values; }

    QLineEdit* Field(int id) const;
    QComboBox* ProtocolChoice() const { return m_protocol; }
    QCheckBox* PathMtuChoice() const { return m_pathMtu; }

    // Shows the prompt for a field that does not hold an integer; replaceable by tests.
    std::function<void(QWidget* field)> promptInteger;

    void accept() override;

private:
    OptionValues m_values;
    QLineEdit* m_packetSize;
    QLineEdit* m_probes;
    QLineEdit* m_timeout;
    QLineEdit* m_maxTtl;
    QLineEdit* m_parallel;
    QComboBox* m_protocol;
    QLineEdit* m_port;
    QLineEdit* m_flows;
    QLineEdit* m_tos;
    QCheckBox* m_pathMtu;
};

// A field's integer: a decimal number with blanks allowed around it that fits 32 bits.
bool ParseIntegerField(const QString& text, int& value);

// Runs the dialog until the entered values pass validate (which corrects them and
// returns whether it changed any): values out of range come back corrected in a new
// showing; Cancel keeps the values as they are. prepare sees each dialog before it
// is shown.
void RunOptionDialog(QWidget* parent, OptionValues& values, const std::function<bool(OptionValues&)>& validate,
                     const std::function<void(CProbeOptionDlg&)>& prepare = {});

} // namespace kv
