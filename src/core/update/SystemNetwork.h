#pragma once

#include "ProxyDiscovery.h"

#include <optional>

// What the update check takes from the system beyond the platform seam: the registry's proxy and the system's own
// trusted roots. One implementation file per system, chosen in CMake.

struct ssl_ctx_st; // OpenSSL's SSL_CTX

namespace orvessa {

/// This system's registry step of proxy discovery; empty where the system has no registry.
RegistryStep systemRegistryStep();

/// Where the system keeps its trusted roots in a store of its own (Windows' ROOT store), adds them to `context` and
/// answers whether any was added; nullopt where it has none, so that OpenSSL's own files apply.
std::optional<bool> addSystemRoots(ssl_ctx_st* context);

} // namespace orvessa
