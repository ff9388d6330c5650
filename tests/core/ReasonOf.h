#pragma once

#include "core/Error.h"

#include <functional>
#include <string>

namespace orvessa::test {

/// The message a reader refuses with, or "(accepted)" when it reads without complaint.
inline std::string reasonOf(const std::function<void()>& read) {
    try {
        read();
    } catch (const Error& e) {
        return e.what();
    }
    return "(accepted)";
}

} // namespace orvessa::test
