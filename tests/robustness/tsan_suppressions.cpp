// The ThreadSanitizer suppression that sdk/testing documents, for the
// programs here that run the emulator in-process without linking the
// scripted server: cpp-httplib is a shared library built without the
// sanitizer, so only calls made from inside it are exempt. Weak, so the
// scripted server's own definition wins where both are linked.

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
