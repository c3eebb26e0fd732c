# The fuzz targets, one call each (see cmake/Qm71Fuzz.cmake).

# Registry values of any type and data through the parameter and string readers, and arbitrary
# format strings with arguments through the formatter.
qm71_add_fuzz_target(framework_readers LABEL framework SOURCES tests/fuzz/framework_readers.cpp)
# Configuration descriptor sets of any content through the normaliser, the search routines and
# the configuration-tree builder (the device answers every read from the input).
qm71_add_fuzz_target(framework_descriptors LABEL framework SOURCES tests/fuzz/framework_descriptors.cpp)
# Functional descriptors of any content through the CDC class's create, union configuration,
# filtered copy, start, pipes and free.
qm71_add_fuzz_target(cdc_descriptors LABEL port SOURCES tests/fuzz/cdc_descriptors.cpp)
# Configuration descriptors of any content with MDLM and OBEX interfaces through the MDLM key's create,
# pipes and release, the CDC key's OBEX objects, and the plain ports' bulk-setting selection.
qm71_add_fuzz_target(builds_descriptors LABEL builds SOURCES tests/fuzz/builds_descriptors.cpp)
# Interrupt packets of any content and size through the CDC notification reassembly and dispatch.
qm71_add_fuzz_target(cdc_notifications LABEL port SOURCES tests/fuzz/cdc_notifications.cpp)
# Control codes, lengths and bytes of any kind through DeviceIoControl on a started test port, and
# InitialLineControl and COM naming values (PortName, Identifier, OverrideDefaultPortSettings,
# SuccesfulStop) of any type and content through its AddDevice.
qm71_add_fuzz_target(port_control_codes LABEL port SOURCES tests/fuzz/port_control_codes.cpp tests/drivers/test_port/test_port_plug.cpp qm71mdm/descriptor.cpp qm71mdm/device_interfaces.cpp qm71mdm/entry.cpp tests/drivers/test_port/bindings.cpp tests/drivers/test_port/match.cpp tests/drivers/test_port/personality.cpp)
# Transfers of any data, length, split and failure, and insertion settings of any kind, through the
# receive engine of an open test port, with reads, purges and time between them.
qm71_add_fuzz_target(port_receive LABEL port SOURCES tests/fuzz/port_receive.cpp tests/drivers/test_port/test_port_plug.cpp qm71mdm/descriptor.cpp qm71mdm/device_interfaces.cpp qm71mdm/entry.cpp tests/drivers/test_port/bindings.cpp tests/drivers/test_port/match.cpp tests/drivers/test_port/personality.cpp)
# AT answer streams of any content, cut anywhere, through the AT engine's collector and MBN line parser.
qm71_add_fuzz_target(at_parser LABEL port SOURCES tests/fuzz/at_parser.cpp tests/support/mbn_client.cpp)
# Arbitrary texts through the uninstaller's command-line parser, system-name match and GUID-text parser.
qm71_add_fuzz_target(uninstall_parsers LABEL uninstall BASE programs SOURCES tests/fuzz/uninstall_parsers.cpp)
# Device and configuration descriptors of any content through the bus build's normaliser and tree,
# the function list, every record's child configuration and the list's freeing.
qm71_add_fuzz_target(bus_function_model LABEL bus BASE bus
  SOURCES tests/fuzz/bus_function_model.cpp tests/fuzz/descriptor_device.cpp)
# Registry values of any type and content where the bus driver takes them as outside input: the
# host's receive-window value and Media Center's Ident through the host settings of a plugged
# handset, and the virtual devices' descriptors through their creation and reads.
qm71_add_fuzz_target(bus_registry_values LABEL bus BASE bus SOURCES tests/fuzz/bus_registry_values.cpp)
# Identifier templates and keyword values of any content through the bus driver's expansion, and
# value data of any type through its scenario-string reader and the DWORD path reader.
qm71_add_fuzz_target(bus_templates LABEL bus BASE bus SOURCES tests/fuzz/bus_templates.cpp)
# INF files of any content through SetupOpenInfFile, the uninstaller's options and models checks and its INF-folder scan.
qm71_add_fuzz_target(uninstall_infs LABEL uninstall BASE programs SOURCES tests/fuzz/uninstall_infs.cpp)
# Host-setting records of any name, type and data through the uninstaller's restore of one record and of a driver key.
qm71_add_fuzz_target(uninstall_records LABEL uninstall BASE programs SOURCES tests/fuzz/uninstall_records.cpp)
# Device answers of any content and length through the KLSI receive decoding and the UART bridge's
# properties, communication-status and modem-status finishing routines.
qm71_add_fuzz_target(converter_answers LABEL port SOURCES tests/fuzz/converter_answers.cpp qm71mdm/klsi_framing.cpp qm71mdm/bridge.cpp qm71mdm/bridge_handlers.cpp qm71mdm/bridge_purge.cpp qm71mdm/bridge_tables.cpp)
# URBs of any function, length, entry and chain sent to the bus driver's children at PASSIVE_LEVEL and
# DISPATCH_LEVEL: every request completes and the hub never holds two default-pipe requests.
qm71_add_fuzz_target(bus_child_urbs LABEL bus BASE bus SOURCES tests/fuzz/bus_child_urbs.cpp)
