# The fuzz targets, one call each (see cmake/Qm71Fuzz.cmake).

# Registry values of any type and data through the parameter and string readers, and arbitrary
# format strings with arguments through the formatter.
qm71_add_fuzz_target(framework_readers LABEL framework SOURCES tests/fuzz/framework_readers.cpp)
# Configuration descriptor sets of any content through the normaliser, the search routines and
# the configuration-tree builder (the device answers every read from the input).
qm71_add_fuzz_target(framework_descriptors LABEL framework SOURCES tests/fuzz/framework_descriptors.cpp)
# Arbitrary texts through the uninstaller's command-line parser, system-name match and GUID-text parser.
qm71_add_fuzz_target(uninstall_parsers LABEL uninstall SOURCES tests/fuzz/uninstall_parsers.cpp)
