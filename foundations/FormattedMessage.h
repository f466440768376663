// printf-style failure messages cut to fit a 512-byte buffer (at most 511 characters), so a
// message built from received values can never overflow.
#ifndef QX_FOUNDATIONS_FORMATTED_MESSAGE_H
#define QX_FOUNDATIONS_FORMATTED_MESSAGE_H

#include <string>

// mingw's compiler checks plain "printf" formats against the old Microsoft runtime's rules;
// the build uses the C99 ones there too.
#if defined(__MINGW32__)
#define QX_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define QX_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace dmGantry {

std::string FormatText(const char* format, ...) QX_PRINTF_FORMAT(1, 2);

}  // namespace dmGantry

#endif
