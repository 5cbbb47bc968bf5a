/*
 * Plays the controller's boot loader on the master end of a Pty. Run loops on the controller's own
 * thread: it moves bytes queued by Send into a time-ordered queue of due answers, writes those
 * that have fallen due, waits in select for input, and passes each read to Take. Take records the
 * bytes and splits them into items; Emit records each item; Answer schedules the script's replies
 * through Later. The byte and item records and the outbox are shared under FLock. The parser state
 * and the due queue are touched only by the thread.
 */
#include "support/Controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>
#include <sys/select.h>
#include <unistd.h>

namespace {

constexpr char SOH = 0x01;
constexpr char EOT = 0x04;
constexpr char StartByte = 0x7B;
// One SOH byte, the block number, its complement, 128 data bytes and the checksum: 1 + 1 + 1 + 128
// + 1 = 132, matching the offsets Emit reads.
constexpr qsizetype FrameSize = 132;
// A "#" command longer than this without its CR is not one.
constexpr qsizetype LongestCommand = 16;

using std::chrono::milliseconds;

} // namespace

Controller::Controller(Pty& pty, Script script) : FPty(pty), FScript(std::move(script))
{
    // FThread is the last member declared, so every member Run uses is constructed before the
    // thread starts.
    FThread = std::thread([this] { Run(); });
}

Controller::~Controller()
{
    // Joining here keeps the thread from touching members while they are being destroyed.
    Stop();
}

void Controller::Send(const QByteArray& bytes)
{
    const std::lock_guard<std::mutex> lock(FLock);
    FOutbox += bytes;
}

void Controller::Stop(int quietMs)
{
    // The quiet time is stored before the stop flag, so once Run sees the flag it also sees this
    // value.
    FQuietMs = quietMs;
    FStop = true;
    // After the first join the thread is no longer joinable, so a second call only rewrites the
    // two atomics.
    if (FThread.joinable())
        FThread.join();
}

QByteArray Controller::Stream() const
{
    const std::lock_guard<std::mutex> lock(FLock);
    QByteArray stream;
    for (const Received& r : FBytes)
        stream.append(static_cast<char>(r.Value));
    return stream;
}

std::vector<Controller::Received> Controller::Bytes() const
{
    const std::lock_guard<std::mutex> lock(FLock);
    return FBytes;
}

std::vector<Controller::Item> Controller::Items() const
{
    const std::lock_guard<std::mutex> lock(FLock);
    return FItems;
}

std::vector<Controller::Item> Controller::Items(Kind kind) const
{
    const std::lock_guard<std::mutex> lock(FLock);
    std::vector<Item> found;
    std::copy_if(FItems.begin(), FItems.end(), std::back_inserter(found), [kind](const Item& i) { return i.What == kind; });
    return found;
}

int Controller::Count(Kind kind) const
{
    const std::lock_guard<std::mutex> lock(FLock);
    return int(std::count_if(FItems.begin(), FItems.end(), [kind](const Item& i) { return i.What == kind; }));
}

void Controller::Run()
{
    // Counting quiet time from the thread's start means a Stop with no traffic at all still waits
    // quietMs.
    auto lastByte = Clock::now();
    char buffer[4096];
    for (;;) {
        auto now = Clock::now();
        {
            const std::lock_guard<std::mutex> lock(FLock);
            if (!FOutbox.isEmpty())
                Later(now, std::exchange(FOutbox, {}));
        }
        // Due answers go out in time order. Once the device has vanished, nothing more is written.
        // A failed write is reported as a test failure and the loop goes on.
        while (!FDue.empty() && FDue.front().At <= now && !FVanished) {
            const QByteArray bytes = FDue.front().Bytes;
            FDue.erase(FDue.begin());
            try {
                FPty.Write(bytes);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "controller: " << error.what();
            }
        }
        // The thread ends only when stopping was asked for and no byte has arrived for quietMs.
        // Answers still in FDue are dropped with it.
        if (FStop && now - lastByte >= milliseconds(FQuietMs.load()))
            return;

        // Wake for the next answer that falls due, and often enough to see Stop.
        auto wait = std::chrono::duration_cast<std::chrono::microseconds>(milliseconds(10));
        // The wait is clamped to 0 to 10 ms. An answer due in 3.2 ms gives 3200 µs, and an overdue
        // one gives 0.
        if (!FDue.empty())
            wait = std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(FDue.front().At - now),
                              std::chrono::microseconds(0), wait);
        const int fd = FPty.MasterFd();
        // Without a master descriptor there is nothing to read, so the thread sleeps for the same
        // bounded time.
        if (fd < 0) {
            std::this_thread::sleep_for(wait);
            continue;
        }
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        // For example, 10000 µs becomes 0 s and 10000 µs.
        timeval tv{static_cast<time_t>(wait.count() / 1000000), static_cast<suseconds_t>(wait.count() % 1000000)};
        const int ready = ::select(fd + 1, &set, nullptr, nullptr, &tv);
        // On a timeout or error, the loop goes round to write whatever has fallen due.
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            // No slave open: the fixture's own descriptor prevents it, so wait it out.
            std::this_thread::sleep_for(wait);
            continue;
        }
        now = Clock::now();
        lastByte = now;
        // Every byte of one read carries the same arrival time.
        Take(buffer, n, now);
    }
}

void Controller::Take(const char* bytes, qsizetype count, Clock::time_point at)
{
    // Items are collected first and handled after the whole chunk is parsed, outside FLock. An
    // OnItem hook may call Send, which takes FLock.
    std::vector<Item> done;
    {
        const std::lock_guard<std::mutex> lock(FLock);
        for (qsizetype i = 0; i < count; ++i)
            FBytes.push_back({static_cast<uint8_t>(bytes[i]), at});
    }
    for (qsizetype i = 0; i < count; ++i) {
        const char b = bytes[i];
        if (!FPending.isEmpty()) {
            FPending.append(b);
            // A frame ends only at its 132nd byte, so a CR or '#' among its data does not end it.
            if (FPending.front() == SOH) {
                if (FPending.size() == FrameSize)
                    Emit(Kind::Frame, at, done);
            } else if (b == '\r') {
                // Only the exact bytes "#100\r" are a reset request. Any other CR-ended "#" item
                // is a Command.
                Emit(FPending == QByteArrayLiteral("#100\r") ? Kind::ResetRequest : Kind::Command, at, done);
            } else if (FPending.size() > LongestCommand) {
                Emit(Kind::Other, at, done);
            }
            continue;
        }
        FPending.append(b);
        FPendingFrom = at;
        // Only SOH and '#' open an item of several bytes. Any other byte is an item of its own.
        if (b == SOH || b == '#')
            continue;
        Emit(b == StartByte ? Kind::StartByte : b == EOT ? Kind::Eot : Kind::Other, at, done);
    }
    for (const Item& item : done) {
        if (FScript.OnItem)
            FScript.OnItem(item, *this);
        Answer(item, at);
    }
}

void Controller::Emit(Kind kind, Clock::time_point at, std::vector<Item>& done)
{
    Item item;
    item.What = kind;
    item.From = FPendingFrom;
    item.At = at;
    // Taking the pending bytes empties FPending, so the next byte starts a fresh item.
    item.Bytes = std::exchange(FPending, {});
    if (kind == Kind::Frame) {
        item.Number = static_cast<uint8_t>(item.Bytes[1]);
        item.Complement = static_cast<uint8_t>(item.Bytes[2]);
        item.Data = item.Bytes.mid(3, 128);
        item.Checksum = static_cast<uint8_t>(item.Bytes[131]);
    }
    {
        const std::lock_guard<std::mutex> lock(FLock);
        // The ordinal counts the earlier items of the same kind, so the third frame gets 3,
        // whatever came between.
        item.Ordinal = 1 + int(std::count_if(FItems.begin(), FItems.end(), [kind](const Item& i) { return i.What == kind; }));
        FItems.push_back(item);
    }
    done.push_back(std::move(item));
}

void Controller::Answer(const Item& item, Clock::time_point now)
{
    const int n = item.Ordinal;
    switch (item.What) {
    case Kind::ResetRequest:
        switch (FScript.Reset) {
        case ResetAnswer::AtOnce: Later(now, "Resetting...\r\n"); break;
        case ResetAnswer::Split:
            // Only the first request is answered. Later ones get nothing.
            if (n == 1) {
                Later(now, "Resett");
                Later(now + milliseconds(400), "ing...\r\n");
            }
            break;
        case ResetAnswer::LowerCase: Later(now, "resetting...\r\n"); break;
        case ResetAnswer::AfterJunk: Later(now, n == 1 ? "~Resetting...\r\n" : "Resetting...\r\n"); break;
        case ResetAnswer::Never: break;
        }
        break;
    case Kind::StartByte:
        // Only the start byte whose ordinal equals AnswerStartByte is answered. With the default
        // of 1, that is the first one.
        if (n != FScript.AnswerStartByte)
            break;
        switch (FScript.Start) {
        case StartAnswer::NakAlone: Later(now, "\x15"); break;
        case StartAnswer::CharThenNak: Later(now, "C\x15"); break;
        case StartAnswer::TwoCharsThenNak: Later(now, "CC\x15"); break;
        case StartAnswer::LaterNak:
            Later(now, "CC\x15");
            Later(now + milliseconds(250), "\x15");
            break;
        case StartAnswer::OtherChar: Later(now, "C"); break;
        case StartAnswer::Never: break;
        }
        break;
    case Kind::Frame:
        // The script is asked per block by the frame's ordinal.
        switch (FScript.Block(n)) {
        case BlockAnswer::Ack: Later(now, "\x06"); break;
        case BlockAnswer::AckLate: Later(now + milliseconds(AckLateMs), "\x06"); break;
        case BlockAnswer::Nak: Later(now, "\x15"); break;
        case BlockAnswer::NakThenAck: Later(now, "\x15\x06"); break;
        case BlockAnswer::Byte: Later(now, QByteArray(1, char(FScript.ReplyByte))); break;
        case BlockAnswer::Silence: break;
        case BlockAnswer::Vanish:
            // Once the device has vanished, Later refuses new answers and the due queue is
            // emptied, so nothing reaches the line again.
            FVanished = true;
            FDue.clear();
            FPty.Vanish();
            break;
        }
        break;
    case Kind::Command:
    case Kind::Eot:
    case Kind::Other: break;
    }
}

void Controller::Later(Clock::time_point at, QByteArray bytes)
{
    if (FVanished)
        return;
    // upper_bound places an answer after every answer due at the same time. Replies scheduled for
    // one moment therefore keep the order in which Later was called.
    const auto place = std::upper_bound(FDue.begin(), FDue.end(), at, [](Clock::time_point t, const Due& d) { return t < d.At; });
    FDue.insert(place, Due{at, std::move(bytes)});
}
