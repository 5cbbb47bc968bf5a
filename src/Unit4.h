#pragma once
// The main window: its controls from the stored layout, the serial port, the
// firmware image, and the handlers that drive the controller's boot loader.

#include "platform/ComPort.h"
#include "platform/Dialogs.h"
#include "platform/IniFile.h"
#include "platform/Widgets.h"
#include "ui_Unit4.h"

#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>

class TForm4 : public QWidget, public Ui::TForm4 {
    Q_OBJECT
public:
    // The window object alone, all data zero; LoadLayout builds its controls.
    TForm4();
    ~TForm4() override;

    // Non-visual components; the window owns them.
    TOpenDialog* OpenDialog1 = nullptr;
    TXComPort* XComPort1 = nullptr;

    // The firmware image: at most MaxImageSize bytes, so that its padded
    // blocks fit.
    static constexpr int32_t MaxImageSize = 255999;
    std::array<uint8_t, 256004> FileBuffer{};
    int32_t FileSize = 0;
    QString AFileName;

    void uDelay(uint32_t Num);
    void Delay(uint32_t Num);
    void FormCreate(QObject* Sender);
    void CornerButton1Click(QObject* Sender);
    void CornerButton2Click(QObject* Sender);
    void CornerButton3Click(QObject* Sender);
    void OpenIniFile(QObject* Sender);
    void ComPort1RxChar(QObject* Sender);
    void CornerButton4Click(QObject* Sender);
    void Button1Click(QObject* Sender);
    void Button2Click(QObject* Sender);
    void Button3Click(QObject* Sender);
    void Button4Click(QObject* Sender);

    // The two steps of the upload that handle the blocks.
    int32_t PadImage();
    void SendBlocks(const QString& SavedText, int32_t BlockCount);

    // Creates the controls from the stored layout and connects each click to
    // its handler.
    void LoadLayout();

    // True from the first wait of an upload or "Apply" to its end.
    bool Busy() const { return FBusy; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Steps of the upload, in the order "Update" runs them.
    void ReopenPort();
    void SendResetRequest(QObject* Sender);
    QString Announce();
    void SendStartBytes(QObject* Sender);
    void AwaitNak(QObject* Sender, int32_t& HandshakeCode, int32_t& PollCount);
    void ReportNothingSent();
    void SendBlockError(uint8_t BlockNo, int32_t BlockIdx, uint8_t ReplyCode);
    void AppendToLog(const QString& text);

    // Runs a handler from the event loop: its error ends it and is shown in
    // the message box; an exclusive handler does nothing while another one
    // waits.
    enum class TRun { Any, Exclusive };
    template <typename Handler> void Connect(QAbstractButton* button, Handler handler, TRun run);
    void Run(const std::function<void()>& body, TRun run);

    std::unique_ptr<TOpenDialog> FOpenDialog;
    std::unique_ptr<TXComPort> FComPort;
    bool FBusy = false;
    bool FClosing = false;
};

extern TForm4* Form4;
extern std::unique_ptr<TIniFile> IniFile;
extern QString RxText;

// Builds the main window in start-up order: the object, Form4, the layout,
// FormCreate. On an error the window is undone, Form4 emptied, the error
// raised again.
std::unique_ptr<TForm4> CreateMainWindow();
