// Linked into the test programs that start SDL's x11 driver themselves. SDL makes an X input
// context whose copied values libX11 never frees; the suppression finds that leak by its
// function name, which needs the slow unwinder (libX11 keeps no frame pointers). Programs the
// tests start get the same through ASAN_OPTIONS and LSAN_OPTIONS.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" const char *__lsan_default_options()
{
    return "suppressions=" SK_SOURCE_DIR "/tests/support/lsan_sdl.supp";
}
