#pragma once
// The dosing-pump controller's boot loader, played on the master end of a
// Pty by a thread of its own. It records every byte the uploader sends with
// its arrival time, splits the stream into what the protocol sends (reset
// requests and other "#" commands, start bytes, 132-byte frames, EOT) and
// answers each as the case's script says.
//
// Hooks and script functions run on the controller's thread: they may post
// to the window (WindowFixture::ClickLater) but must not touch it directly.
// The accessors may be called from any thread at any time.

#include "support/Pty.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class Controller {
public:
    using Clock = std::chrono::steady_clock;

    // Answers to each reset request "#100\r".
    enum class ResetAnswer {
        AtOnce,     // "Resetting...\r\n" to every request
        Split,      // "Resett" to the first, "ing...\r\n" 400 ms later; later requests unanswered
        LowerCase,  // "resetting...\r\n" to every request
        AfterJunk,  // "~Resetting...\r\n" to the first, "Resetting...\r\n" to later ones
        Never,
    };
    // Answers to the start byte 0x7B that the script picks (AnswerStartByte).
    enum class StartAnswer {
        NakAlone,         // 15
        CharThenNak,      // 43 15
        TwoCharsThenNak,  // 43 43 15
        LaterNak,         // 43 43 15 at once, then 15 alone 250 ms later
        OtherChar,        // 43: ends the start loop, no NAK
        Never,
    };
    // Answers to a complete frame, counted from the arrival of its checksum.
    enum class BlockAnswer {
        Ack,
        AckLate,     // ACK AckLateMs after the checksum: after the ninth reply poll (120 + 9 x 10 ms), before the tenth
        Nak,
        NakThenAck,  // 15 06 in one piece
        Byte,        // Script::ReplyByte alone
        Silence,
        Vanish,      // the device goes away (Pty::Vanish) instead of answering
    };
    static constexpr int AckLateMs = 215;

    enum class Kind { ResetRequest, Command, StartByte, Frame, Eot, Other };

    // One thing the uploader sent.
    struct Item {
        Kind What = Kind::Other;
        int Ordinal = 0;         // 1-based among the items of its kind; for frames the block index
        Clock::time_point From;  // arrival of its first byte
        Clock::time_point At;    // arrival of its last byte
        QByteArray Bytes;        // as received, framing included
        // Frames only.
        uint8_t Number = 0;
        uint8_t Complement = 0;
        QByteArray Data;
        uint8_t Checksum = 0;
    };

    struct Received {
        uint8_t Value;
        Clock::time_point At;
    };

    struct Script {
        ResetAnswer Reset = ResetAnswer::AtOnce;
        StartAnswer Start = StartAnswer::NakAlone;
        int AnswerStartByte = 1;  // which start byte is answered; the others are not
        std::function<BlockAnswer(int blockIdx)> Block = [](int) { return BlockAnswer::Ack; };
        uint8_t ReplyByte = 0x06;  // what BlockAnswer::Byte sends
        // Called for every item, before its answer goes out; the controller
        // is passed so that a hook can Send().
        std::function<void(const Item&, Controller&)> OnItem = {};
    };

    // Starts playing at once; the Pty must outlive the controller.
    Controller(Pty& pty, Script script);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Sends bytes of the controller's own accord, as soon as possible.
    void Send(const QByteArray& bytes);
    // Waits until the line has been quiet for quietMs, then ends the thread;
    // answers still due are dropped. Idempotent; the destructor calls it.
    void Stop(int quietMs = 150);

    QByteArray Stream() const;
    std::vector<Received> Bytes() const;
    std::vector<Item> Items() const;
    std::vector<Item> Items(Kind kind) const;
    int Count(Kind kind) const;
    bool Vanished() const { return FVanished; }

private:
    struct Due {
        Clock::time_point At;
        QByteArray Bytes;
    };

    void Run();
    void Take(const char* bytes, qsizetype count, Clock::time_point at);
    void Emit(Kind kind, Clock::time_point at, std::vector<Item>& done);
    void Answer(const Item& item, Clock::time_point now);
    void Later(Clock::time_point at, QByteArray bytes);

    Pty& FPty;
    const Script FScript;

    // Thread-owned parser state.
    QByteArray FPending;  // bytes of the item being received
    Clock::time_point FPendingFrom;
    std::vector<Due> FDue;

    mutable std::mutex FLock;  // guards the records and the outbox
    std::vector<Received> FBytes;
    std::vector<Item> FItems;
    QByteArray FOutbox;

    std::atomic<bool> FStop{false};
    std::atomic<bool> FVanished{false};
    std::atomic<int> FQuietMs{150};
    std::thread FThread;
};
