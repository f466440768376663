// The message of the failure an action throws, when it is of the expected type; tests compare it
// word for word with the sentence the system must give.
#ifndef QX_DEVICE_TESTS_FAILURE_OF_H
#define QX_DEVICE_TESTS_FAILURE_OF_H

#include <functional>
#include <string>

namespace qxtest {

template <typename Error>
std::string FailureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    return "no failure of the expected type";
}

}  // namespace qxtest

#endif
