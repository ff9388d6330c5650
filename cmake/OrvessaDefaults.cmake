# Without a build type CMake adds no optimisation flags at all, and the bridge is several times slower.
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type (Debug, Release, RelWithDebInfo, MinSizeRel)" FORCE)
endif()

# Warnings and sanitizers shared by every target of the project.
add_library(orvessa_defaults INTERFACE)
add_library(orvessa::defaults ALIAS orvessa_defaults)
target_compile_features(orvessa_defaults INTERFACE cxx_std_20)
target_compile_options(orvessa_defaults INTERFACE -Wall -Wextra)

if(ORVESSA_SANITIZE)
  target_compile_options(orvessa_defaults INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(orvessa_defaults INTERFACE -fsanitize=address,undefined)
endif()
