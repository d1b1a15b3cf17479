# What the build takes from outside the repository, named once (the compilers are named by the
# toolchain files, the Wine that runs the programs by cmake/wine.conf). The defaults are where
# Debian's packages put them; another location is given at configure time (-D...).
set(KZ_GOOGLETEST_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources (Debian package googletest), cross-compiled with the tests")
set(KZ_RAPIDJSON_INCLUDE_DIR /usr/include/rapidjson CACHE PATH
    "RapidJSON headers (Debian package rapidjson-dev), used by bench_packet only")
set(KZ_PYTHON /usr/bin/python3 CACHE FILEPATH
    "Debian's Python 3 with pytest (python3-pytest), which runs the system tests")
