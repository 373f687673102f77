# System libraries through pkg-config, as imported targets PkgConfig::<NAME>.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(NLOHMANN REQUIRED IMPORTED_TARGET nlohmann_json)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(PLIST IMPORTED_TARGET libplist-2.0)
pkg_check_modules(NOTIFY IMPORTED_TARGET libnotify)
pkg_check_modules(PORTAUDIO IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(LIBSECRET IMPORTED_TARGET libsecret-1)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
find_package(date CONFIG QUIET)

# SQLite from the pinned amalgamation (scripts/install-deps puts it in deps/sqlite3).
set(VYR_SQLITE_DIR ${CMAKE_SOURCE_DIR}/deps/sqlite3 CACHE PATH "Folder holding sqlite3.c and sqlite3.h")
if(NOT EXISTS ${VYR_SQLITE_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLite amalgamation missing in ${VYR_SQLITE_DIR}: run scripts/install-deps")
endif()
add_library(vyr_sqlite3 STATIC ${VYR_SQLITE_DIR}/sqlite3.c)
target_include_directories(vyr_sqlite3 SYSTEM PUBLIC ${VYR_SQLITE_DIR})
target_compile_definitions(vyr_sqlite3 PUBLIC
  SQLITE_THREADSAFE=1 SQLITE_ENABLE_FTS5 SQLITE_ENABLE_FTS3 SQLITE_ENABLE_FTS3_PARENTHESIS
  SQLITE_ENABLE_FTS4 SQLITE_ENABLE_RTREE SQLITE_ENABLE_DBSTAT_VTAB SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_DEFAULT_FOREIGN_KEYS=0 SQLITE_DQS=0 SQLITE_OMIT_DEPRECATED)
# -O2 by default; a cold CI build takes -O1 (a third of the compile time of this one large file).
set(VYR_SQLITE_OPT -O2 CACHE STRING "Optimisation flag for the SQLite amalgamation")
target_compile_options(vyr_sqlite3 PRIVATE ${VYR_SQLITE_OPT} -w)
target_link_libraries(vyr_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

if(VYR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VYR_BUILD_BENCH)
  find_package(benchmark QUIET)
endif()
