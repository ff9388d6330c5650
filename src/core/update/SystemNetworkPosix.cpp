#include "SystemNetwork.h"

namespace orvessa {

// Without a registry the environment decides alone.
RegistryStep systemRegistryStep() {
    return nullptr;
}

// OpenSSL's files are the system's trust store here.
std::optional<bool> addSystemRoots(ssl_ctx_st*) {
    return std::nullopt;
}

} // namespace orvessa
