/*
 * The main window of a firmware uploader. Open file reads an image into FileBuffer. Update reopens
 * the serial port, optionally sends a reset request, sends start bytes until the device answers,
 * and waits for a NAK. It then sends 128-byte frames, each of which must be answered with ACK, and
 * ends with EOT. Waits either pump events through Delay, which throws EAbort once the window is
 * closing, or spin in uDelay. Received bytes collect in the global RxText through ComPort1RxChar,
 * which each loop polls. Run lets only one exclusive handler run at a time and turns its Exception
 * into a message box.
 */
#include "Unit4.h"

#include "platform/CodePage.h"
#include "platform/DirList.h"
#include "platform/Errors.h"
#include "platform/FileStream.h"
#include "platform/SafeFile.h"
#include "platform/Ticks.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

#include <vector>

// Set by CreateMainWindow before FormCreate runs, because FormCreate goes through it. It is reset
// to null when creation fails.
TForm4* Form4 = nullptr;
// Replaced by each OpenIniFile call and passed to TIniFile::Free after the write in
// CornerButton3Click.
std::unique_ptr<TIniFile> IniFile;
// Decoded received text, appended by ComPort1RxChar. Each phase clears it before it waits for its
// own answer.
QString RxText;

namespace {
// Bytes of the boot loader's protocol.
constexpr uint8_t SOH = 0x01;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
// Sent repeatedly until any byte comes back. FillByte pads the last block.
constexpr uint8_t StartByte = 0x7B;
constexpr uint8_t FillByte = 0x1A;
constexpr int32_t BlockSize = 128;
const QByteArray ResetRequest = QByteArrayLiteral("#100\r");
}  // namespace

TForm4::TForm4() = default;
TForm4::~TForm4() = default;

std::unique_ptr<TForm4> CreateMainWindow()
{
    auto window = std::make_unique<TForm4>();
    Form4 = window.get();
    // If the layout or FormCreate throws, the window is destroyed and Form4 cleared before the
    // error goes on, so no pointer to a freed window is left.
    try {
        window->LoadLayout();
        window->FormCreate(window.get());
    } catch (...) {
        window.reset();
        Form4 = nullptr;
        throw;
    }
    return window;
}

void TForm4::LoadLayout()
{
    setupUi(this);
    // The dialog and port are owned here. The raw pointers are the names the handlers use.
    FOpenDialog = std::make_unique<TOpenDialog>();
    FComPort = std::make_unique<TXComPort>();
    OpenDialog1 = FOpenDialog.get();
    XComPort1 = FComPort.get();

    // A fixed-size window, centred on the desktop.
    setFixedSize(283, 452);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect desktop = screen->availableGeometry();
        move(desktop.center() - QPoint(width() / 2, height() / 2));
    }

    // Every handler but Close runs exclusively. Close uses TRun::Any, so it is taken while an
    // upload waits.
    Connect(CornerButton1, &TForm4::CornerButton1Click, TRun::Exclusive);
    Connect(CornerButton2, &TForm4::CornerButton2Click, TRun::Exclusive);
    Connect(CornerButton3, &TForm4::CornerButton3Click, TRun::Exclusive);
    Connect(CornerButton4, &TForm4::CornerButton4Click, TRun::Any);
    Connect(Button1, &TForm4::Button1Click, TRun::Exclusive);
    Connect(Button2, &TForm4::Button2Click, TRun::Exclusive);
    Connect(Button3, &TForm4::Button3Click, TRun::Exclusive);
    Connect(Button4, &TForm4::Button4Click, TRun::Exclusive);
}

template <typename Handler> void TForm4::Connect(QAbstractButton* button, Handler handler, TRun run)
{
    // The clicked button is passed to the handler as its Sender.
    connect(button, &QAbstractButton::clicked, this, [this, button, handler, run] {
        Run([this, button, handler] { (this->*handler)(button); }, run);
    });
}

void TForm4::Run(const std::function<void()>& body, TRun run)
{
    // One upload or "Apply" at a time: the image and the port must not change
    // under it. "Close" is always taken.
    if (run == TRun::Exclusive && FBusy)
        return;
    // Only the call that set FBusy clears it. The clearing happens after the body, even when the
    // body ended in EAbort or Exception.
    const bool outermost = !FBusy;
    if (run == TRun::Exclusive)
        FBusy = true;
    try {
        body();
    } catch (const EAbort&) {
        // The window closed during a wait: nothing more to do or show.
    } catch (const Exception& error) {
        if (!FClosing)
            ShowException(this, error.Message);
    }
    if (run == TRun::Exclusive && outermost)
        FBusy = false;
}

void TForm4::closeEvent(QCloseEvent* event)
{
    // A handler that waits ends at its next pass of event handling.
    FClosing = true;
    QWidget::closeEvent(event);
}

// --- Waits and reply polling -------------------------------------------------

void TForm4::uDelay(uint32_t Num)
{
    // Real work that optimisation must not remove: it paces the data bytes.
    volatile uint64_t Counter = 0;
    for (uint64_t i = 0; i < Num; ++i)
        for (uint64_t j = 0; j < Num; ++j)
            Counter = Counter + 1;
}

void TForm4::Delay(uint32_t Num)
{
    // Unsigned subtraction keeps the difference right across a wrap of the tick counter:
    // T0=0xFFFFFFF0 and a current tick of 0x10 give 32. Events are processed at least once, even
    // for 0.
    const uint32_t T0 = GetTickCount();
    do {
        ProcessMessages();
        if (FClosing)
            throw EAbort();
    } while (uint32_t(GetTickCount() - T0) < Num);
}

void TForm4::ComPort1RxChar(QObject*)
{
    // Takes whatever bytes are pending and decodes them through the code page.
    const QByteArray Bytes = XComPort1->ReadAnsiString();
    RxText += DecodeAnsi(Bytes);
}

// --- Start-up and Close ------------------------------------------------------

void TForm4::FormCreate(QObject* Sender)
{
    Form4->setWindowTitle(QStringLiteral("Firmware Uploader, ver.3.0"));
    OpenIniFile(Sender);
    // The port reads the key with one default and the combo box with another, so without the key
    // the two show different paths.
    Form4->XComPort1->DeviceName = IniFile->ReadString(QStringLiteral("DOSER"), QStringLiteral("COM"), QStringLiteral("/dev/tty.Morvik-SPPDev"));
    Form4->XComPort1->BaudRate = br19200;
    Form4->XComPort1->Parity = paNone;
    Form4->XComPort1->StopBits = sb1;
    Form4->XComPort1->DataBits = db8;
    TabControl1->setCurrentWidget(TabItem1);
    ComboEdit1->ClearItems();
    // Every /dev entry matching cu.* becomes a choice in the combo box.
    const QStringList Devices = GetFiles(QStringLiteral("/dev/"), QStringLiteral("cu.*"), soAllDirectories);
    for (const QString& Device : Devices)
        ComboEdit1->AddItem(Device);
    ComboEdit1->SetText(IniFile->ReadString(QStringLiteral("DOSER"), QStringLiteral("COM"), QStringLiteral("/dev/cu.usbserial-A901S44C")));
    RxText.clear();
    Memo1->Lines()->Add(QStringLiteral("Firmware Uploader ver.3.0"));
    Memo1->Lines()->Add(QStringLiteral("Copyright (C) 2026 The Firmware Uploader authors"));
    Memo1->Lines()->Add(QString());
    Memo1->Lines()->Add(QStringLiteral("Please choose Open file to load firmware and upload device."));
}

void TForm4::OpenIniFile(QObject*)
{
    // Making a new object drops the previous one. CornerButton3Click relies on this to write
    // through a fresh object.
    IniFile = std::make_unique<TIniFile>(GetHomePath() + QStringLiteral("/quordev.conf"));
}

void TForm4::CornerButton4Click(QObject*)
{
    close();
}

// --- Firmware image loading --------------------------------------------------

void TForm4::CornerButton1Click(QObject*)
{
    // On cancel, the loaded image and its name stay as they were.
    if (!OpenDialog1->Execute(this))
        return;
    // Nothing changes until the whole image is in: the next "Update" must
    // name the image that it really sends.
    const QString FileName = OpenDialog1->FileName;
    TFileStream Stream(FileName);
    const int64_t Size = Stream.Size();
    if (Size > MaxImageSize)
        throw Exception(QStringLiteral("The file \"%1\" has %2 bytes; a firmware image can have at most %3 bytes")
                            .arg(FileName)
                            .arg(Size)
                            .arg(MaxImageSize));
    // One byte more than the size allows shows a file that holds more than
    // its size says.
    std::vector<uint8_t> Image(size_t(Size) + 1);
    const int64_t Got = Stream.Read(Image.data(), int64_t(Image.size()));
    if (Got < Size)
        throw EReadError(QStringLiteral("Cannot read file \"%1\". Read %2 of %3 bytes").arg(ExpandFileName(FileName)).arg(Got).arg(Size));
    if (Got > Size)
        throw EReadError(QStringLiteral("Cannot read file \"%1\". It holds more than the %2 bytes that its size gives").arg(ExpandFileName(FileName)).arg(Size));
    std::copy(Image.begin(), Image.begin() + Size, FileBuffer.begin());
    FileSize = int32_t(Size);
    AFileName = FileName;
    Memo1->Lines()->Clear();
    Memo1->Lines()->SetText(QStringLiteral("Firmware file loaded.\r\nProgram size: %1 bytes.\r\nNow push Update button to write Firmware into Quorvane Doser memory.").arg(FileSize));
}

// --- Upload ------------------------------------------------------------------

void TForm4::CornerButton2Click(QObject* Sender)
{
    // Nothing has been loaded yet.
    if (FileSize == 0)
        return;
    ReopenPort();
    const int32_t BlockCount = PadImage();
    Memo1->Lines()->Clear();
    // Rescue mode skips the reset request.
    if (!CheckBox1->isChecked())
        SendResetRequest(Sender);
    const QString SavedText = Announce();
    SendStartBytes(Sender);
    int32_t HandshakeCode = 0;
    int32_t PollCount = 0;
    AwaitNak(Sender, HandshakeCode, PollCount);
    AppendToLog(QStringLiteral("OK"));
    // Rescue mode is read again here: the user may have switched it during the waits.
    const bool GoOn = HandshakeCode == NAK || (PollCount == 10 && CheckBox1->isChecked());
    if (GoOn && FileSize > 10)
        SendBlocks(SavedText, BlockCount);
    else
        ReportNothingSent();
}

void TForm4::ReportNothingSent()
{
    // Without this the log ends in "OK" as if the upload had gone on.
    if (FileSize <= 10)
        Memo1->Lines()->Add(QStringLiteral("Firmware file too small (%1 bytes), nothing written to Device.").arg(FileSize));
    else
        Memo1->Lines()->Add(QStringLiteral(
            "No answer from Device, nothing written. Please use \"Rescue mode\" check option, then push Update button "
            "and push Reset switch on device."));
}

void TForm4::ReopenPort()
{
    if (XComPort1->Active())
        XComPort1->SetActive(false);
    // Each 500 ms wait processes events, so Close is still taken.
    Delay(500);
    if (!XComPort1->Active())
        XComPort1->SetActive(true);
    Delay(500);
}

void TForm4::SendResetRequest(QObject* Sender)
{
    RxText.clear();
    Memo1->Lines()->Add(QStringLiteral("Sending RESET request to communication port... ") + XComPort1->DeviceName);
    // At most five tries of 400 ms each. The loop ends early once the reply starts with
    // "Resetting...", which is 12 characters. The upload continues after five failed tries.
    int32_t Tries = 0;
    do {
        ++Tries;
        XComPort1->WriteAnsiString(ResetRequest);
        Delay(300);
        ComPort1RxChar(Sender);
        Delay(100);
        AppendToLog(QStringLiteral("."));
    } while (RxText.left(12) != QLatin1String("Resetting...") && Tries != 5);
}

QString TForm4::Announce()
{
    RxText.clear();
    Delay(10);
    Memo1->Lines()->Clear();
    Memo1->Lines()->Add(QStringLiteral("Device resetted"));
    Memo1->Lines()->Add(QStringLiteral("firmware update in progress..."));
    Memo1->Lines()->Add(QStringLiteral("Used file - ") + AFileName.section(QLatin1Char('/'), -1));
    Memo1->Lines()->Add(QStringLiteral("Please wait..."));
    // SendBlocks rewrites the progress below this saved text.
    return Memo1->Lines()->Text();
}

void TForm4::SendStartBytes(QObject* Sender)
{
    // No limit: only an answer, an error or "Close" ends it.
    do {
        XComPort1->WriteByte(StartByte);
        Delay(100);
        ComPort1RxChar(Sender);
        AppendToLog(QStringLiteral("."));
    } while (RxText.isEmpty());
}

void TForm4::AwaitNak(QObject* Sender, int32_t& HandshakeCode, int32_t& PollCount)
{
    // RxText is not cleared before the first poll, so the first poll also sees whatever
    // SendStartBytes received. A NAK is accepted as the first or second character. Any other
    // answer is cleared so that the next poll reads fresh bytes. At most ten passes are made,
    // about one second.
    PollCount = 0;
    do {
        ++PollCount;
        ComPort1RxChar(Sender);
        Delay(100);
        if (!RxText.isEmpty()) {
            HandshakeCode = RxText[0].unicode();
            if (HandshakeCode != NAK)
                HandshakeCode = RxText.size() > 1 ? RxText[1].unicode() : 0;
            if (HandshakeCode != NAK)
                RxText.clear();
        }
        AppendToLog(QStringLiteral("."));
    } while (HandshakeCode != NAK && PollCount != 10);
}

int32_t TForm4::PadImage()
{
    const int32_t n = FileSize;
    // For example, n=300 gives 300 % 128 = 44, so pad 84 and 384/128 = 3 blocks. n=256 gives pad
    // 128, which is also 3 blocks.
    const int32_t pad = BlockSize - n % BlockSize;  // a whole extra block when n fills its last one
    std::fill(FileBuffer.begin() + n, FileBuffer.begin() + n + pad, FillByte);
    return (n + pad) / BlockSize;
}

void TForm4::SendBlocks(const QString& SavedText, int32_t BlockCount)
{
    RxText.clear();
    Delay(10);
    XComPort1->WriteByte(SOH);
    // BlockNo is a byte, so after block 255 it wraps to 0 while BlockIdx keeps counting.
    uint8_t BlockNo = 1;
    int32_t BlockIdx = 1;
    ProgressBar1->SetMin(0);
    ProgressBar1->SetMax(FileSize);
    for (; BlockIdx <= BlockCount; ++BlockIdx) {
        if (BlockIdx >= 2)
            XComPort1->WriteByte(SOH);
        XComPort1->WriteByte(BlockNo);
        Delay(10);
        XComPort1->WriteByte(uint8_t(~BlockNo));
        Delay(10);
        int32_t BlockSum = 0;
        // Block BlockIdx covers buffer bytes (BlockIdx−1)·128 up to BlockIdx·128 − 1. The padded
        // tail lies beyond FileSize.
        for (int32_t i = (BlockIdx - 1) * BlockSize; i < BlockIdx * BlockSize; ++i) {
            uDelay(500);
            XComPort1->WriteByte(FileBuffer[size_t(i)]);
            BlockSum += FileBuffer[size_t(i)];
            ProgressBar1->SetValue(i);
        }
        Memo1->Lines()->SetText(SavedText + QStringLiteral("\r\rWrite: %1 bytes").arg(BlockIdx * BlockSize));
        // A sum of 33000 gives 33000 − 128·256 = 232.
        const uint8_t Checksum = uint8_t(BlockSum % 256);
        // Cleared before the checksum is written, so the polls see only the answer to this frame.
        RxText.clear();
        XComPort1->WriteByte(Checksum);
        Delay(120);
        // After the 120 ms wait, up to ten 10 ms polls run, which makes at most about 220 ms per
        // frame.
        for (int Poll = 0; Poll < 10 && RxText.isEmpty(); ++Poll) {
            Delay(10);
            ComPort1RxChar(nullptr);
        }
        // The byte that came, not the low 8 bits of its character: under
        // some code pages other bytes decode to characters ending in 0x06.
        const uint8_t ReplyCode = RxText.isEmpty() ? 0 : uint8_t(AnsiByteOf(RxText));
        if (ReplyCode != ACK) {
            SendBlockError(BlockNo, BlockIdx, ReplyCode);
            return;
        }
        ++BlockNo;
    }
    // The 3000 ms wait after EOT processes events, so the window stays responsive while the device
    // saves.
    XComPort1->WriteByte(EOT);
    Memo1->Lines()->Clear();
    Memo1->Lines()->Add(QStringLiteral("Saving configuration..."));
    Delay(3000);
    Memo1->Lines()->Add(QString());
    Memo1->Lines()->Add(QString());
    Memo1->Lines()->Add(QStringLiteral("Firmware updated"));
    ProgressBar1->SetValue(0);
}

void TForm4::SendBlockError(uint8_t BlockNo, int32_t BlockIdx, uint8_t ReplyCode)
{
    Memo1->Lines()->Clear();
    Memo1->Lines()->Add(QStringLiteral("%1 %2 %3 CRC ERROR").arg(BlockNo).arg(BlockIdx).arg(ReplyCode));
    Memo1->Lines()->Add(QStringLiteral(
        "\rThere is problem with Device firmware upload. Please use \"Rescue mode\" check option, than push Update "
        "button and push Reset switch on device to optional rescue upload process."));
    // The reset request follows 200 ms after the error report.
    Delay(200);
    XComPort1->WriteAnsiString(ResetRequest);
}

void TForm4::AppendToLog(const QString& text)
{
    // No line break is added, so dots and "OK" extend the last line of the log.
    Memo1->Lines()->SetText(Memo1->Lines()->Text() + text);
}

// --- Port selection ----------------------------------------------------------

void TForm4::CornerButton3Click(QObject* Sender)
{
    // When nothing is selected, the first listed device is used.
    if (ComboEdit1->ItemIndex() == -1)
        ComboEdit1->SetItemIndex(0);
    // A path the file cannot give back as it is would open another device at
    // the next start, or add lines of its own to the file: refused while the
    // port and the file are still as they were.
    if (const QString Problem = IniValueProblem(ComboEdit1->Text()); !Problem.isEmpty())
        throw Exception(QStringLiteral("The device path cannot be saved in the settings file: %1.").arg(Problem));
    // The port is closed before its name changes and reopened one second after the save.
    if (XComPort1->Active())
        XComPort1->SetActive(false);
    XComPort1->DeviceName = ComboEdit1->Text();
    // A fresh object, one write and its release is the sequence that the settings benchmark times
    // as "Apply".
    OpenIniFile(Sender);
    IniFile->WriteString(QStringLiteral("DOSER"), QStringLiteral("COM"), XComPort1->DeviceName);
    TIniFile::Free(IniFile);
    Delay(1000);
    XComPort1->SetActive(true);
}

// --- Calibration commands ----------------------------------------------------

void TForm4::Button1Click(QObject*)
{
    // Each calibration button sends one fixed command and does not read an answer.
    XComPort1->WriteAnsiString(QByteArrayLiteral("#150\r"));
}

void TForm4::Button2Click(QObject*)
{
    XComPort1->WriteAnsiString(QByteArrayLiteral("#151\r"));
}

void TForm4::Button3Click(QObject*)
{
    XComPort1->WriteAnsiString(QByteArrayLiteral("#152\r"));
}

void TForm4::Button4Click(QObject*)
{
    XComPort1->WriteAnsiString(QByteArrayLiteral("#153\r"));
}
