#pragma once

#include "core/excel/XlsxStreamWriter.h"

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace orvessa::report {

/// A file written beside its target under a temporary name and renamed over it by commit(); destroyed before that,
/// it removes the temporary file and the target stays as it was. A missing folder is not created (the target's
/// folder is one the user picked in the save dialog). Failures are excel::ExportError with the writers' texts:
/// "创建文件失败: ...", "写入文件失败: ...".
class ReportFile {
public:
    /// @throw excel::ExportError
    explicit ReportFile(const std::filesystem::path& target);
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    /// @throw excel::ExportError
    void write(std::string_view bytes);
    /// Closes, flushes to disk and renames over the target. @throw excel::ExportError
    void commit();

private:
    std::filesystem::path m_target;
    std::filesystem::path m_temp;
    std::FILE* m_file = nullptr;
};

} // namespace orvessa::report
