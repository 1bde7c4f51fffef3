// Defaults of the thread sanitizer for the programs that show windows. Qt is not built with the
// sanitizer, and its own threads (the file dialog's folder reader) hand objects over through
// locks the sanitizer cannot see: it would take their frees for races. It goes on watching every
// access of our code, and leaves out what the uninstrumented libraries do through its
// interceptors. TSAN_OPTIONS still overrides it.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}
#endif
