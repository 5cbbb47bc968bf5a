/*
 * Runs a function in a forked child process, as another user if wanted, and returns what it
 * reported. Before running the body, the child drops to the given user and group when it is
 * effective root. It writes the body's message into a pipe and leaves through _exit with the
 * body's code. The parent reads the pipe until end of file, then waits for the child and turns its
 * status into an exit code.
 */
#include "support/Privilege.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <grp.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

[[noreturn]] void Fail(const char* what)
{
    // The text uses the current errno, so it must be called straight after the failing call.
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void WriteAll(int fd, const std::string& text)
{
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        // An interrupted write is retried. Any other failure, or a write of nothing, ends the loop
        // with the rest unsent.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= std::size_t(n);
    }
}

struct Identity {
    uid_t Uid;
    gid_t Gid;
};

bool DropTo(const std::optional<Identity>& identity, std::string& message)
{
    // With no identity given, or without effective root, the body runs under the current identity.
    if (!identity || ::geteuid() != 0)
        return true;
    const auto [uid, gid] = *identity;
    // Groups and group ID are changed before the user ID, because after setuid to another user the
    // process may no longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        message = std::string("cannot drop privileges: ") + std::strerror(errno);
        return false;
    }
#ifdef __linux__
    // A change of identity makes the process non-dumpable, which hands
    // /proc/self to root; the sanitizers read /proc/self/maps.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
#endif
    return true;
}

[[noreturn]] void RunChild(int out, const std::optional<Identity>& identity, const std::function<int(std::string&)>& body)
{
    std::string message;
    // This code stands unless the drop succeeds and the body runs.
    int code = kChildCannotDrop;
    if (DropTo(identity, message)) {
        try {
            code = body(message);
        } catch (const std::exception& e) {
            message = e.what();
            code = kChildThrew;
        } catch (...) {
            message = "unknown exception";
            code = kChildThrew;
        }
    }
    WriteAll(out, message);
    ::close(out);
    // _exit runs no stdio cleanup, so the child's buffered output is flushed here or lost.
    std::fflush(nullptr);
    // No exit handlers: they belong to the parent's test run.
    ::_exit(code & 0xFF);
}

ChildResult Run(const std::optional<Identity>& identity, const std::function<int(std::string&)>& body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        Fail("pipe");
    // Buffered output would otherwise be written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        errno = error;
        Fail("fork");
    }
    if (pid == 0) {
        ::close(fds[0]);
        RunChild(fds[1], identity, body);
    }
    ::close(fds[1]);

    ChildResult result;
    char buffer[512];
    // The parent closed its own write end first, so end of file arrives once the child has closed
    // or exited.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.Message.append(buffer, std::size_t(n));
    }
    ::close(fds[0]);

    int status = 0;
    // A wait interrupted by a signal is retried. Any other error throws.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            Fail("waitpid");
    }
    // A child killed by a signal reports 128 plus its number, so SIGKILL gives 137.
    if (WIFEXITED(status))
        result.ExitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.ExitCode = 128 + WTERMSIG(status);
    return result;
}

}  // namespace

bool RunningAsRoot()
{
    return ::geteuid() == 0;
}

ChildResult RunInChild(const std::function<int(std::string& message)>& body)
{
    return Run(std::nullopt, body);
}

ChildResult RunAsUser(uid_t uid, gid_t gid, const std::function<int(std::string& message)>& body)
{
    return Run(Identity{uid, gid}, body);
}

ChildResult RunUnprivilegedWithMessage(const std::function<int(std::string& message)>& body)
{
    return RunAsUser(kUnprivilegedUid, kUnprivilegedGid, body);
}

int RunUnprivileged(const std::function<int()>& body)
{
    // The child's message is discarded and only its exit code is returned.
    return RunUnprivilegedWithMessage([&](std::string&) { return body(); }).ExitCode;
}
