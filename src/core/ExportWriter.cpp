#include "ExportWriter.h"

#include "Base64.h"
#include "platform/Platform.h"

#include <new>
#include <optional>
#include <vector>

namespace orvessa {

namespace {

Answer writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    const std::optional<platform::FileError> error = platform::writeFile(path, bytes);
    if (!error) return Answer::success(nullptr);
    switch (error->step) {
    case platform::FileError::Step::CreateFolder:
        return Answer::failure("创建目录失败: " + error->text);
    case platform::FileError::Step::CreateFile:
        return Answer::failure("创建文件失败: " + error->text);
    case platform::FileError::Step::Write:
        break;
    }
    return Answer::failure("写入文件失败: " + error->text);
}

} // namespace

Answer saveExportFile(const std::string& path, std::string_view base64) {
    Base64Decoded decoded;
    try {
        decoded = decodeBase64(base64);
    } catch (const std::bad_alloc& e) {
        return Answer::failure("数据解码失败: " + std::string(e.what()));
    }
    if (!decoded.ok()) return Answer::failure("数据解码失败: " + decoded.error);
    try {
        return writeFile(path, decoded.bytes);
    } catch (const std::exception& e) {
        // Only allocation can throw here; the message still names the step that could not start.
        return Answer::failure("创建文件失败: " + std::string(e.what()));
    }
}

} // namespace orvessa
