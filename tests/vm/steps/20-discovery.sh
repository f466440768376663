# needs: qx_discovery_kernel_tests
# Discovery and device changes end to end: plugged in while monitoring -> arrived, then ready;
# unplugged -> removed.
exec qx_discovery_kernel_tests --gtest_brief=1
