# Every outside library comes from Debian's packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread date_time system)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(jsoncpp CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(prometheus-cpp CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SIMPLEINI REQUIRED IMPORTED_TARGET simpleini)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
# sd_notify for bkctl node serve under systemd (readiness, watchdog).
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# What a consumer of the installed library needs beside it: the public
# headers use Boost, protobuf, jsoncpp and prometheus-cpp (the metrics a host
# installs) types.
set(BKCORE_PUBLIC_DEPS
  Boost::thread Boost::date_time Boost::system
  protobuf::libprotobuf JsonCpp::JsonCpp prometheus-cpp::core Threads::Threads)
