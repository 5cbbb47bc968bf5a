/*
 * Reads a millisecond counter from the monotonic clock, shifted by an offset that tests can set.
 * Runs one bounded pass of the Qt event dispatcher for polling loops. The offset is shared state
 * that every later reading picks up.
 */
#include "platform/Ticks.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimer>

#include <chrono>

namespace {
// Added to every reading with unsigned arithmetic, so the sum wraps modulo 2^32. For example, an
// offset of 4294963200 with a clock reading of 5000 yields 4904, so a test sees the wrap
// immediately.
uint32_t tickOffset = 0;
}

uint32_t GetTickCount()
{
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count();
    // Going through uint64_t keeps only the low 32 bits of the millisecond count before the offset
    // is added.
    return static_cast<uint32_t>(static_cast<uint64_t>(ms)) + tickOffset;
}

void SetTickOffset(uint32_t offset)
{
    tickOffset = offset;
}

void ProcessMessages()
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    // A thread without an event dispatcher has nothing to process, so the call returns at once.
    if (!dispatcher)
        return;
    // The armed timer bounds the dispatcher's wait to one millisecond.
    static QTimer* wakeUp = [] {
        // The timer is built once and parented to the application object, so it is freed with it.
        // Later calls only start and stop it.
        auto* timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(1);
        return timer;
    }();
    wakeUp->start();
    dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // Stopping it keeps a timer that has not fired from waking a later, unrelated wait.
    wakeUp->stop();
}
