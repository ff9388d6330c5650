#include "shell/Instance.h"

#include "core/Startup.h"
#include "shell/linux/GObjectPtr.h"

#include <gio/gio.h>

#include <cstdint>
#include <cstdio>
#include <system_error>

namespace orvessa::shell {

namespace {

constexpr const char* kIdPrefix = "org.orvessa.Orvessa.d";

// FNV-1a: stable across builds and machines, which std::hash is not required to be.
std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

// Asks the copy registered under `id` to activate, which brings its window to the front. False when there is no
// session bus or nobody answers to the id.
bool activateRunning(const std::string& id) {
    GObjectPtr<GApplication> app = adoptGObject(g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    GErrorPtr error;
    if (!g_application_register(app.get(), nullptr, outPtr(error))) return false;
    if (!g_application_get_is_remote(app.get())) return false; // no bus: registered locally, nobody to tell
    g_application_activate(app.get());
    // The call is only queued; it must leave before the process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app.get()))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return true;
}

} // namespace

std::string applicationIdFor(const std::filesystem::path& dataFolder) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(dataFolder, ec);
    if (ec) real = std::filesystem::absolute(dataFolder, ec);
    if (ec) real = dataFolder;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(real.native())));
    return std::string(kIdPrefix) + hex;
}

Instance::Instance(const std::filesystem::path& dataFolder)
    : m_lockFile(dataFolder / kLockFileName), m_id(applicationIdFor(dataFolder)) {
    const platform::FileLock::Result result = m_lock.lock(m_lockFile);
    if (result == platform::FileLock::Result::Locked) return;
    m_first = false;
    if (result == platform::FileLock::Result::Failed) {
        m_lockError = m_lock.error();
        if (!m_lockError) m_lockError = std::make_error_code(std::errc::io_error); // never "success" in a refusal
        return;
    }
    m_handedOver = activateRunning(m_id);
}

} // namespace orvessa::shell
