/*
 * Runs xdg-open, looked up on the PATH, as a child process and judges success by its exit status.
 */
#include "OpenInBrowser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qxlink {

bool OpenInBrowser(const std::string& url, std::string& error) {
    std::string program = "xdg-open";
    char* argv[] = {&program[0], const_cast<char*>(url.c_str()), nullptr};
    pid_t child = 0;
    // The error number comes back as the return value, so the message is built from that and not
    // from errno.
    int failed = ::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ);
    if (failed != 0) {
        error = "xdg-open could not be started: " + std::string(std::strerror(failed));
        return false;
    }
    int status = 0;
    // A signal can interrupt the wait before status is filled in, so it is repeated.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "xdg-open found no web browser to open it with";
        return false;
    }
    return true;
}

}  // namespace qxlink
