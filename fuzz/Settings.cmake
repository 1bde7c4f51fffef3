# The settings store's reading path fed arbitrary stored values and database files; it writes
# rows into the store's database with SQLite itself.
#   tessaro_fuzz_settings fuzz/corpus/settings -max_total_time=60
find_package(PkgConfig REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
add_executable(tessaro_fuzz_settings SettingsFuzz.cpp)
tessaro_target(tessaro_fuzz_settings)
target_link_libraries(tessaro_fuzz_settings PRIVATE tessaro_settings PkgConfig::SQLITE3)
target_link_options(tessaro_fuzz_settings PRIVATE -fsanitize=fuzzer)
