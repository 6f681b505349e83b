/* A tiny shared library loaded by the native-library tests. */
int velna_tiny_answer(void) { return 42; }
