# The Zstandard-driven decoder against whole-frame decompression followed by
# the one-shot decoder.
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

add_executable(zstd_decode_bench ${CMAKE_CURRENT_LIST_DIR}/zstd_decode_bench.cpp)
target_include_directories(zstd_decode_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(zstd_decode_bench PRIVATE vesk_core benchmark::benchmark PkgConfig::ZSTD)
