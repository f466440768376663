// printf-style failure messages cut to fit a 512-byte buffer (at most 511 characters), so a
// message built from received values can never overflow.
#ifndef QX_FOUNDATIONS_FORMATTED_MESSAGE_H
#define QX_FOUNDATIONS_FORMATTED_MESSAGE_H

#include <string>

namespace dmGantry {

std::string FormatMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dmGantry

#endif
