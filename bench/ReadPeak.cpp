// One read in a fresh process, so that nothing a benchmark held before counts: prints the process's peak resident
// size in KB, then the lines or rows it saw.
//   orvessa_read_peak none <path>     nothing read: the program's own footprint
//   orvessa_read_peak fread <path>    the bytes through a buffer of 1 MB, line breaks counted (a text file's floor)
//   orvessa_read_peak expat <path>    the bare minizip + expat pass over the workbook (an .xlsx file's floor)
//   orvessa_read_peak read <path>     readWorkbookFile, rows counted
#include "BareXlsxRead.h"
#include "core/excel/Workbook.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace {

long peakKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string_view mode = argv[1];
    const std::filesystem::path path = argv[2];
    std::uint64_t count = 0;
    try {
        if (mode == "fread") {
            std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
            if (!file) return 1;
            std::vector<char> buffer(std::size_t{1} << 20);
            while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get()))
                count += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
        } else if (mode == "expat") {
            CountingParser counts;
            bareRead(path, counts);
            count = counts.elements;
        } else if (mode == "read") {
            orvessa::excel::readWorkbookFile(path, [&](const orvessa::excel::Row&) {
                ++count;
                return true;
            });
        } else if (mode != "none") {
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("%ld %llu\n", peakKb(), static_cast<unsigned long long>(count));
    return 0;
}
