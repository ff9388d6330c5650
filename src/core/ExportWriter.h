#pragma once

#include "Answer.h"

#include <string>
#include <string_view>

namespace orvessa {

/// Decodes `base64` and writes the bytes to `path`, replacing any file there and creating missing folders above it.
/// Answers null, or one of: "数据解码失败: " + decoder text (nothing created), "创建目录失败: ", "创建文件失败: ",
/// "写入文件失败: " + the system's text. Never throws.
Answer saveExportFile(const std::string& path, std::string_view base64);

} // namespace orvessa
