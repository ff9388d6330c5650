// Preloaded into the application and its WebKit processes by bench/page/run_workbook_bench.py: a 10 ms timer on
// each process's default GLib main context appends every gap over 30 ms to the file named by ORVESSA_STALL_LOG as
// "<process name> <pid> <monotonic seconds at the last tick> <gap ms>". A gap is time the main loop spent on
// something else: a window frozen (the app's process) or a page that cannot run its scripts (the web process).
#include <glib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

gint64 last = 0;
int out = -1;
char name[32] = "?";

gboolean tick(gpointer) {
    const gint64 now = g_get_monotonic_time();
    const gint64 gap = now - last - 10000;
    if (last != 0 && gap > 30000) {
        char line[128];
        const int n = std::snprintf(line, sizeof line, "%s %d %.4f %.1f\n", name, static_cast<int>(getpid()),
                                    static_cast<double>(last) / 1e6, static_cast<double>(gap) / 1e3);
        if (n > 0 && write(out, line, static_cast<std::size_t>(n)) < 0) {
            // nothing to do: the log is a measurement aid
        }
    }
    last = now;
    return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) void startProbe() {
    const char* path = std::getenv("ORVESSA_STALL_LOG");
    if (!path) return;
    if (FILE* comm = std::fopen("/proc/self/comm", "r")) {
        if (std::fgets(name, sizeof name, comm)) name[std::strcspn(name, "\n")] = 0;
        std::fclose(comm);
    }
    out = open(path, O_WRONLY | O_APPEND | O_CLOEXEC); // made by the bench: a late process cannot leave one behind
    if (out >= 0) g_timeout_add(10, tick, nullptr);
}

} // namespace
