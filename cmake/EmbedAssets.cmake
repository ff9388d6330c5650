# Compresses files with Brotli at build time into a generated C++ source (tools/embed_assets.cpp).
#
#   orvessa_embed_assets(<output.cpp> KEY FILE [KEY FILE ...])
#
# Keys that start with "/" are the page files the web view may request; others are internal (the window icon).

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc>=1.0)

if(NOT TARGET orvessa_embed_assets_tool)
  add_executable(orvessa_embed_assets_tool ${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp)
  target_compile_features(orvessa_embed_assets_tool PRIVATE cxx_std_20)
  target_link_libraries(orvessa_embed_assets_tool PRIVATE PkgConfig::BROTLIENC)
endif()

function(orvessa_embed_assets output)
  set(args "")
  set(files "")
  list(LENGTH ARGN count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARGN ${i} key)
    list(GET ARGN ${j} file)
    list(APPEND args "${key}=${file}")
    list(APPEND files "${file}")
  endforeach()
  add_custom_command(
    OUTPUT ${output}
    COMMAND orvessa_embed_assets_tool ${output} ${args}
    DEPENDS orvessa_embed_assets_tool ${files}
    COMMENT "Compressing the page files into the executable"
    VERBATIM)
endfunction()
