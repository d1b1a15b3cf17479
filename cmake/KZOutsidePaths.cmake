# Everything this build takes from outside the repository, named once. The defaults are where
# Debian's packages put them; a different location is given at configure time (-D...).
set(KZ_GOOGLETEST_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources (Debian package googletest), cross-compiled with the tests")
set(KZ_RAPIDJSON_INCLUDE_DIR /usr/include/rapidjson CACHE PATH
    "RapidJSON headers (Debian package rapidjson-dev), used by bench_packet only")
