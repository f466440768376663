// The few POSIX calls the tests and tools make that the Windows C runtime lacks (mkdtemp,
// setenv, unsetenv), over its own equivalents. Elsewhere it adds nothing.
#ifndef QX_FOUNDATIONS_POSIX_COMPAT_H
#define QX_FOUNDATIONS_POSIX_COMPAT_H

#include <stdlib.h>
#include <unistd.h>

#if defined(_WIN32)
#include <direct.h>
#include <errno.h>
#include <string.h>

#include <random>

// Replaces the trailing XXXXXX of the template and creates that directory; null on failure.
inline char* mkdtemp(char* pattern) {
    size_t length = strlen(pattern);
    if (length < 6 || strcmp(pattern + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (size_t i = length - 6; i < length; ++i) pattern[i] = kLetters[device() % (sizeof kLetters - 1)];
        if (_mkdir(pattern) == 0) return pattern;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name)) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
#endif

#endif
