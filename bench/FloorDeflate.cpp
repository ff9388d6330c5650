// Defined in the floor's executable, this minizip entry point comes before libminizip's in symbol lookup, so
// libxlsxwriter's calls reach it; it passes them on to the library's own with the level set by floorDeflateLevel.
#include "FloorDeflate.h"

#include <dlfcn.h>
#include <minizip/zip.h>

#include <cstdio>
#include <cstdlib>

int floorDeflateLevel = Z_DEFAULT_COMPRESSION;

extern "C" int zipOpenNewFileInZip4_64(zipFile file, const char* filename, const zip_fileinfo* zipfi,
                                       const void* extrafield_local, uInt size_extrafield_local,
                                       const void* extrafield_global, uInt size_extrafield_global, const char* comment,
                                       int method, int level, int raw, int windowBits, int memLevel, int strategy,
                                       const char* password, uLong crcForCrypting, uLong versionMadeBy, uLong flagBase,
                                       int zip64) {
    using Open = int (*)(zipFile, const char*, const zip_fileinfo*, const void*, uInt, const void*, uInt, const char*,
                         int, int, int, int, int, int, const char*, uLong, uLong, uLong, int);
    static const Open library = [] {
        auto* found = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "zipOpenNewFileInZip4_64"));
        if (!found) {
            std::fputs("libminizip's zipOpenNewFileInZip4_64 not found\n", stderr);
            std::abort();
        }
        return found;
    }();
    if (method == Z_DEFLATED && floorDeflateLevel != Z_DEFAULT_COMPRESSION) level = floorDeflateLevel;
    return library(file, filename, zipfi, extrafield_local, size_extrafield_local, extrafield_global,
                   size_extrafield_global, comment, method, level, raw, windowBits, memLevel, strategy, password,
                   crcForCrypting, versionMadeBy, flagBase, zip64);
}
