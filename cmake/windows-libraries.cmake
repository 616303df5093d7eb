# The Windows build takes SQLite (one DLL, shared with Qt's driver) and the
# workbook writer from what scripts/build-qt-windows.sh cross-built, under
# the target names the Linux build gets from pkg-config. ICU is not needed
# there: store/unicode.h answers its calls from Windows and Qt.
set(CHECKIN_WINDOWS_LIBS "${CMAKE_SOURCE_DIR}/build/qt-windows" CACHE PATH
    "Where scripts/build-qt-windows.sh left SQLite and libxlsxwriter")

add_library(PkgConfig::SQLITE3 INTERFACE IMPORTED GLOBAL)
target_include_directories(PkgConfig::SQLITE3 INTERFACE ${CHECKIN_WINDOWS_LIBS}/sqlite)
target_link_libraries(PkgConfig::SQLITE3 INTERFACE ${CHECKIN_WINDOWS_LIBS}/sqlite/libsqlite3.dll.a)

add_library(PkgConfig::ICU INTERFACE IMPORTED GLOBAL)

# zlib from Debian's MinGW package, linked in like the writer itself.
find_library(CHECKIN_WINDOWS_ZLIB NAMES libz.a REQUIRED)
add_library(PkgConfig::XLSXWRITER INTERFACE IMPORTED GLOBAL)
target_include_directories(PkgConfig::XLSXWRITER INTERFACE ${CHECKIN_WINDOWS_LIBS}/xlsxwriter/include)
target_link_libraries(PkgConfig::XLSXWRITER INTERFACE ${CHECKIN_WINDOWS_LIBS}/xlsxwriter/lib/libxlsxwriter.a
                      ${CHECKIN_WINDOWS_ZLIB})
