// For tests that need a second user, as an attacker sharing a folder with the victim: runs
// steps as uid and gid 65534 (nobody) in a child process. Only root can; tests skip otherwise.
#ifndef QX_FOUNDATIONS_TESTS_AS_OTHER_USER_H
#define QX_FOUNDATIONS_TESTS_AS_OTHER_USER_H

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qxtest {

const uid_t kOtherUser = 65534;

// True when `steps` returned true in the child. The child makes only system calls, as the
// parent may have threads.
template <typename Steps>
bool AsOtherUser(Steps steps) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(2);
        ::_exit(steps() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qxtest

#endif
