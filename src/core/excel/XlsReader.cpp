// .xls (BIFF in an OLE compound file) through FreeXL, in a child process: FreeXL has memory-safety faults on
// crafted files (found by fuzzing: a stack underflow in its charset conversion), and a child that dies takes
// nothing of the application with it. The child sends the rows back over a pipe.

#include "core/excel/WorkbookReaders.h"

#include <freexl.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

extern char** environ;

namespace orvessa::excel::detail {

namespace {

struct FreexlCloser {
    void operator()(const void* handle) const { freexl_close(handle); }
};

[[noreturn]] void unreadable(int rc) {
    switch (rc) {
    case FREEXL_INSUFFICIENT_MEMORY:
        throw std::bad_alloc();
    case FREEXL_UNSUPPORTED_CHARSET:
    case FREEXL_INVALID_CHARACTER:
        throw WorkbookError("工作簿的文字编码无法识别，请另存为 .xlsx 后再导入");
    default:
        throw WorkbookError("工作簿已损坏或不是 .xls 工作簿，无法读取（错误 " + std::to_string(rc) + "）");
    }
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS" as a serial day number.
std::optional<double> serialOf(std::string_view text) {
    auto field = [&](std::size_t at, std::size_t len, int& out) {
        if (at + len > text.size()) return false;
        const auto [p, ec] = std::from_chars(text.data() + at, text.data() + at + len, out);
        return ec == std::errc() && p == text.data() + at + len;
    };
    double days = 0;
    std::size_t timeAt = 0;
    if (text.size() >= 10 && text[4] == '-') {
        int y = 0, m = 0, d = 0;
        if (!field(0, 4, y) || !field(5, 2, m) || !field(8, 2, d) || m < 1 || m > 12 || d < 1 || d > 31)
            return std::nullopt;
        days = serialFromCivil(y, m, d);
        if (text.size() == 10) return days;
        timeAt = 11;
    }
    int h = 0, mi = 0, s = 0;
    if (!field(timeAt, 2, h) || !field(timeAt + 3, 2, mi) || !field(timeAt + 6, 2, s)) return std::nullopt;
    return days + (h * 3600 + mi * 60 + s) / 86400.0;
}

// The sheet named `sheet`, or the first when it is empty; false when no sheet has that name.
bool readInProcess(const std::filesystem::path& path, const std::string& sheet, const RowSink& sink,
                   const ReadLimits& limits) {
    const void* raw = nullptr;
    const int opened = freexl_open(path.c_str(), &raw);
    // FreeXL wants its handle closed even when opening failed.
    std::unique_ptr<const void, FreexlCloser> handle(raw);
    if (opened != FREEXL_OK) unreadable(opened);

    unsigned int info = 0;
    if (freexl_get_info(handle.get(), FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED)
        throw WorkbookError("工作簿设有密码，无法导入");
    unsigned int sheets = 0;
    if (int rc = freexl_get_info(handle.get(), FREEXL_BIFF_SHEET_COUNT, &sheets); rc != FREEXL_OK) unreadable(rc);
    unsigned int index = 0;
    if (!sheet.empty()) {
        // FreeXL gives the names as UTF-8, whatever the workbook's code page.
        for (; index < sheets; ++index) {
            const char* name = nullptr;
            if (int rc = freexl_get_worksheet_name(handle.get(), static_cast<unsigned short>(index), &name);
                rc != FREEXL_OK)
                unreadable(rc);
            if (name && sheet == name) break;
        }
        if (index == sheets) return false;
    } else if (sheets == 0) {
        return true;
    }
    if (int rc = freexl_select_active_worksheet(handle.get(), static_cast<unsigned short>(index)); rc != FREEXL_OK)
        unreadable(rc);
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (int rc = freexl_worksheet_dimensions(handle.get(), &rows, &columns); rc != FREEXL_OK) unreadable(rc);
    if (rows > limits.maxRows) throw WorkbookError(tooManyRowsMessage(limits));

    Row row;
    for (unsigned int r = 0; r < rows; ++r) {
        row.index = r;
        row.cells.clear();
        for (unsigned short c = 0; c < columns; ++c) {
            FreeXL_CellValue value{};
            if (int rc = freexl_get_cell_value(handle.get(), r, c, &value); rc != FREEXL_OK) unreadable(rc);
            Cell cell;
            cell.column = c;
            switch (value.type) {
            case FREEXL_CELL_INT:
                cell.kind = CellKind::Number;
                cell.number = value.value.int_value;
                break;
            case FREEXL_CELL_DOUBLE:
                cell.kind = CellKind::Number;
                cell.number = value.value.double_value;
                break;
            case FREEXL_CELL_TEXT:
            case FREEXL_CELL_SST_TEXT:
                cell.kind = CellKind::Text;
                cell.text = value.value.text_value ? value.value.text_value : "";
                break;
            case FREEXL_CELL_DATE:
            case FREEXL_CELL_DATETIME:
            case FREEXL_CELL_TIME: {
                // FreeXL gives date cells as text; the import wants the serial day number the cell holds.
                const auto serial = serialOf(value.value.text_value ? value.value.text_value : "");
                if (!serial) continue;
                cell.kind = CellKind::Number;
                cell.number = *serial;
                cell.isDate = true;
                break;
            }
            default:
                continue;
            }
            row.cells.push_back(std::move(cell));
        }
        if (!row.cells.empty() && !sink(row)) return true;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------- the child

// AddressSanitizer reserves terabytes of address space: no address-space limit under it.
#if defined(__SANITIZE_ADDRESS__)
#define ORVESSA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVESSA_UNDER_ASAN 1
#endif
#endif

constexpr int kStallSeconds = 120; // a child silent this long is stuck
const char* const kChildFailed = "工作簿已损坏，无法读取（.xls 文件的内容有误）";

// Rows on the pipe: 'R' index count, then per cell kind column isDate and a number or a text (length + bytes);
// 'E' at the end, 'N' alone when the workbook has no sheet of the name asked for, or 'X' and a message.
class PipeWriter {
public:
    explicit PipeWriter(int fd) : m_fd(fd) {}
    void byte(char c) { m_buffer += c; }
    void u32(std::uint32_t v) { m_buffer.append(reinterpret_cast<const char*>(&v), sizeof v); }
    void f64(double v) { m_buffer.append(reinterpret_cast<const char*>(&v), sizeof v); }
    void text(const std::string& t) {
        u32(static_cast<std::uint32_t>(t.size()));
        m_buffer += t;
    }
    // False once the reader has gone.
    bool flush() {
        std::size_t done = 0;
        while (done < m_buffer.size()) {
            const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        m_buffer.clear();
        return true;
    }
    std::size_t size() const { return m_buffer.size(); }

private:
    int m_fd;
    std::string m_buffer;
};

[[noreturn]] void runChild(int fd, const std::filesystem::path& path, const ReadLimits& limits,
                           const std::string& sheet) {
    ::signal(SIGPIPE, SIG_IGN);
    // What the library or a sanitizer would print is no message for the user; the parent says what failed.
    if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) ::dup2(null, STDERR_FILENO);
    rlimit cpu{60, 60};
    ::setrlimit(RLIMIT_CPU, &cpu);
#if !defined(ORVESSA_UNDER_ASAN)
    rlimit memory{1ull << 30, 1ull << 30}; // FreeXL allocates a whole sheet's cell grid
    ::setrlimit(RLIMIT_AS, &memory);
#endif
    PipeWriter out(fd);
    try {
        bool gone = false;
        const bool found = readInProcess(
            path, sheet,
            [&](const Row& row) {
                out.byte('R');
                out.u32(row.index);
                out.u32(static_cast<std::uint32_t>(row.cells.size()));
                for (const Cell& c : row.cells) {
                    out.byte(static_cast<char>(c.kind));
                    out.u32(c.column);
                    out.byte(c.isDate ? 1 : 0);
                    if (c.kind == CellKind::Text)
                        out.text(c.text);
                    else
                        out.f64(c.kind == CellKind::Boolean ? (c.boolean ? 1 : 0) : c.number);
                }
                if (out.size() >= std::size_t{64} * 1024 && !out.flush()) gone = true;
                return !gone;
            },
            limits);
        if (gone) ::_exit(1);
        out.byte(found ? 'E' : 'N');
    } catch (const WorkbookError& e) {
        out.byte('X');
        out.text(e.what());
    } catch (const std::bad_alloc&) {
        out.byte('X');
        out.text("工作簿过大，内存不足，无法读取");
    } catch (...) {
        out.byte('X');
        out.text(kChildFailed);
    }
    ::_exit(out.flush() ? 0 : 1);
}

// Reads the child's pipe, waiting at most kStallSeconds for each piece.
class PipeReader {
public:
    explicit PipeReader(int fd) : m_fd(fd) {}
    bool bytes(void* to, std::size_t n) {
        auto* out = static_cast<char*>(to);
        while (n > 0) {
            if (m_pos == m_end && !fill()) return false;
            const std::size_t k = std::min(n, m_end - m_pos);
            std::memcpy(out, m_buffer + m_pos, k);
            m_pos += k;
            out += k;
            n -= k;
        }
        return true;
    }
    bool u32(std::uint32_t& v) { return bytes(&v, sizeof v); }
    bool text(std::string& t) {
        std::uint32_t n = 0;
        if (!u32(n)) return false;
        t.resize(n);
        return bytes(t.data(), n);
    }

private:
    bool fill() {
        pollfd p{m_fd, POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&p, 1, kStallSeconds * 1000);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return false;
        ssize_t n = 0;
        do {
            n = ::read(m_fd, m_buffer, sizeof m_buffer);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        m_pos = 0;
        m_end = static_cast<std::size_t>(n);
        return true;
    }
    int m_fd;
    char m_buffer[64 * 1024];
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Ends the child whatever happens to the parent's read: killed unless it already ended.
struct Child {
    pid_t pid = -1;
    bool reaped = false;
    int status = 0;
    void wait() {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    }
    ~Child() {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            wait();
        }
    }
};

std::filesystem::path& xlsHelper() {
    static std::filesystem::path helper;
    return helper;
}

} // namespace

bool readXls(const std::filesystem::path& path, std::string_view sheet, const RowSink& sink, const ReadLimits& limits) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw WorkbookError(std::string("无法读取工作簿: ") + std::strerror(errno));
    Fd readEnd{fds[0]};
    Fd writeEnd{fds[1]};
    Child child;
    if (!xlsHelper().empty()) {
        // A fresh process: after fork() a multi-threaded process may do only async-signal-safe work until exec,
        // and FreeXL allocates and opens charset converters.
        const std::string exe = xlsHelper().string();
        const std::string file = path.string();
        const std::string rows = std::to_string(limits.maxRows);
        const std::string bytes = std::to_string(limits.maxInflatedBytes);
        const std::string name(sheet);
        char* argv[] = {const_cast<char*>(exe.c_str()),
                        const_cast<char*>(kXlsHelperFlag),
                        const_cast<char*>(file.c_str()),
                        const_cast<char*>(rows.c_str()),
                        const_cast<char*>(bytes.c_str()),
                        name.empty() ? nullptr : const_cast<char*>(name.c_str()),
                        nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw WorkbookError(std::string("无法读取工作簿: ") + std::strerror(rc));
        child.pid = pid;
    } else {
        child.pid = ::fork();
        if (child.pid < 0) throw WorkbookError(std::string("无法读取工作簿: ") + std::strerror(errno));
        if (child.pid == 0) {
            ::close(fds[0]);
            runChild(fds[1], path, limits, std::string(sheet));
        }
    }
    ::close(writeEnd.fd);
    writeEnd.fd = -1;

    PipeReader in(readEnd.fd);
    TextBudget budget(limits);
    Row row;
    for (;;) {
        char tag = 0;
        if (!in.bytes(&tag, 1)) break;
        if (tag == 'E' || tag == 'N') {
            child.wait();
            return tag == 'E';
        }
        if (tag == 'X') {
            std::string message;
            if (!in.text(message)) break;
            throw WorkbookError(message);
        }
        std::uint32_t count = 0;
        if (tag != 'R' || !in.u32(row.index) || !in.u32(count)) break;
        row.cells.resize(count);
        budget.endRow();
        for (Cell& c : row.cells) {
            char kind = 0, date = 0;
            if (!in.bytes(&kind, 1) || !in.u32(c.column) || !in.bytes(&date, 1)) throw WorkbookError(kChildFailed);
            if (kind < 0 || kind > static_cast<char>(CellKind::Error)) throw WorkbookError(kChildFailed);
            c.kind = static_cast<CellKind>(kind);
            c.isDate = date != 0;
            c.text.clear();
            c.number = 0;
            bool ok = false;
            if (c.kind == CellKind::Text) {
                // The sheet's shared strings may be referenced over and over: counted before they are copied.
                std::uint32_t length = 0;
                ok = in.u32(length);
                if (ok) {
                    budget.add(row.index, length);
                    c.text.resize(length);
                    ok = in.bytes(c.text.data(), length);
                }
            } else {
                ok = in.bytes(&c.number, sizeof c.number);
            }
            if (!ok) throw WorkbookError(kChildFailed);
            c.boolean = c.kind == CellKind::Boolean && c.number != 0;
        }
        if (!sink(row)) return true; // the child is killed on the way out
    }
    throw WorkbookError(kChildFailed);
}

} // namespace orvessa::excel::detail

namespace orvessa::excel {

void useXlsHelper(const std::filesystem::path& executable) {
    detail::xlsHelper() = executable;
}

int runXlsHelper(int argc, char** argv) {
    if ((argc != 5 && argc != 6) || std::strcmp(argv[1], kXlsHelperFlag) != 0) return 2;
    ReadLimits limits;
    const auto number = [](const char* text, auto& into) {
        const char* end = text + std::strlen(text);
        return std::from_chars(text, end, into).ptr == end;
    };
    if (!number(argv[3], limits.maxRows) || !number(argv[4], limits.maxInflatedBytes)) return 2;
    detail::runChild(STDOUT_FILENO, argv[2], limits, argc == 6 ? argv[5] : "");
}

} // namespace orvessa::excel
