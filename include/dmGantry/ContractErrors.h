// The contract exceptions: whose fault a failure is. Each carries only its message, a complete
// English sentence. Public because the inline accessors of the public types throw them.
#ifndef DMGANTRY_CONTRACT_ERRORS_H
#define DMGANTRY_CONTRACT_ERRORS_H

#include <stdexcept>
#include <string>

namespace dbc {

// The caller broke a stated requirement (null pointer, value out of range, text too long).
class precondition_error : public std::logic_error {
public:
    explicit precondition_error(const std::string& message) : std::logic_error(message) {}
};

// The operation could not deliver because something it depends on failed.
class postcondition_error : public std::logic_error {
public:
    explicit postcondition_error(const std::string& message) : std::logic_error(message) {}
};

// The object's state does not allow the operation (read-only, not initialised, unsupported).
class invariant_error : public std::logic_error {
public:
    explicit invariant_error(const std::string& message) : std::logic_error(message) {}
};

}  // namespace dbc

#endif
