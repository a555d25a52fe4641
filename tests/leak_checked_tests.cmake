# Read by ctest after the discovered tests of test_live and test_live_alloc
# (TEST_INCLUDE_FILES, tests/CMakeLists.txt), in the AddressSanitizer build
# only: the start/stop cycles, and the live side where memory runs out, run
# with leak detection, which the rest of that build runs without. Each such
# test stops its last client and waits until it is destroyed, so that
# whatever of the library's is still allocated at exit was lost.
foreach(test IN LISTS test_live_TESTS test_live_alloc_TESTS)
  if(test MATCHES "^LiveLifecycle/Restarts\\." OR test MATCHES "^LiveLifecycle\\.UnansweredSubscriptionGoesWithItsClient"
     OR test MATCHES "^LiveConnection/UnschedulableAttempt\\.")
    set_tests_properties("${test}" PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
  endif()
endforeach()
