# The probe: a test program on the framework, driven end to end on the
# simulated board. Named after what it is in backtraces, hence its exports.
add_executable(utf_probe utf_probe.cpp)
target_link_libraries(utf_probe PRIVATE zelvan_utf)
set_target_properties(utf_probe PROPERTIES ENABLE_EXPORTS ON)
