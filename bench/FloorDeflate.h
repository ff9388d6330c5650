#pragma once

#include <zlib.h>

// The deflate level of every zip entry the floor's libxlsxwriter opens while this is not Z_DEFAULT_COMPRESSION.
// libxlsxwriter has no option for it and always asks minizip for zlib's default (6); the application's writer
// deflates at Z_BEST_SPEED, and a floor at another level would measure the level rather than the writer.
extern int floorDeflateLevel;

// Sets the level for one scope.
class FloorDeflateLevel {
public:
    explicit FloorDeflateLevel(int level) : m_previous(floorDeflateLevel) { floorDeflateLevel = level; }
    ~FloorDeflateLevel() { floorDeflateLevel = m_previous; }
    FloorDeflateLevel(const FloorDeflateLevel&) = delete;
    FloorDeflateLevel& operator=(const FloorDeflateLevel&) = delete;

private:
    int m_previous;
};
