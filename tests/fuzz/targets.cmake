# The fuzz targets, one call each (see cmake/Qm71Fuzz.cmake).

# Registry values of any type and data through the parameter and string readers, and arbitrary
# format strings with arguments through the formatter.
qm71_add_fuzz_target(framework_readers LABEL framework SOURCES tests/fuzz/framework_readers.cpp)
# Configuration descriptor sets of any content through the normaliser, the search routines and
# the configuration-tree builder (the device answers every read from the input).
qm71_add_fuzz_target(framework_descriptors LABEL framework
  SOURCES tests/fuzz/framework_descriptors.cpp tests/fuzz/descriptor_device.cpp)
# Device and configuration descriptors of any content through the bus build's normaliser and tree,
# the function list, every record's child configuration and the list's freeing.
qm71_add_fuzz_target(bus_function_model LABEL bus BASE bus
  SOURCES tests/fuzz/bus_function_model.cpp tests/fuzz/descriptor_device.cpp)
