#pragma once

// Builds small .xlsx files from XML texts, so each test shows exactly the markup it reads.

#include <minizip/zip.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace orvessa::test {

struct ZipEntry {
    std::string name;
    std::string content;
    std::uint64_t declaredSize = 0; // when not 0: stored as deflated content but declared this large
};

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::filesystem::path tempPath(const std::string& name) {
    return std::filesystem::temp_directory_path() / ("orvessa-excel-" + std::to_string(::getpid()) + "-" + name);
}

inline std::string makeZip(const std::vector<ZipEntry>& entries) {
    const auto path = tempPath("fixture.zip");
    struct Closer {
        void operator()(void* z) const { zipClose(z, nullptr); }
    };
    {
        std::unique_ptr<void, Closer> zip(zipOpen64(path.string().c_str(), APPEND_STATUS_CREATE));
        if (!zip) throw std::runtime_error("zipOpen64");
        for (const auto& e : entries) {
            zip_fileinfo info{};
            if (e.declaredSize == 0) {
                zipOpenNewFileInZip64(zip.get(), e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_BEST_SPEED, 1);
                zipWriteInFileInZip(zip.get(), e.content.data(), static_cast<unsigned>(e.content.size()));
                zipCloseFileInZip(zip.get());
            } else {
                // Raw mode: the bytes go in as they are, and the sizes in the directory are the ones given.
                zipOpenNewFileInZip2_64(zip.get(), e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                        Z_BEST_SPEED, 1, 1);
                zipWriteInFileInZip(zip.get(), e.content.data(), static_cast<unsigned>(e.content.size()));
                zipCloseFileInZipRaw64(zip.get(), e.declaredSize, 0);
            }
        }
    }
    std::string bytes = readFile(path);
    std::filesystem::remove(path);
    return bytes;
}

inline const char* const kXmlHead = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
inline const char* const kMainNs = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
inline const char* const kRelNs = R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

/// A workbook: sheet XML bodies (inside <sheetData>) for each sheet, in the workbook's order; optional
/// shared strings (inside <sst>), styles (inside <styleSheet>), and text placed before <sheetData>.
struct Book {
    std::vector<std::string> sheets;
    std::string sharedStrings;
    std::string styles;
    std::string beforeData;
    std::string workbookPr;
    bool reverseFiles = false;      // sheet k of the workbook lives in the file of the other end
    std::vector<std::string> names; // the sheets' names; S1, S2, ... for those not given
};

inline std::string makeXlsx(const Book& book) {
    std::vector<ZipEntry> entries;
    std::string sheetsXml;
    std::string rels = std::string(kXmlHead) +
                       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    const std::size_t n = book.sheets.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t file = book.reverseFiles ? n - i : i + 1;
        const std::string id = "rId" + std::to_string(100 + i);
        const std::string name = i < book.names.size() ? book.names[i] : "S" + std::to_string(i + 1);
        sheetsXml += "<sheet name=\"" + name + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" + id + "\"/>";
        // The first sheet's target is absolute, the others relative: both forms occur.
        rels += "<Relationship Id=\"" + id +
                "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
                "Target=\"" +
                (i == 0 ? "/xl/worksheets/sheet" : "worksheets/sheet") + std::to_string(file) + ".xml\"/>";
        entries.push_back({"xl/worksheets/sheet" + std::to_string(file) + ".xml",
                           std::string(kXmlHead) + "<worksheet " + kMainNs + " " + kRelNs + ">" + book.beforeData +
                               "<sheetData>" + book.sheets[i] + "</sheetData></worksheet>"});
    }
    if (!book.sharedStrings.empty()) {
        rels +=
            R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)";
        entries.push_back(
            {"xl/sharedStrings.xml", std::string(kXmlHead) + "<sst " + kMainNs + ">" + book.sharedStrings + "</sst>"});
    }
    if (!book.styles.empty()) {
        rels +=
            R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)";
        entries.push_back(
            {"xl/styles.xml", std::string(kXmlHead) + "<styleSheet " + kMainNs + ">" + book.styles + "</styleSheet>"});
    }
    rels += "</Relationships>";
    entries.push_back({"xl/_rels/workbook.xml.rels", rels});
    entries.push_back({"xl/workbook.xml", std::string(kXmlHead) + "<workbook " + kMainNs + " " + kRelNs + ">" +
                                              book.workbookPr + "<sheets>" + sheetsXml + "</sheets></workbook>"});
    entries.push_back(
        {"_rels/.rels",
         std::string(kXmlHead) +
             R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
             R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
             "</Relationships>"});
    return makeZip(entries);
}

} // namespace orvessa::test
