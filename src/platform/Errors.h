#pragma once
// Error types of the platform layer. Each carries the exact text that the
// user sees in the message box; the window's handlers never catch them.

#include <QString>
#include <exception>

class Exception : public std::exception {
public:
    explicit Exception(QString message) : Message(std::move(message)), Utf8(Message.toUtf8()) {}
    const char* what() const noexcept override { return Utf8.constData(); }

    QString Message;

private:
    QByteArray Utf8;
};

// Ends the running handler silently; used when the window closes while a
// handler waits, so that nothing touches the window after it is gone.
class EAbort : public Exception {
public:
    EAbort() : Exception(QStringLiteral("Operation aborted")) {}
};

// A serial port failure: ErrorCode is the system's errno, or 0 for the
// component's own checks (closed port, short read or write).
class EComError : public Exception {
public:
    EComError(int errorCode, QString message) : Exception(std::move(message)), ErrorCode(errorCode) {}
    int ErrorCode;
};

class EFOpenError : public Exception {
public:
    using Exception::Exception;
};

class EFCreateError : public Exception {
public:
    using Exception::Exception;
};

class EReadError : public Exception {
public:
    using Exception::Exception;
};

class EDirectoryNotFoundException : public Exception {
public:
    using Exception::Exception;
};

// The operating system's description of an errno value, as text.
QString SysErrorMessage(int errorNumber);
