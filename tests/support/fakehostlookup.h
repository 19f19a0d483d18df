#pragma once
// A scripted HostLookupService for tests: records every start and cancel, and lets the
// test finish a lookup with a name or an error. A finished lookup is answered the way
// the real service answers: later, on the context's thread, when the event loop runs
// (QCoreApplication::processEvents), unless the lookup was cancelled or its context
// destroyed in the meantime.
//
//     kvtest::FakeHostLookup lookups;
//     kv::NameResolver resolver(&window, onAnswer, true, lookups);
//     resolver.Lookup(address, name);
//     lookups.Succeed(lookups.Last().handle, "gw.example");
//     QCoreApplication::processEvents();   // onAnswer receives the answer
#include "common/hostlookup.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace kvtest {

class FakeHostLookup : public kv::HostLookupService {
public:
    struct Started {
        uintptr_t handle;
        QObject* context;
        kv::HostAddress address;
        kv::HostAnswerHandler onAnswer;
    };

    ~FakeHostLookup() override { *m_alive = false; }

    uintptr_t Start(QObject* context, const kv::HostAddress& address, kv::HostAnswerHandler onAnswer) override
    {
        return StartAny({0, context, address, std::move(onAnswer)});
    }

    // Addresses the service says it answers at once (as the real one does for the
    // hosts file's); only a test's own Succeed or Fail answers them all the same.
    std::vector<kv::HostAddress> atOnce;
    bool AnswersAtOnce(const kv::HostAddress& a) override
    {
        return std::find(atOnce.begin(), atOnce.end(), a) != atOnce.end();
    }

    void Cancel(uintptr_t handle) override
    {
        m_cancels.push_back(handle);
        m_outstanding.erase(std::remove(m_outstanding.begin(), m_outstanding.end(), handle), m_outstanding.end());
    }

    // Finishes a started lookup with a name (error 0) or with an error code. False
    // when the handle was never started, was cancelled or has already finished.
    bool Succeed(uintptr_t handle, const std::string& name) { return Finish(handle, 0, name); }
    bool Fail(uintptr_t handle, int error) { return Finish(handle, error, {}); }

    // Answers a lookup whatever became of it, as a faulty service would: even when
    // it was cancelled or has already been answered.
    void AnswerAnyway(uintptr_t handle, int error, const std::string& name)
    {
        const Started s = *Find(handle);
        QMetaObject::invokeMethod(
            s.context, [s, error, name] { s.onAnswer(Answer(s, error, name)); }, Qt::QueuedConnection);
    }

    // The next count starts return 0.
    void RefuseStarts(int count) { m_refuseStarts = count; }

    const std::vector<Started>& Starts() const { return m_starts; }
    const Started& Last() const { return m_starts.back(); }
    // The start that returned handle, null when none did.
    const Started* Find(uintptr_t handle) const
    {
        const auto it =
            std::find_if(m_starts.begin(), m_starts.end(), [handle](const Started& s) { return s.handle == handle; });
        return it == m_starts.end() ? nullptr : &*it;
    }
    const std::vector<uintptr_t>& Cancels() const { return m_cancels; }
    int Refused() const { return m_refused; }
    // Started, neither cancelled nor finished.
    const std::vector<uintptr_t>& Outstanding() const { return m_outstanding; }
    bool IsOutstanding(uintptr_t handle) const
    {
        return std::find(m_outstanding.begin(), m_outstanding.end(), handle) != m_outstanding.end();
    }

private:
    uintptr_t StartAny(Started start)
    {
        if (m_refuseStarts > 0) {
            --m_refuseStarts;
            ++m_refused;
            return 0;
        }
        start.handle = m_nextHandle++;
        m_starts.push_back(std::move(start));
        m_outstanding.push_back(m_starts.back().handle);
        return m_starts.back().handle;
    }

    static kv::HostAnswer Answer(const Started& s, int error, const std::string& name)
    {
        return kv::HostAnswer{s.address, name, error};
    }

    bool Finish(uintptr_t handle, int error, const std::string& name)
    {
        if (!IsOutstanding(handle))
            return false;
        const Started s = *Find(handle);
        m_outstanding.erase(std::remove(m_outstanding.begin(), m_outstanding.end(), handle), m_outstanding.end());
        // Delivery re-checks that nobody cancelled the lookup while it was queued; a
        // queued call to a destroyed context is dropped by Qt.
        QMetaObject::invokeMethod(
            s.context,
            [this, alive = m_alive, s, error, name] {
                if (!*alive || std::find(m_cancels.begin(), m_cancels.end(), s.handle) != m_cancels.end())
                    return;
                s.onAnswer(Answer(s, error, name));
            },
            Qt::QueuedConnection);
        return true;
    }

    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    uintptr_t m_nextHandle = 1;
    int m_refuseStarts = 0;
    int m_refused = 0;
    std::vector<Started> m_starts;
    std::vector<uintptr_t> m_cancels;
    std::vector<uintptr_t> m_outstanding;
};

} // namespace kvtest
