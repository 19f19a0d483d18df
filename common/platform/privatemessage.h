#pragma once
// Private window messages: custom event types whose numbers are the programs' own
// message numbers, posted to a window object and handled in order on its thread.
#include <QCoreApplication>
#include <QEvent>

#include <cstdint>
#include <memory>

namespace kv {

// Message numbers as the programs know them.
namespace msg {
inline constexpr int kApp = 0x8000;              // WM_APP
inline constexpr int WM_PROBE_TEXT = kApp + 101; // 32869, tracer
} // namespace msg

class PrivateMessage : public QEvent {
public:
    PrivateMessage(int number, uintptr_t wParam, intptr_t lParam, std::shared_ptr<void> payload = {})
        : QEvent(static_cast<QEvent::Type>(number)), m_number(number), m_wParam(wParam), m_lParam(lParam),
          m_payload(std::move(payload))
    {
    }

    int Number() const { return m_number; }
    uintptr_t WParam() const { return m_wParam; }
    intptr_t LParam() const { return m_lParam; }
    // Optional data travelling with the message (for example a copied probe result).
    const std::shared_ptr<void>& Payload() const { return m_payload; }

    static bool Is(const QEvent* e, int number) { return int(e->type()) == number; }

private:
    int m_number;
    uintptr_t m_wParam;
    intptr_t m_lParam;
    std::shared_ptr<void> m_payload;
};

// Posts a message to target; safe from any thread.
inline void PostPrivateMessage(QObject* target, int number, uintptr_t wParam = 0, intptr_t lParam = 0,
                               std::shared_ptr<void> payload = {})
{
    QCoreApplication::postEvent(target, new PrivateMessage(number, wParam, lParam, std::move(payload)));
}

} // namespace kv
