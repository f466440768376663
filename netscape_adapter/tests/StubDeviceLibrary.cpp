// Stands in for a device library from another build: it loads, but has no factory.
extern "C" __attribute__((visibility("default"))) int QxStubDeviceLibraryRevision() { return 1; }
