find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(TinyGLTF REQUIRED)
find_package(draco REQUIRED)
find_package(gflags REQUIRED)
find_package(glog REQUIRED)
find_package(GDAL CONFIG REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
# ZeroMQ gets a target of its own: pkg-config's imported target lists libzmq's "-isystem" folder
# among the include folders on a fresh configure and among the compile options on every later one,
# which changes each command line and rebuilds everything that uses it. zmq.h needs neither that folder
# nor the others libzmq.pc names.
pkg_check_modules(ZMQ REQUIRED libzmq)
find_path(ZMQ_HEADER_DIR zmq.h HINTS ${ZMQ_INCLUDEDIR} REQUIRED)
find_library(ZMQ_LIBRARY zmq HINTS ${ZMQ_LIBRARY_DIRS} REQUIRED)
add_library(PkgConfig::ZMQ UNKNOWN IMPORTED)
set_target_properties(PkgConfig::ZMQ PROPERTIES
  IMPORTED_LOCATION ${ZMQ_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${ZMQ_HEADER_DIR})
pkg_check_modules(OSG REQUIRED IMPORTED_TARGET openscenegraph-osg)

find_path(FREEIMAGE_INCLUDE_DIR FreeImage.h REQUIRED)
find_library(FREEIMAGE_LIBRARY freeimage REQUIRED)
add_library(FreeImage::FreeImage UNKNOWN IMPORTED)
set_target_properties(FreeImage::FreeImage PROPERTIES
  IMPORTED_LOCATION ${FREEIMAGE_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${FREEIMAGE_INCLUDE_DIR})
