# needs: qx_hidraw_kernel_tests
# The hidraw backend against uhid receivers: enumeration, report lengths, strings, whole-report
# traffic, time-outs, unplugging.
exec qx_hidraw_kernel_tests --gtest_brief=1
