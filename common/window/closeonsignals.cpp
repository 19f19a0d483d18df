/*
 * Stop signals end in closeAllWindows, called through a notifier that app owns as its child.
 */
#include "common/window/closeonsignals.h"

#include "common/platform/stopsignals.h"

#include <QApplication>

namespace kv {

void CatchTerminateSignals() { CatchStopSignals(InterruptedCalls::Restart); }

void CloseWindowsOnSignals(QApplication& app)
{
    CatchTerminateSignals();
    // The object name marks the notifier, so repeated calls add no second one.
    if (app.findChild<QObject*>("kvStopSignals", Qt::FindDirectChildrenOnly))
        return;
    auto* notifier = new StopSignalNotifier([] { QApplication::closeAllWindows(); }, &app);
    notifier->setObjectName("kvStopSignals");
}

} // namespace kv
