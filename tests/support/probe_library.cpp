// A shared library outside the system's folders, for the IPC tests: a peer
// that loads it runs foreign code.
extern "C" int lodestarProbeLibraryMarker() { return 42; }
