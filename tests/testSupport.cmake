# The include targets through which tests and benchmarks reach another part's private headers
# (see tessra_test_support_target in cmake/TessraOptions.cmake); the include check refuses
# every other way.
#
# The viewer harness of tests/client (viewerHarness.hpp, viewerFixture.hpp): the viewer's
# classes in process on the headless display.
tessra_test_support_target(tessra_test_viewer FOLDER tests/client LIBS tessraclient platform_headless)
# The test module's entries (cpTestModule.hpp), for the kill benchmark.
tessra_test_support_target(tessra_test_cp_module FOLDER tests/platform)
# The kernels' interface ("kernels/escapeTime.hpp"); link tessra_kernels or
# tessra_kernel_reference beside it.
tessra_test_support_target(tessra_test_kernels FOLDER plugins/kernels BASE plugins)
# The deep entry's internal interface ("deep/deepKernel.hpp"), and the deep tests' helpers
# (deepTools.hpp: views by centre and width, the rule iterated directly in MPFR), which the deep
# benchmark shares.
tessra_test_support_target(tessra_test_deep FOLDER plugins/deep BASE plugins LIBS tessra_deep)
tessra_test_support_target(tessra_test_deep_tools FOLDER tests/plugins LIBS tessra_test_deep)
# Device files in a private mount namespace (privateMount.hpp), for the tests of where pictures
# are written.
tessra_test_support_target(tessra_test_mounts FOLDER tests/support)
