// Stands in for a device library from another build: dmGantry.dll that loads but has no factory.
extern "C" __declspec(dllexport) int QxStubDeviceLibraryRevision() { return 1; }
