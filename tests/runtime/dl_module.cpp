// A tiny module for the loader tests: a variable, a function and a symbol whose value is null.
#include <cstddef>

extern "C" {

int dl_test_value = 42;

int dl_test_function(int x)
{
    return x * 3;
}

// The resolver gives the symbol its value when it is looked up: null.
static void (*dl_null_resolver())()
{
    return nullptr;
}
void dl_null_symbol() __attribute__((ifunc("dl_null_resolver")));
}
