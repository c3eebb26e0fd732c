# The fuzz targets, one call each (see cmake/Qm71Fuzz.cmake).

# Registry values of any type and data through the parameter and string readers, and arbitrary
# format strings with arguments through the formatter.
qm71_add_fuzz_target(framework_readers LABEL framework SOURCES tests/fuzz/framework_readers.cpp)
