#pragma once

// The floor of reading a workbook: minizip inflating the shared strings and the first sheet, expat parsing them with
// handlers that only count. No reader can do less.

#include <expat.h>
#include <minizip/unzip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

struct CountingParser {
    std::uint64_t elements = 0;
    std::uint64_t textBytes = 0;
};

inline void bareRead(const std::filesystem::path& path, CountingParser& counts) {
    std::unique_ptr<void, int (*)(unzFile)> zip(unzOpen64(path.c_str()), unzClose);
    std::vector<char> buffer(64 * 1024);
    for (const char* name : {"xl/sharedStrings.xml", "xl/worksheets/sheet1.xml"}) {
        // The application's own export has no shared strings.
        if (unzLocateFile(zip.get(), name, 0) != UNZ_OK || unzOpenCurrentFile(zip.get()) != UNZ_OK) continue;
        std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr), XML_ParserFree);
        XML_SetUserData(parser.get(), &counts);
        XML_SetElementHandler(
            parser.get(),
            [](void* d, const XML_Char*, const XML_Char**) { ++static_cast<CountingParser*>(d)->elements; },
            [](void*, const XML_Char*) {});
        XML_SetCharacterDataHandler(parser.get(), [](void* d, const XML_Char*, int len) {
            static_cast<CountingParser*>(d)->textBytes += static_cast<std::uint64_t>(len);
        });
        int n = 0;
        while ((n = unzReadCurrentFile(zip.get(), buffer.data(), static_cast<unsigned>(buffer.size()))) > 0)
            XML_Parse(parser.get(), buffer.data(), n, XML_FALSE);
        XML_Parse(parser.get(), nullptr, 0, XML_TRUE);
        unzCloseCurrentFile(zip.get());
    }
}
