// A library for the test of loading a library from the program's own bytes: one exported
// function that answers a known value.
extern "C" __attribute__((visibility("default"))) int dvTestLibraryAnswer(int asked) { return asked * 2 + 1; }
