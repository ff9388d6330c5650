#pragma once

// A SQLite file system over the default one whose writes fail when a test says so: an I/O error or a full disk at
// a chosen moment, for a chosen file, without touching the real disk's behaviour otherwise.

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace orvessa::test {

class FaultVfs {
public:
    /// The result code a write to the named file gets; SQLITE_OK lets it through.
    using Rule = std::function<int(std::string_view fileName)>;

    static constexpr const char* kName = "orvessa-fault";

    /// Registers the file system (once) and sets the rule its writes follow until the next call.
    static void install(Rule rule) {
        static sqlite3_vfs vfs = [] {
            real() = sqlite3_vfs_find(nullptr);
            sqlite3_vfs v = *real();
            v.zName = kName;
            v.szOsFile = sizeof(File);
            v.xOpen = open;
            return v;
        }();
        sqlite3_vfs_register(&vfs, 0);
        const std::lock_guard<std::mutex> lock(ruleMutex());
        currentRule() = std::move(rule);
    }

    /// A URI that opens the file through this file system.
    static std::string uri(const std::filesystem::path& file) { return "file:" + file.string() + "?vfs=" + kName; }

    /// True when the file lies in a folder of that name, whichever separator the system uses.
    static bool inFolder(std::string_view fileName, std::string_view folder) {
        const std::string posix = "/" + std::string(folder) + "/";
        const std::string windows = "\\" + std::string(folder) + "\\";
        return fileName.find(posix) != std::string_view::npos || fileName.find(windows) != std::string_view::npos;
    }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        const char* name; // valid until xClose, as SQLite promises
    };

    static sqlite3_vfs*& real() {
        static sqlite3_vfs* vfs = nullptr;
        return vfs;
    }
    static std::mutex& ruleMutex() {
        static std::mutex m;
        return m;
    }
    static Rule& currentRule() {
        static Rule rule;
        return rule;
    }
    static int writeResult(const char* name) {
        const std::lock_guard<std::mutex> lock(ruleMutex());
        return currentRule() ? currentRule()(name ? name : "") : SQLITE_OK;
    }

    static sqlite3_file* inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

    static int close(sqlite3_file* f) {
        const int rc = inner(f)->pMethods->xClose(inner(f));
        sqlite3_free(inner(f));
        return rc;
    }
    static int read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        return inner(f)->pMethods->xRead(inner(f), b, n, o);
    }
    static int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        const int rc = writeResult(reinterpret_cast<File*>(f)->name);
        if (rc != SQLITE_OK) return rc;
        return inner(f)->pMethods->xWrite(inner(f), b, n, o);
    }
    static int truncate(sqlite3_file* f, sqlite3_int64 s) { return inner(f)->pMethods->xTruncate(inner(f), s); }
    static int sync(sqlite3_file* f, int flags) { return inner(f)->pMethods->xSync(inner(f), flags); }
    static int size(sqlite3_file* f, sqlite3_int64* s) { return inner(f)->pMethods->xFileSize(inner(f), s); }
    static int lock(sqlite3_file* f, int l) { return inner(f)->pMethods->xLock(inner(f), l); }
    static int unlock(sqlite3_file* f, int l) { return inner(f)->pMethods->xUnlock(inner(f), l); }
    static int reserved(sqlite3_file* f, int* r) { return inner(f)->pMethods->xCheckReservedLock(inner(f), r); }
    static int control(sqlite3_file* f, int op, void* a) { return inner(f)->pMethods->xFileControl(inner(f), op, a); }
    static int sector(sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); }
    static int device(sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); }
    static int shmMap(sqlite3_file* f, int a, int b, int c, void volatile** d) {
        return inner(f)->pMethods->xShmMap(inner(f), a, b, c, d);
    }
    static int shmLock(sqlite3_file* f, int a, int b, int c) { return inner(f)->pMethods->xShmLock(inner(f), a, b, c); }
    static void shmBarrier(sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); }
    static int shmUnmap(sqlite3_file* f, int a) { return inner(f)->pMethods->xShmUnmap(inner(f), a); }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
        static const sqlite3_io_methods methods = {2,       close,      read,     write,   truncate, sync,   size,
                                                   lock,    unlock,     reserved, control, sector,   device, shmMap,
                                                   shmLock, shmBarrier, shmUnmap, nullptr, nullptr};
        auto* file = reinterpret_cast<File*>(f);
        file->base.pMethods = nullptr;
        file->name = name;
        file->real = static_cast<sqlite3_file*>(sqlite3_malloc(real()->szOsFile));
        if (!file->real) return SQLITE_NOMEM;
        std::memset(file->real, 0, static_cast<std::size_t>(real()->szOsFile));
        const int rc = real()->xOpen(real(), name, file->real, flags, outFlags);
        if (rc != SQLITE_OK || !file->real->pMethods) {
            sqlite3_free(file->real);
            return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
        }
        file->base.pMethods = &methods;
        return SQLITE_OK;
    }
};

} // namespace orvessa::test
