#pragma once
// Runs a piece of a test in a forked child under another user, so that
// permission failures can be provoked while the suite itself runs as root
// (root passes every permission check). Not being root, the child keeps the
// caller's identity and the body runs as it is.
//
// The body runs in the child only: gtest assertions there are lost. It
// reports through its return value (the child's exit status, 0 to 255) and,
// with the message variants, a text carried back to the parent over a pipe.
// Failures of the helper itself throw std::runtime_error in the parent.

#include <functional>
#include <string>
#include <sys/types.h>

// The account the unprivileged variants switch to ("nobody").
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

// Exit statuses the helper itself gives the child.
inline constexpr int kChildCannotDrop = 125;  // setgroups/setgid/setuid failed
inline constexpr int kChildThrew = 126;       // the body threw; Message holds what()

struct ChildResult {
    int ExitCode = -1;    // the body's result, or 128 + N when killed by signal N
    std::string Message;  // what the body left in its message argument
};

bool RunningAsRoot();

// The body in a forked child under the caller's own identity: for changes
// that must not reach the test process (resource limits, signal dispositions).
ChildResult RunInChild(const std::function<int(std::string& message)>& body);

// As root the child drops its supplementary groups, then takes gid and uid.
ChildResult RunAsUser(uid_t uid, gid_t gid, const std::function<int(std::string& message)>& body);

// RunAsUser with kUnprivilegedUid / kUnprivilegedGid.
ChildResult RunUnprivilegedWithMessage(const std::function<int(std::string& message)>& body);
int RunUnprivileged(const std::function<int()>& body);
