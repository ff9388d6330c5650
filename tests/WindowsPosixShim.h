#pragma once
// Force-included into the test programs on Windows only: the few POSIX calls the tests use to set up their
// environment, on the C runtime's own functions. (An empty value removes the variable there, as _putenv_s does.)
#ifdef _WIN32
#include <process.h>
#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name) != nullptr) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) {
    return _putenv_s(name, "") == 0 ? 0 : -1;
}
#endif
